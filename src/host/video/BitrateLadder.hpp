#pragma once

#include "capture/VideoProfile.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quendrift {

// The bitrate a session's LAN video is encoded at: a step on its profile's ladder (the fixed mobile
// ladder, or the desktop profile's own rates), moved one step at a time and no sooner than the spacing
// since the last move (a step down needs less wait than a step up). Pure: the caller gives the time.
class BitrateLadder {
public:
    struct Step {
        std::size_t index;
        std::int64_t rate;  // bits per second
        bool operator==(const Step&) const = default;
    };

    // At the initial step, last moved at `now`.
    explicit BitrateLadder(double now);
    BitrateLadder(std::size_t index, double lastChange) : index_(std::int64_t(index)), lastChange_(lastChange) {}

    // The step due at `now` (down when `worse`) on `profile`'s ladder; none while the spacing has not
    // passed since the last move or the ladder ends there.
    std::optional<Step> next(const VideoProfile& profile, bool worse, double now) const;
    // Moves to `step`, at `now`.
    void take(const Step& step, double now);
    // Back to the initial step, as a new format starts at `now`.
    void restart(double now);

    std::int64_t index() const { return index_; }
    double lastChange() const { return lastChange_; }
    // The current step's rate on `profile`'s ladder, clamped into it; 0 for an empty ladder.
    std::int64_t rate(const VideoProfile& profile) const;

private:
    std::int64_t index_;
    double lastChange_;
};

}  // namespace quendrift
