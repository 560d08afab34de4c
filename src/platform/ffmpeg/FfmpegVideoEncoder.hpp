#pragma once

#include "platform/VideoEncoder.hpp"

namespace quendrift::platform {

// Encoders from FFmpeg's libavcodec: libx264 for H.264, libx265 for HEVC. Each session encodes on a
// thread of its own and calls the output handlers there. Settings for interactive streams:
// no frame reordering (no B-frames), no look-ahead, sliced threads instead of frame threads (so every
// picture leaves the encoder before the next one enters), a key frame at least every
// max-key-frame-interval seconds of presentation time, and forced key frames that are IDR pictures
// carrying their parameter sets. A session for a desktop stream (`requireHighThroughput` without
// low-latency rate control) never queues: when pictures were submitted while it was busy, it encodes the
// newest of them and reports the others dropped.
class FfmpegVideoEncoderFactory final : public VideoEncoderFactory {
public:
    std::shared_ptr<VideoEncoder> makeEncoder(const VideoEncoder::Specification& specification) override;
};

}  // namespace quendrift::platform
