#pragma once

#include "capture/EncodedFrame.hpp"

namespace quendrift::testing {

// An encoded frame as the LAN video packet carries it: bytes, timestamp and key flag.
inline EncodedFrame encodedFrame(Bytes bytes, std::uint64_t timestamp, bool key) {
    EncodedFrame frame;
    frame.setBytes(bytes);
    frame.timestamp = timestamp;
    frame.key = key;
    return frame;
}

}  // namespace quendrift::testing
