#pragma once

// The video encoders a WebRTC engine asks for by codec. The engine calls them on its own encoder
// threads: it hands in each frame with its RTP timestamp, and the encoder delivers the access unit of
// that frame, as Annex-B with start codes, through the callback it was given. Wrappers (frame
// identity) sit between the engine and the base encoder by implementing the same interface.

#include "platform/Bytes.hpp"
#include "platform/PixelBuffer.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quendrift::platform::webrtc {

// A codec as encoder factories name it: "H264", "VP8" …, with its format parameters
// ("packetization-mode" …).
struct CodecInfo {
    std::string name;
    std::map<std::string, std::string> parameters;
    bool operator==(const CodecInfo&) const = default;
};

// One picture on its way into the engine. `rotation` is in degrees (0, 90, 180, 270). `cropped` is
// true when the engine scaled or cropped the captured picture before encoding it, so that `pixels` is
// no longer the buffer the capture produced. `frameToken` is what the capture attached to the picture
// (absent: nothing); only the picture as captured carries it meaningfully.
struct VideoFrame {
    PixelBufferRef pixels;
    std::int64_t timestampNs = 0;
    std::uint32_t rtpTimestamp = 0;  // 90 kHz
    int rotation = 0;
    bool cropped = false;
    std::optional<std::uint64_t> frameToken;
};

// The RTP timestamp (90 kHz, wrapping) of a capture time in nanoseconds.
inline std::uint32_t rtpTimestamp(std::int64_t timestampNs) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(timestampNs / 1000) * 9 / 100);
}

// One encoded access unit as the encoder delivers it.
struct EncodedImage {
    Bytes data;  // Annex-B: every NAL unit behind a start code; parameter sets in front of key frames
    std::uint32_t rtpTimestamp = 0;
    bool keyFrame = false;
    int width = 0;
    int height = 0;
};

struct FrameEncoderSettings {
    int width = 0;
    int height = 0;
    double maxFramerate = 30;
    std::int64_t startBitrateBps = 2'000'000;
};

// Results: 0 is success, anything else a failure (the engine then drops the frame).
class FrameEncoder {
public:
    virtual ~FrameEncoder() = default;
    // The delivery of encoded images; the callback's result goes back to the encoder. An empty
    // callback detaches.
    using Callback = std::function<int(EncodedImage& image)>;
    virtual void setCallback(Callback callback) = 0;
    virtual int startEncode(const FrameEncoderSettings& settings, int numberOfCores) = 0;
    virtual int release() = 0;
    // Encodes one frame; the image, if any, reaches the callback later (any thread of the encoder).
    virtual int encode(const VideoFrame& frame, bool keyFrameRequested) = 0;
    virtual int setRates(std::int64_t bitrateBps, double framerate) = 0;
    virtual std::string implementationName() const = 0;
};

class FrameEncoderFactory {
public:
    virtual ~FrameEncoderFactory() = default;
    virtual std::vector<CodecInfo> supportedCodecs() const = 0;
    // nullptr when the factory has no encoder for the codec.
    virtual std::unique_ptr<FrameEncoder> createEncoder(const CodecInfo& info) = 0;
};

}  // namespace quendrift::platform::webrtc
