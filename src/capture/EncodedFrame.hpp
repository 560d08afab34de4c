#pragma once

#include "capture/WindowGeometry.hpp"
#include "platform/Bytes.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quendrift {

// One encoded access unit, handed from the encoder to the coordinator's LAN video sender.
struct EncodedFrame {
    // Bytes kept free in front of the access unit: the LAN sender writes its video packet's header
    // there (length, type, sequence, timestamp, key flag) and hands the buffer to the connection whole,
    // so that a frame is not copied again between the encoder and the socket.
    static constexpr std::size_t headroom = 18;

    // Annex-B: every NAL unit preceded by 00 00 00 01; on key frames the parameter sets come first.
    ByteView bytes() const { return buffer.size() < headroom ? ByteView{} : ByteView(buffer).subspan(headroom); }
    // Replaces the access unit with a copy of `accessUnit`, behind fresh headroom.
    void setBytes(ByteView accessUnit) {
        Bytes fresh(headroom + accessUnit.size());
        std::copy(accessUnit.begin(), accessUnit.end(), fresh.begin() + std::ptrdiff_t(headroom));
        buffer = std::move(fresh);
    }

    // `headroom` bytes of no meaning, then the access unit.
    Bytes buffer = Bytes(headroom);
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
