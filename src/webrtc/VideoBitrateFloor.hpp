#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quendrift {

// Keeps a WebRTC peer's video from starving when the engine's bandwidth estimate falls very low: a
// minimum for the estimate and a cap for the encoder that start high, step down one rung only after
// sustained loss, and climb back after a calm period that grows each time a climb fails quickly.
class VideoBitrateFloor {
public:
    // The lower rungs shared by every frame rate, bit/s; 0 holds no floor.
    static constexpr std::int64_t sharedLevels[] = {10'000'000, 6'000'000, 4'000'000, 2'500'000, 0};
    static constexpr std::int64_t higher = 20'000'000;       // the top rung at any frame rate
    static constexpr std::int64_t sixtyFrames = 30'000'000;  // an extra top rung at 60 frames a second
    static constexpr std::int64_t released = 300'000;        // the smallest minimum ever given to the engine

    explicit VideoBitrateFloor(int framesPerSecond = 30);

    const std::vector<std::int64_t>& levels() const { return levels_; }
    int framesPerSecond() const { return framesPerSecond_; }
    std::size_t level() const { return level_; }
    double retryAfter() const { return retryAfter_; }

    // The current rung.
    std::int64_t bitrate() const { return levels_[level_]; }
    // The bandwidth estimate's minimum: the rung, at least `released`.
    std::int64_t minimum() const;
    // The encoder's maximum bitrate for the current rung.
    std::int64_t encoderLimit() const;

    // At least 30 packets, of which at least 3 % were lost.
    static bool isLossy(std::int64_t sent, std::int64_t lost);

    // One statistics sample: packets sent and lost since the previous one, at uptime `now` (seconds).
    // Returns the new rung's bitrate when the rung changed.
    std::optional<std::int64_t> update(std::int64_t sent, std::int64_t lost, double now);

private:
    std::vector<std::int64_t> levels_;
    int framesPerSecond_;
    std::size_t level_ = 0;
    std::vector<double> lossy_;
    std::optional<double> calmSince_;
    std::optional<double> raisedAt_;
    double retryAfter_ = 120.0;
};

}  // namespace quendrift
