#pragma once

#include "platform/sim/ManualQueue.hpp"

#include <cstdint>
#include <string>

namespace quendrift::testing {

// The SHA-256 fingerprint of the certificate that `openssl s_client` sees on 127.0.0.1:`port` with TLS
// 1.3, lower-case hexadecimal without colons; empty when it saw none. The client runs on a thread of its
// own while `queue` runs, so that a listener that delivers on that queue can answer.
std::string opensslFingerprint(sim::ManualQueue& queue, std::uint16_t port);

}  // namespace quendrift::testing
