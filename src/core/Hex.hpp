#pragma once

#include "platform/Bytes.hpp"
#include "platform/crypto/Crypto.hpp"

#include <string>

namespace quendrift {

// Lower-case hexadecimal text of bytes: two digits each ("%02x"), no separator.
inline std::string hex(ByteView bytes) { return crypto::hexLower(bytes); }

}  // namespace quendrift
