#pragma once

#include "platform/VideoEncoder.hpp"
#include "platform/webrtc/FrameEncoder.hpp"

#include <memory>

namespace quendrift::platform::webrtc {

// The engines' default video encoders: H.264 (constrained baseline, packetization mode 1) through the
// platform's video encoder (libx264), its output rewritten as Annex-B with the parameter sets in front
// of every key frame, as RTP packetizers and the frame-identity wrapper expect it.
class H264FrameEncoderFactory final : public FrameEncoderFactory {
public:
    explicit H264FrameEncoderFactory(std::shared_ptr<VideoEncoderFactory> encoders);

    std::vector<CodecInfo> supportedCodecs() const override;
    std::unique_ptr<FrameEncoder> createEncoder(const CodecInfo& info) override;

    static CodecInfo h264();

private:
    std::shared_ptr<VideoEncoderFactory> encoders_;
};

// Annex-B of one sample of the platform's encoder: its length-prefixed NAL units each behind a 4-byte
// start code, preceded on key frames by the format's parameter sets. Empty when the sample is
// malformed (a length running past the end).
Bytes annexB(const VideoEncoder::EncodedSample& sample);

}  // namespace quendrift::platform::webrtc
