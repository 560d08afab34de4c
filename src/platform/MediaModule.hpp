#pragma once

#include "platform/MediaKit.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quendrift::platform {

// The media module, loaded with dlopen the first time one of its pieces is asked for, from a fixed
// place beside the agent's executable (never from a path a setting or the environment names). Every
// call is safe from any thread. When the module cannot be loaded, each call throws
// std::runtime_error saying why (the file and the loader's own message), and the next call tries
// again, so a module installed later is found without a restart.
class MediaModule final : public MediaKit {
public:
    // The file name the module is built and installed under.
    static constexpr const char* fileName = "quendrift-media.so";
    // The symbol the module exports: `MediaKit* (*)()`, a kit owned by the module for the process's life.
    // Named anew whenever MediaKit changes, so that a module of another build is refused, never called.
    static constexpr const char* entryName = "quendrift_media_kit_v2";

    // `candidates`: the files to try in turn.
    explicit MediaModule(std::vector<std::filesystem::path> candidates);

    // Where the module lies for an executable at `executable`: beside it (the build tree), then in
    // ../lib/quendrift/ (an installed prefix).
    static std::vector<std::filesystem::path> placesFor(const std::filesystem::path& executable);

    // Whether the module has been loaded.
    bool loaded() const;

    std::shared_ptr<VideoEncoderFactory> videoEncoders() override;
    std::unique_ptr<PictureConverter> pictureConverter() override;
    std::shared_ptr<webrtc::Engine> webrtcEngine() override;
    std::shared_ptr<AudioCapture> audioCapture() override;

private:
    MediaKit& kit();

    const std::vector<std::filesystem::path> candidates_;
    mutable std::mutex mutex_;
    MediaKit* kit_ = nullptr;
};

// A VideoEncoderFactory that asks the media kit for the real factory when the first encoder is made,
// so that holding one costs nothing. A kit that cannot be loaded makes makeEncoder throw
// VideoEncoderError, as an encoder that cannot be made does.
class DeferredVideoEncoderFactory final : public VideoEncoderFactory {
public:
    explicit DeferredVideoEncoderFactory(std::shared_ptr<MediaKit> kit) : kit_(std::move(kit)) {}
    std::shared_ptr<VideoEncoder> makeEncoder(const VideoEncoder::Specification& specification) override;

private:
    std::shared_ptr<MediaKit> kit_;
    std::mutex mutex_;
    std::shared_ptr<VideoEncoderFactory> factory_;
};

// An AudioCapture that asks the media kit for the real one when the first stream opens, so that the
// sound server's client library loads only with the first share that carries sound. A kit that
// cannot be loaded makes open throw AudioCaptureError, as a sound server that cannot be reached does.
class DeferredAudioCapture final : public AudioCapture {
public:
    explicit DeferredAudioCapture(std::shared_ptr<MediaKit> kit) : kit_(std::move(kit)) {}
    using AudioCapture::open;
    std::shared_ptr<Stream> open(const Target& target, std::shared_ptr<SerialQueue> queue, Handler handler,
                                 Ended ended) override;

private:
    std::shared_ptr<MediaKit> kit_;
    std::mutex mutex_;
    std::shared_ptr<AudioCapture> capture_;
};

}  // namespace quendrift::platform
