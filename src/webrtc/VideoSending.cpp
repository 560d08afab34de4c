/*
 * Bounds one outgoing video by two policies: the quality profile from the viewer's feedback and
 * the floor from measured loss. start stores the source and attach the sender; adapt does nothing
 * until both are present. Both policies change limits by reading the sender's parameters, editing
 * the encodings and setting them back. The pictures counted by given tell the quality policy how
 * many went out between two feedbacks.
 */
#include "webrtc/VideoSending.hpp"

#include "webrtc/limits.hpp"

#include <climits>
#include <stdexcept>

namespace quendrift {

namespace rtc = platform::webrtc;

namespace {

int checkedInt(std::int64_t value) {
    if (value < INT_MIN || value > INT_MAX) throw std::logic_error("a video dimension outside 32-bit range");
    return int(value);
}

// A side of a picture scaled down by `divisor`: even, and never under the smallest side.
int scaledSide(int value, int divisor) {
    int s = value / divisor;
    // Clearing the lowest bit makes the side even: 1087 divided by 2 is 543 and becomes 542.
    return s < webrtcLimits::smallestVideoSide ? webrtcLimits::smallestVideoSide : s & ~1;
}

}  // namespace

VideoSending::VideoSending(std::int64_t framesPerSecond, std::int64_t panel)
    : framesPerSecond_(framesPerSecond), panel_(panel), floor_(int(framesPerSecond)) {}

void VideoSending::start(std::shared_ptr<rtc::VideoSource> source, int width, int height) {
    source_ = std::move(source);
    width_ = width;
    height_ = height;
    source_->adaptOutputFormat(checkedInt(width), checkedInt(height), checkedInt(framesPerSecond_));
}

void VideoSending::adaptSize(int width, int height) {
    if (width == width_ && height == height_) return;
    width_ = width;
    height_ = height;
    if (!source_) return;
    // setDownscale stores whatever it is given, so values under 2 count as 1 here and a zero never
    // reaches the division.
    int d = downscale_ < 2 ? 1 : downscale_;
    // At the quality profile's rate: a limited picture stays slow when the capture size changes.
    source_->adaptOutputFormat(scaledSide(width, d), scaledSide(height, d),
                               WebRTCQuality::framesPerSecond(quality_.profile(), checkedInt(framesPerSecond_)));
}

std::int64_t VideoSending::attach(std::shared_ptr<rtc::RtpSender> sender) {
    auto parameters = sender->parameters();
    // Under pressure the engine then lowers the frame rate rather than the picture size, which
    // keeps screen text sharp.
    parameters.degradationPreference = rtc::DegradationPreference::maintainResolution;
    for (auto& encoding : parameters.encodings) {
        encoding.maxBitrateBps = floor_.encoderLimit();
        encoding.maxFramerate = double(framesPerSecond_);
    }
    sender->setParameters(parameters);
    sender_ = std::move(sender);
    return floor_.minimum();
}

void VideoSending::stop() {
    if (!sender_) return;
    auto parameters = sender_->parameters();
    // The sender is kept, so attached() stays true after this.
    for (auto& encoding : parameters.encodings) encoding.active = false;
    sender_->setParameters(parameters);
}

bool VideoSending::adapt(const Json& feedback, bool allowInitialLimit, double now) {
    if (!source_ || !sender_) return false;
    std::optional<std::int64_t> sentFrames;
    // The first feedback has no earlier count and passes nullopt; with 120 pictures then and 150
    // now, the policy gets 30.
    if (framesGivenAtFeedback_) sentFrames = framesGiven_ - *framesGivenAtFeedback_;
    framesGivenAtFeedback_ = framesGiven_;
    // A copy taken before the update; comparing it afterwards shows whether this feedback counted
    // as a new sample.
    const auto previousSample = quality_.lastSample();
    auto profile = quality_.update(feedback, now, allowInitialLimit, sentFrames);
    const bool result = quality_.lastSample() != previousSample && quality_.lastWorkspacePressure();
    if (!profile) return result;
    const int fps = WebRTCQuality::framesPerSecond(*profile, int(framesPerSecond_));
    auto parameters = sender_->parameters();
    for (auto& encoding : parameters.encodings) {
        // A profile without a bitrate limit of its own falls back to the floor's current one.
        encoding.maxBitrateBps = WebRTCQuality::bitrateLimit(*profile).value_or(floor_.encoderLimit());
        encoding.maxFramerate = double(fps);
    }
    sender_->setParameters(parameters);
    const int downscale = WebRTCQuality::downscale(*profile);
    const int width = scaledSide(width_, downscale), height = scaledSide(height_, downscale);
    // When the divisor stays the same, the source is left alone and a new rate acts through the
    // sender's encodings only.
    if (downscale_ != downscale) {
        source_->adaptOutputFormat(width, height, fps);
        downscale_ = downscale;
    }
    logger_.info("WebRTC video profile: ", WebRTCQuality::rawValue(*profile), " (", width, " × ", height, ")");
    return result;
}

std::optional<std::int64_t> VideoSending::sampled(const SenderStatistics::Change& change, double now) {
    // The floor moves even without a sender or while the picture is downscaled; adapt reads the
    // current rung when it next needs the floor's limit.
    auto floor = floor_.update(change.sent, change.lost, now);
    if (!floor) return std::nullopt;
    // A downscaled picture keeps the quality profile's limit.
    if (sender_ && downscale_ == 1) {
        auto parameters = sender_->parameters();
        for (auto& encoding : parameters.encodings) encoding.maxBitrateBps = floor_.encoderLimit();
        sender_->setParameters(parameters);
    }
    logger_.info("WebRTC floor panel=", panel_, " now=", *floor, " encoder=", floor_.encoderLimit(), " lost=", change.lost,
                 "/", change.sent);
    return floor_.minimum();
}

// The moves leave both members empty, so adapt and stop return early afterwards.
VideoSending::Released VideoSending::release() { return {std::move(sender_), std::move(source_)}; }

}  // namespace quendrift
