#pragma once

#include "platform/webrtc/Engine.hpp"
#include "platform/webrtc/FrameEncoder.hpp"
#include "platform/webrtc/ScaledPicture.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quendrift::platform::webrtc {

// A screen-cast video source as an engine keeps it: the format the sender adapted it to, and the
// sinks (one per peer connection sending its track) that each picture goes to, stamped with its RTP
// time and fitted to the adapted size. `Sink` has `sendFrame(const VideoFrame&)`; sinks are held
// weakly, so a closed connection simply stops receiving.
template <class Sink>
class FanOutVideoSource final : public VideoSource {
public:
    // Whether pictures faster than the adapted frame rate are left out (with a tenth of slack for
    // jitter), as a real sender does; an engine whose time is driven by tests keeps every picture.
    enum class Pacing { adaptedRate, everyPicture };

    explicit FanOutVideoSource(Pacing pacing) : pacing_(pacing) {}

    void adaptOutputFormat(int width, int height, int framesPerSecond) override {
        std::lock_guard lock(mutex_);
        width_ = width;
        height_ = height;
        framesPerSecond_ = framesPerSecond;
    }

    void capture(VideoFrame frame) override {
        if (!frame.pixels) return;
        frame.rtpTimestamp = rtpTimestamp(frame.timestampNs);
        std::vector<std::weak_ptr<Sink>> sinks;
        int width, height;
        {
            std::lock_guard lock(mutex_);
            if (pacing_ == Pacing::adaptedRate) {
                if (framesPerSecond_ > 0 && lastTimestampNs_ &&
                    frame.timestampNs - *lastTimestampNs_ < 900'000'000 / framesPerSecond_ &&
                    frame.timestampNs >= *lastTimestampNs_)
                    return;
                lastTimestampNs_ = frame.timestampNs;
            }
            sinks = sinks_;
            width = width_;
            height = height_;
        }
        fitToRequestedSize(frame, width, height);
        for (auto& weak : sinks) {
            if (auto sink = weak.lock()) sink->sendFrame(frame);
        }
    }

    void attach(std::weak_ptr<Sink> sink) {
        std::lock_guard lock(mutex_);
        sinks_.push_back(std::move(sink));
    }

private:
    const Pacing pacing_;
    std::mutex mutex_;
    int width_ = 0, height_ = 0, framesPerSecond_ = 0;
    std::optional<std::int64_t> lastTimestampNs_;
    std::vector<std::weak_ptr<Sink>> sinks_;
};

// A video track: its id and the source it sends, kept in the engine's own type.
template <class Source>
class SourceVideoTrack final : public VideoTrack {
public:
    SourceVideoTrack(std::shared_ptr<Source> source, std::string id) : source_(std::move(source)), id_(std::move(id)) {}
    std::string trackId() const override { return id_; }
    std::shared_ptr<VideoSource> source() const override { return source_; }
    const std::shared_ptr<Source>& ownSource() const { return source_; }

private:
    std::shared_ptr<Source> source_;
    std::string id_;
};

}  // namespace quendrift::platform::webrtc
