#pragma once

// The engine's requests to the WebRTC element (descriptions, answer, statistics) are answered through
// a promise, on the thread that answers it.

#include <gst/gst.h>

#include <functional>
#include <optional>
#include <string>

namespace quendrift::platform::webrtc::gst {

// The reply, or the error text when the element refused or dropped the request.
using ReplyHandler = std::function<void(const GstStructure* reply, std::optional<std::string> error)>;

// A promise whose reply (or error text) reaches `handler` on the thread that answers it.
GstPromise* promiseFor(ReplyHandler handler);

}  // namespace quendrift::platform::webrtc::gst
