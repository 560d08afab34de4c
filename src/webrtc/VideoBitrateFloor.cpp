/*
 * Moves a bitrate floor along a ladder of rungs, highest first, by the loss of each sample. update
 * steps down once enough lossy samples fall inside the window and up after a calm stretch, at most
 * one rung per call. minimum and encoderLimit derive the engine's bounds from the current rung.
 */
#include "webrtc/VideoBitrateFloor.hpp"

#include "webrtc/limits.hpp"

#include <algorithm>

namespace quendrift {

using namespace webrtcLimits;

VideoBitrateFloor::VideoBitrateFloor(int framesPerSecond) : framesPerSecond_(framesPerSecond) {
    if (framesPerSecond == 60) levels_.push_back(sixtyFrames);
    levels_.push_back(higher);
    for (auto level : sharedLevels) levels_.push_back(level);
}

std::int64_t VideoBitrateFloor::minimum() const { return std::max(bitrate(), released); }

std::int64_t VideoBitrateFloor::encoderLimit() const {
    const std::int64_t top = framesPerSecond_ == 60 ? encoderCapAtSixty : encoderCap;
    const std::int64_t floor = bitrate();
    if (floor == 0) return top;
    // A 10 Mbit/s rung gives 6 Mbit/s below; a 6 Mbit/s rung makes 36 million here and takes the
    // smallest limit.
    if (6 * floor < 40'000'000) return encoderSmallestLimit;
    return std::min(6 * floor / 10, top);
}

bool VideoBitrateFloor::isLossy(std::int64_t sent, std::int64_t lost) {
    return sent >= 30 && double(sent) * 0.03 <= double(lost);
}

std::optional<std::int64_t> VideoBitrateFloor::update(std::int64_t sent, std::int64_t lost, double now) {
    const bool lossy = isLossy(sent, lost);
    if (lossy) {
        lossy_.push_back(now);
        calmSince_.reset();
    } else if (!calmSince_) {
        calmSince_ = now;
    }
    std::erase_if(lossy_, [&](double t) { return now - t > floorLossWindow; });

    if (lossy_.size() >= floorLossySamplesToStepDown && level_ + 1 < levels_.size()) {
        // A raise followed this soon by a step down doubles the wait, from 120 to 240 s at first,
        // up to the longest retry.
        if (raisedAt_ && now - *raisedAt_ < floorFailedRaiseWindow) retryAfter_ = std::min(2 * retryAfter_, floorLongestRetry);
        ++level_;
        lossy_.clear();
        calmSince_ = now;
        raisedAt_.reset();
        return bitrate();
    }
    // A sample without loss has set calmSince_ above, so it holds a value here.
    if (!lossy && level_ >= 1 && now - *calmSince_ >= retryAfter_) {
        --level_;
        calmSince_ = now;
        raisedAt_ = now;
        return bitrate();
    }
    return std::nullopt;
}

}  // namespace quendrift
