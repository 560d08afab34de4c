#pragma once

// Frame identities of a shared window, carried through the H.264 encoder: every captured picture may
// carry a 64-bit token (the capture remembers the window geometry under it), and the encoder wrapper
// writes that token into the picture's access unit as an SEI message of the user-data-unregistered
// type, in front of the first slice. The viewer reads it back from the stream it decodes.

#include "platform/Bytes.hpp"
#include "platform/webrtc/FrameEncoder.hpp"
#include "webrtc/limits.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace quendrift {

struct RTCFrameIdentityCodec {
    // The window-position scheme the viewer asks for and is told of.
    static constexpr const char* h264WindowPositionMode = "h264-sei-v1";
    // uuid_iso_iec_11578 of the SEI message: e97096c0-2fe4-4f59-8e56-66620aa4a7e1.
    static constexpr std::array<std::uint8_t, 16> seiUUID = {0xe9, 0x70, 0x96, 0xc0, 0x2f, 0xe4, 0x4f, 0x59,
                                                             0x8e, 0x56, 0x66, 0x62, 0x0a, 0xa4, 0xa7, 0xe1};
    // Writer and reader look no further into an access unit than this.
    static constexpr std::size_t scanWindow = webrtcLimits::identityScanWindow;

    // Tokens are 1 … 2^63 − 1 (positive as signed 64-bit numbers).
    static bool isValidToken(std::uint64_t token) { return token != 0 && token < (std::uint64_t(1) << 63); }

    // The access unit with the token's SEI in front of its first slice; nullopt when the token is
    // invalid, the unit does not begin with a start code, or no slice starts within the scan window.
    static std::optional<Bytes> adding(std::uint64_t token, ByteView accessUnit);
    // The token of the one identity SEI before the first slice; nullopt when there is none, more than
    // one, or it is malformed.
    static std::optional<std::uint64_t> token(ByteView accessUnit);

    // The first start code (00 00 01 or 00 00 00 01) in [from, end): the offset of its first byte and
    // the index of the NAL header byte behind it.
    struct StartCode {
        std::size_t offset;
        std::size_t header;
    };
    static std::optional<StartCode> start(ByteView data, std::size_t from, std::size_t end);
};

// The tokens of frames handed to the encoder and not yet delivered, by RTP timestamp. Bounded: when
// it holds more than 119 entries, the next frame empties it.
class RTCPendingFrameIdentities {
public:
    static constexpr std::size_t limit = webrtcLimits::pendingIdentities;

    // A frame without a token, or a second frame with the same timestamp, is unverified.
    void set(std::optional<std::uint64_t> token, std::uint32_t timestamp);
    // Removes and returns the entry: a token, nullopt for unverified; absent when there was none.
    std::optional<std::optional<std::uint64_t>> take(std::uint32_t timestamp);
    void remove(std::uint32_t timestamp);
    void clear();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::uint32_t, std::optional<std::uint64_t>> frames_;
};

// Wraps the base factory's H.264 encoders so that each access unit carries its frame's token; other
// codecs' encoders pass unwrapped.
class RTCFrameIdentityEncoderFactory final : public platform::webrtc::FrameEncoderFactory {
public:
    explicit RTCFrameIdentityEncoderFactory(std::shared_ptr<platform::webrtc::FrameEncoderFactory> base);

    std::vector<platform::webrtc::CodecInfo> supportedCodecs() const override;
    std::unique_ptr<platform::webrtc::FrameEncoder> createEncoder(const platform::webrtc::CodecInfo& info) override;

private:
    std::shared_ptr<platform::webrtc::FrameEncoderFactory> base_;
};

}  // namespace quendrift
