#pragma once

// The in-process engine's video source and track, and the codecs its connections offer to send.

#include "platform/sim/InProcessEngine.hpp"
#include "platform/webrtc/FanOutVideoSource.hpp"

#include <vector>

namespace quendrift::sim::inprocess {

// Every picture goes out: tests drive the frames and their times themselves.
using SimVideoSource = platform::webrtc::FanOutVideoSource<InProcessPeerConnection>;
using SimVideoTrack = platform::webrtc::SourceVideoTrack<platform::webrtc::VideoSource>;

// The engine's own software codec first: negotiable, but this engine sends no pictures with it.
inline std::vector<platform::webrtc::CodecCapability> videoCapabilities(const platform::webrtc::FrameEncoderFactory& factory) {
    auto out = platform::webrtc::encoderCapabilities(factory);
    out.insert(out.begin(), {"video/VP8", 90000, {}});
    return out;
}

}  // namespace quendrift::sim::inprocess
