#pragma once

#include "platform/MediaKit.hpp"

#include <memory>

namespace quendrift::platform {

// The media pieces as this binary links them: FFmpeg's encoders and scaler, GStreamer's WebRTC engine,
// PulseAudio's sound.
// The agent reaches the same kit through its module (MediaModule); tests and benchmarks link it.
std::shared_ptr<MediaKit> linkedMediaKit();

}  // namespace quendrift::platform
