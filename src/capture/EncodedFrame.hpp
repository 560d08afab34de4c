#pragma once

#include "capture/WindowGeometry.hpp"
#include "platform/Bytes.hpp"

#include <cstdint>
#include <optional>

namespace quendrift {

// One encoded access unit, handed from the encoder to the coordinator's LAN video sender.
struct EncodedFrame {
    // Annex-B: every NAL unit preceded by 00 00 00 01; on key frames the parameter sets come first.
    Bytes bytes;
    // Presentation time in microseconds of system uptime, given when the picture was submitted;
    // strictly increasing within one capture. On the LAN it is also the frame's identity.
    std::uint64_t timestamp = 0;
    bool key = false;
    // The capture's key-frame generation at submission; frames of an older one are discarded.
    std::uint64_t generation = 0;
    // The window geometry that came with the captured picture (window sources only).
    std::optional<WindowGeometrySnapshot> windowGeometry;
};

}  // namespace quendrift
