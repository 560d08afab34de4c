#pragma once

// What webrtcbin's threads reach of a connection: the loop to hand work to, the connection (weakly),
// and the certificate check that runs inside the DTLS handshake.

#include "platform/webrtc/gst/GlibLoop.hpp"
#include "platform/webrtc/gst/GstEngineRules.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace quendrift::platform::webrtc::gst {

class GstConnection;

struct ConnectionCore {
    std::shared_ptr<GlibLoop> loop;
    std::weak_ptr<GstConnection> connection;
    std::mutex mutex;
    std::vector<Fingerprint> expected;
    std::atomic<bool> verified{false};
    std::atomic<bool> refused{false};

    // Runs `fn` with the connection on the loop, unless it is gone by then.
    template <typename Fn>
    void post(Fn fn) {
        loop->post([weak = connection, fn = std::move(fn)]() mutable {
            if (auto self = weak.lock()) fn(*self);
        });
    }
    // The viewer's certificate was checked against its offer and matched.
    bool passes() const { return verified && !refused; }
};
using CoreRef = std::shared_ptr<ConnectionCore>;

}  // namespace quendrift::platform::webrtc::gst
