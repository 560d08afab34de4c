/*
 * Binds the abstract media kit to FFmpeg, GStreamer and PulseAudio classes behind one factory
 * function, so that callers depend on the interfaces alone.
 */
#include "platform/media/LinkedMediaKit.hpp"

#include "platform/Log.hpp"
#include "platform/linux/sound/PulseAudioCapture.hpp"
#include "platform/ffmpeg/FfmpegVideoEncoder.hpp"
#include "platform/ffmpeg/Nv12Converter.hpp"
#include "platform/webrtc/gst/GstEngine.hpp"

namespace quendrift::platform {

namespace {

class Linked final : public MediaKit {
public:
    std::shared_ptr<VideoEncoderFactory> videoEncoders() override {
        return std::make_shared<FfmpegVideoEncoderFactory>();
    }

    std::unique_ptr<PictureConverter> pictureConverter() override { return std::make_unique<Nv12Converter>(); }

    std::shared_ptr<webrtc::Engine> webrtcEngine() override {
        // The check only reports. The engine is requested below even when an element is missing,
        // so the lack shows up in the log and the other media pieces stay usable.
        if (auto missing = webrtc::gst::GstEngine::missingElement())
            Log("webrtc").error("GStreamer lacks ", *missing, ": no WebRTC viewer can connect (scripts/setup installs it)");
        return webrtc::gst::GstEngine::make();
    }

    std::shared_ptr<AudioCapture> audioCapture() override { return std::make_shared<PulseAudioCapture>(); }
};

}  // namespace

std::shared_ptr<MediaKit> linkedMediaKit() { return std::make_shared<Linked>(); }

}  // namespace quendrift::platform
