/*
 * Works out the rate from a stored index and the time of the last move. next only proposes a step;
 * the caller must pass it to take, which moves the index and restarts the spacing.
 */
#include "host/video/BitrateLadder.hpp"

#include "host/limits.hpp"

#include <algorithm>
#include <span>
#include <vector>

namespace quendrift {

namespace {

// For a desktop profile the span points into desktopRates, so the caller's vector must outlive it.
std::span<const std::int64_t> ladder(const VideoProfile& profile, std::vector<std::int64_t>& desktopRates) {
    if (!profile.desktop) return hostLimits::mobileRates;
    desktopRates = profile.rates();
    return desktopRates;
}

}  // namespace

BitrateLadder::BitrateLadder(double now) : BitrateLadder(hostLimits::initialRateIndex, now) {}

std::optional<BitrateLadder::Step> BitrateLadder::next(const VideoProfile& profile, bool worse, double now) const {
    const double since = now - lastChange_;
    // A wait of exactly the spacing is still too short.
    if (worse ? since <= hostLimits::rateStepDownSpacing : since <= hostLimits::rateStepUpSpacing) return std::nullopt;
    std::vector<std::int64_t> rates;
    auto steps = ladder(profile, rates);
    if (steps.empty()) return std::nullopt;
    const auto last = std::int64_t(steps.size()) - 1;
    // An index beyond a shorter ladder lands on its last entry: index 5 with 3 entries gives 2 in
    // either direction.
    const auto target = std::clamp<std::int64_t>(index_ + (worse ? -1 : 1), 0, last);
    if (target == index_) return std::nullopt;
    return Step{std::size_t(target), steps[std::size_t(target)]};
}

void BitrateLadder::take(const Step& step, double now) {
    index_ = std::int64_t(step.index);
    lastChange_ = now;
}

void BitrateLadder::restart(double now) { *this = BitrateLadder(now); }

std::int64_t BitrateLadder::rate(const VideoProfile& profile) const {
    std::vector<std::int64_t> rates;
    auto steps = ladder(profile, rates);
    if (steps.empty()) return 0;
    return steps[std::size_t(std::clamp<std::int64_t>(index_, 0, std::int64_t(steps.size()) - 1))];
}

}  // namespace quendrift
