#pragma once

#include <optional>
#include <string>

namespace quendrift {

// The built-in default signaling server. Read afresh at every use; nothing is cached.
namespace DefaultSignal {

// QUENDRIFT_DEFAULT_SIGNAL when set (even empty), else the build's bundled endpoint; trimmed of white
// space and line breaks (every Unicode white space); nullopt when nothing remains.
std::optional<std::string> endpoint();

// QUENDRIFT_DEFAULT_SIGNAL_PIN verbatim, or empty when unset.
std::string pin();

// The bearer of host-key requests to the default server: QUENDRIFT_DEFAULT_SIGNAL_BEARER verbatim when
// set, else the build's setting (QUENDRIFT_BUNDLE_SIGNAL_BEARER); nullopt when empty. A secret: never
// logged or shown.
std::optional<std::string> hostKeyBearer();

// The endpoint compiled into this build (the CMake setting QUENDRIFT_BUNDLE_SIGNAL_ENDPOINT).
const char* bundledEndpoint();

}  // namespace DefaultSignal

}  // namespace quendrift
