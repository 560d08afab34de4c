#pragma once

// One app-audio packet as a binary message on the app-audio data channel: the listening run's epoch
// (16 bytes), the packet's sequence number (8 bytes, big-endian, never 0) and 20 ms of 48 kHz
// two-channel 16-bit PCM (3840 bytes).

#include "core/Uuid.hpp"
#include "platform/Bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quendrift {

struct RTCAppAudioWire {
    static constexpr const char* mode = "pcm-v1";  // what a viewer's offer names in "appAudio"
    static constexpr const char* label = "quendrift-app-audio-v1";
    static constexpr int lifeTimeMilliseconds = 60;  // the unordered channel's packet lifetime
    static constexpr std::size_t pcmByteCount = 3840;
    static constexpr std::size_t frameByteCount = 16 + 8 + pcmByteCount;

    // nullopt (the packet is dropped) unless the PCM is exactly 3840 bytes, the epoch is not all zero and
    // the sequence is not 0.
    static std::optional<Bytes> encode(ByteView pcm, const Uuid& epoch, std::uint64_t sequence);

    struct Frame {
        Uuid epoch;
        std::uint64_t sequence = 0;
        Bytes pcm;
    };
    // What a viewer accepts: exactly 3864 bytes, a non-zero epoch and sequence.
    static std::optional<Frame> decode(ByteView frame);
};

}  // namespace quendrift
