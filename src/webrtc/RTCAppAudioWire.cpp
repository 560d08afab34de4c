/*
 * Packs and unpacks app-audio packets at fixed offsets: epoch at 0, sequence at 16, PCM at 24;
 * both directions refuse a wrong size, a zero epoch or a zero sequence.
 */
#include "webrtc/RTCAppAudioWire.hpp"

namespace quendrift {

std::optional<Bytes> RTCAppAudioWire::encode(ByteView pcm, const Uuid& epoch, std::uint64_t sequence) {
    if (pcm.size() != pcmByteCount || epoch == Uuid() || sequence == 0) return std::nullopt;
    Bytes out;
    out.reserve(frameByteCount);
    out.insert(out.end(), epoch.bytes().begin(), epoch.bytes().end());
    // Most significant byte first: sequence 258 ends in the bytes 01 02.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(std::uint8_t(sequence >> shift));
    out.insert(out.end(), pcm.begin(), pcm.end());
    return out;
}

std::optional<RTCAppAudioWire::Frame> RTCAppAudioWire::decode(ByteView frame) {
    // The exact size is checked first because the fixed offsets below rely on it.
    if (frame.size() != frameByteCount) return std::nullopt;
    Uuid::Bytes16 epoch;
    std::copy(frame.begin(), frame.begin() + 16, epoch.begin());
    std::uint64_t sequence = 0;
    for (std::size_t i = 16; i < 24; ++i) sequence = (sequence << 8) | frame[i];
    Frame out{Uuid(epoch), sequence, Bytes(frame.begin() + 24, frame.end())};
    if (out.epoch == Uuid() || sequence == 0) return std::nullopt;
    return out;
}

}  // namespace quendrift
