#include "webrtc/VideoBitrateFloor.hpp"

#include <algorithm>

namespace quendrift {

namespace {

constexpr double lossWindow = 60.0;          // seconds in which lossy samples count together
constexpr std::size_t lossyToStepDown = 3;   // lossy samples within the window that lower the floor
constexpr double failedRaiseWindow = 60.0;   // a step down this soon after a climb doubles the wait
constexpr double longestRetry = 960.0;       // the calm wait never grows beyond this
constexpr std::int64_t capAtSixty = 15'000'000;
constexpr std::int64_t cap = 12'000'000;
constexpr std::int64_t smallestLimit = 4'000'000;

}  // namespace

VideoBitrateFloor::VideoBitrateFloor(int framesPerSecond) : framesPerSecond_(framesPerSecond) {
    if (framesPerSecond == 60) levels_.push_back(sixtyFrames);
    levels_.push_back(higher);
    for (auto level : sharedLevels) levels_.push_back(level);
}

std::int64_t VideoBitrateFloor::minimum() const { return std::max(bitrate(), released); }

std::int64_t VideoBitrateFloor::encoderLimit() const {
    const std::int64_t top = framesPerSecond_ == 60 ? capAtSixty : cap;
    const std::int64_t floor = bitrate();
    if (floor == 0) return top;
    if (6 * floor < 40'000'000) return smallestLimit;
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
    std::erase_if(lossy_, [&](double t) { return now - t > lossWindow; });

    if (lossy_.size() >= lossyToStepDown && level_ + 1 < levels_.size()) {
        if (raisedAt_ && now - *raisedAt_ < failedRaiseWindow) retryAfter_ = std::min(2 * retryAfter_, longestRetry);
        ++level_;
        lossy_.clear();
        calmSince_ = now;
        raisedAt_.reset();
        return bitrate();
    }
    if (!lossy && level_ >= 1 && now - *calmSince_ >= retryAfter_) {
        --level_;
        calmSince_ = now;
        raisedAt_ = now;
        return bitrate();
    }
    return std::nullopt;
}

}  // namespace quendrift
