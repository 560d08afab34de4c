#pragma once

// The screen video a WebRTC peer sends: the source the capture feeds, the sender the negotiation made,
// and what bounds them — the quality profile from the viewer's feedback (frame rate, bitrate, downscale)
// and the bitrate floor from the sender's loss. Main queue only; the capture's thread touches only the
// source, through the sink the peer hands out.

#include "core/JsonCoding.hpp"
#include "platform/Log.hpp"
#include "platform/webrtc/Engine.hpp"
#include "webrtc/SenderStatistics.hpp"
#include "webrtc/VideoBitrateFloor.hpp"
#include "webrtc/WebRTCQuality.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace quendrift {

class VideoSending {
public:
    // `framesPerSecond`: the rate the viewer's offer asked for; `panel`: the viewer's panel, for the log.
    VideoSending(std::int64_t framesPerSecond, std::int64_t panel);

    // The screen source for pictures of this size, at the offered rate.
    void start(std::shared_ptr<platform::webrtc::VideoSource> source, int width, int height);
    const std::shared_ptr<platform::webrtc::VideoSource>& source() const { return source_; }
    // A new capture size: scaled by the current downscale, at the quality profile's rate.
    void adaptSize(int width, int height);

    // The negotiated sender keeps the resolution and starts at the floor's encoder limit and the offered
    // rate. Returns the floor's minimum, the bandwidth estimate's lower bound and start.
    std::int64_t attach(std::shared_ptr<platform::webrtc::RtpSender> sender);
    bool attached() const { return sender_ != nullptr; }
    const std::shared_ptr<platform::webrtc::RtpSender>& sender() const { return sender_; }
    // Turns the sender off: pictures already handed to the engine go no further.
    void stop();

    // The viewer's "videoFeedback": runs the quality policy and applies a changed profile. True when the
    // feedback was a new sample showing workspace pressure.
    bool adapt(const Json& feedback, bool allowInitialLimit, double now);
    // The sender's change since the last sample moves the floor; returns the new minimum of the bandwidth
    // estimate when it moved. `floorBitrate` is the floor afterwards.
    std::optional<std::int64_t> sampled(const SenderStatistics::Change& change, double now);
    std::int64_t floorBitrate() const { return floor_.bitrate(); }

    // One picture went to the source.
    void given() { ++framesGiven_; }
    std::int64_t framesGiven() const { return framesGiven_; }
    int downscale() const { return downscale_; }
    void setDownscale(int divisor) { downscale_ = divisor; }

    // Hands the source and the sender over (for their release off the main queue).
    struct Released {
        std::shared_ptr<platform::webrtc::RtpSender> sender;
        std::shared_ptr<platform::webrtc::VideoSource> source;
    };
    Released release();

private:
    const std::int64_t framesPerSecond_;
    const std::int64_t panel_;
    std::shared_ptr<platform::webrtc::VideoSource> source_;
    std::shared_ptr<platform::webrtc::RtpSender> sender_;
    int width_ = 0, height_ = 0;
    WebRTCQuality quality_;
    int downscale_ = 1;
    VideoBitrateFloor floor_;
    std::int64_t framesGiven_ = 0;
    std::optional<std::int64_t> framesGivenAtFeedback_;
    Log logger_{"video-quality"};
};

}  // namespace quendrift
