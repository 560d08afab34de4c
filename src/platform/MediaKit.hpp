#pragma once

// The agent's pieces that stand on the media libraries: FFmpeg's encoders and scaler, GStreamer's
// WebRTC engine, and the sound server's client library. Together they pull in about 130 shared
// libraries, whose loading would be most of the agent's start-up, so the agent keeps them in a module of
// their own (quendrift-media.so) and loads it when the first capture, encoder, sound stream or peer
// away from the LAN needs it (MediaModule). Tests and benchmarks link the same code in directly
// (media/LinkedMediaKit).

#include "platform/AudioCapture.hpp"
#include "platform/PictureConverter.hpp"
#include "platform/VideoEncoder.hpp"
#include "platform/webrtc/Engine.hpp"

#include <memory>

namespace quendrift::platform {

class MediaKit {
public:
    virtual ~MediaKit() = default;

    virtual std::shared_ptr<VideoEncoderFactory> videoEncoders() = 0;
    virtual std::unique_ptr<PictureConverter> pictureConverter() = 0;
    // The production WebRTC engine; logs what GStreamer lacks when it cannot carry a viewer.
    virtual std::shared_ptr<webrtc::Engine> webrtcEngine() = 0;
    // Sound through the PulseAudio client library (PulseAudioCapture).
    virtual std::shared_ptr<AudioCapture> audioCapture() = 0;
};

}  // namespace quendrift::platform
