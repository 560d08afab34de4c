/*
 * Finds, loads and keeps one shared library, and forwards requests for media pieces to the kit it
 * exports. The forwarding calls all go through kit(), which searches the candidates under a mutex
 * until one loads and from then on returns the cached pointer. The two deferred classes stand in
 * front of a kit: each asks it for the real object on first use, keeps that object, and turns the
 * kit's std::runtime_error into its own interface's error type.
 */
#include "platform/MediaModule.hpp"

#include "platform/Log.hpp"
#include "platform/Owned.hpp"

#include <dlfcn.h>

#include <stdexcept>

namespace quendrift::platform {

namespace {

// The status a factory reports when the encoders' library is missing: the module's, not FFmpeg's.
constexpr int statusModuleMissing = -12915;

}  // namespace

MediaModule::MediaModule(std::vector<std::filesystem::path> candidates) : candidates_(std::move(candidates)) {}

// For /opt/q/bin/agent this gives /opt/q/bin/quendrift-media.so, then
// /opt/q/lib/quendrift/quendrift-media.so.
std::vector<std::filesystem::path> MediaModule::placesFor(const std::filesystem::path& executable) {
    const auto folder = executable.parent_path();
    return {folder / fileName, folder.parent_path() / "lib" / "quendrift" / fileName};
}

bool MediaModule::loaded() const {
    std::lock_guard lock(mutex_);
    return kit_ != nullptr;
}

MediaKit& MediaModule::kit() {
    // Held through the whole search, so callers racing for the first load wait and then share one
    // kit.
    std::lock_guard lock(mutex_);
    if (kit_) return *kit_;
    std::string why;
    for (const auto& candidate : candidates_) {
        std::error_code ignored;
        // An absent file leaves `why` untouched, so a failure from another candidate is still the
        // one reported.
        if (!std::filesystem::exists(candidate, ignored)) continue;
        // RTLD_NOW: a module that does not fit this agent is refused here, not at its first call.
        Owned<void, dlclose> handle(dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL));
        if (!handle) {
            const char* error = dlerror();
            why = error ? error : candidate.string() + " cannot be loaded";
            continue;
        }
        auto entry = reinterpret_cast<MediaKit* (*)()>(dlsym(handle.get(), entryName));
        MediaKit* kit = entry ? entry() : nullptr;
        // Leaving the iteration here destroys `handle`, which closes the rejected library.
        if (!kit) {
            why = candidate.string() + " is not the agent's media module";
            continue;
        }
        // Never closed: its pieces live as long as the process.
        handle.release();
        Log("lifecycle").info("Loaded the media module ", candidate.string());
        kit_ = kit;
        return *kit_;
    }
    // Still empty only if no candidate was found to exist.
    if (why.empty()) {
        why = "the media module (" + std::string(fileName) + ") is not installed beside the agent";
        if (!candidates_.empty()) why += " (looked for " + candidates_.front().string() + ")";
    }
    Log("lifecycle").error("Video and WebRTC are unavailable: ", why);
    throw std::runtime_error("video encoding and WebRTC are unavailable: " + why);
}

std::shared_ptr<VideoEncoderFactory> MediaModule::videoEncoders() { return kit().videoEncoders(); }

std::unique_ptr<PictureConverter> MediaModule::pictureConverter() { return kit().pictureConverter(); }

std::shared_ptr<webrtc::Engine> MediaModule::webrtcEngine() { return kit().webrtcEngine(); }

std::shared_ptr<AudioCapture> MediaModule::audioCapture() { return kit().audioCapture(); }

std::shared_ptr<VideoEncoder> DeferredVideoEncoderFactory::makeEncoder(const VideoEncoder::Specification& specification) {
    std::shared_ptr<VideoEncoderFactory> factory;
    {
        // Covers creation too, so one factory is made; if that throws, factory_ stays null and the
        // next call tries again.
        std::lock_guard lock(mutex_);
        if (!factory_) {
            try {
                factory_ = kit_->videoEncoders();
            } catch (const std::runtime_error& error) {
                throw VideoEncoderError(statusModuleMissing, error.what());
            }
        }
        factory = factory_;
    }
    // Runs on the local copy after the lock is gone, so making one encoder does not hold up
    // another.
    return factory->makeEncoder(specification);
}

std::shared_ptr<AudioCapture::Stream> DeferredAudioCapture::open(const Target& target, std::shared_ptr<SerialQueue> queue,
                                                                 Handler handler, Ended ended) {
    std::shared_ptr<AudioCapture> capture;
    {
        std::lock_guard lock(mutex_);
        if (!capture_) {
            try {
                capture_ = kit_->audioCapture();
            } catch (const std::runtime_error& error) {
                throw AudioCaptureError(error.what());
            }
        }
        capture = capture_;
    }
    // Opened outside the lock, as makeEncoder does.
    return capture->open(target, std::move(queue), std::move(handler), std::move(ended));
}

}  // namespace quendrift::platform
