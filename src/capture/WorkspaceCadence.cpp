/*
 * Applies the timing rules for pressure, visibility, stalled video and frame spacing. Nothing here
 * reads a clock or sets a timer: callers pass the time in, and a lapsed ceiling or report shows
 * only at the next call. An empty limit from frameLimit means no ceiling, and FrameGate::setLimit
 * reads an empty value the same way.
 */
#include "capture/WorkspaceCadence.hpp"

#include "core/WireFields.hpp"

#include <algorithm>

namespace quendrift {

// ---- Pressure ceiling ---------------------------------------------------------------------------

// A single report never limits; reports at most 3 s apart over at least 0.3 s start a ceiling that
// ends 6 s after the last of them. A run outlives the ceiling it started: a report within 3 s of the
// previous one restarts the ceiling at once.
void WorkspaceCadence::observePressure(double now) {
    if (now < limitUntil) {
        // limitedSince stays put when a ceiling is extended, so steady pressure does not keep
        // putting off backgroundLimitHasSettled.
        limitUntil = now + limitHold;
    } else if (!firstPressure || !latestPressure || now - *latestPressure > pressureRunGap) {
        firstPressure = now;
    } else if (now - *firstPressure >= pressureRunToLimit) {
        // Reports at 0, 0.2 and 0.4 s start the ceiling at the third, until 6.4 s; it counts as
        // settled from 3.4 s.
        limitUntil = now + limitHold;
        limitedSince = now;
    }
    latestPressure = now;
}

std::optional<int> WorkspaceCadence::backgroundFrameLimit(double now) const {
    if (now < limitUntil) return backgroundFrameLimitValue;
    return std::nullopt;
}

bool WorkspaceCadence::backgroundLimitHasSettled(double now) const {
    // The first test is needed because limitedSince keeps its value after the ceiling has ended.
    return now < limitUntil && now - limitedSince >= limitSettled;
}

std::optional<int> WorkspaceCadence::frameLimit(double now, bool focused, bool offscreen) const {
    // Focus is tested first, so a focused panel goes unlimited even when it is reported offscreen.
    if (focused) return std::nullopt;
    if (offscreen) return backgroundFrameLimitValue;
    return backgroundFrameLimit(now);
}

// ---- Visibility ---------------------------------------------------------------------------------

using Visibility = WorkspaceCadence::Visibility;

bool Visibility::update(const Json* value, int panelCount, double now) {
    if (!value || value->is_null()) {
        visiblePanels.reset();
        return true;
    }
    // Without the max, a negative count would convert to a huge size and let any array through.
    if (!value->is_array() || value->size() > std::size_t(std::max(panelCount, 0))) return false;
    // Collected apart, so that a refused report leaves the previous one and its expiry untouched.
    // An empty array is accepted and makes every panel offscreen.
    std::set<int> panels;
    for (const auto& element : *value) {
        auto panel = wire::integer(&element);
        if (!panel || *panel < 1 || *panel > panelCount) return false;
        if (!panels.insert(int(*panel)).second) return false;
    }
    visiblePanels = std::move(panels);
    expiresAt = now + reportLifetime;
    return true;
}

bool Visibility::isOffscreen(int panel, double now) const {
    if (!(now < expiresAt) || !visiblePanels) return false;
    return !visiblePanels->contains(panel);
}

bool Visibility::isVisible(int panel, double now) const {
    if (!(now < expiresAt) || !visiblePanels || visiblePanels->empty()) return false;
    return visiblePanels->contains(panel);
}

// ---- Video watchdog -----------------------------------------------------------------------------

using VideoWatchdog = WorkspaceCadence::VideoWatchdog;

// A recovery's time runs only while its panel is shown: going offscreen pauses it with what it had
// left, coming back resumes it with that. A panel that comes back while blocked gets a fresh recovery.
VideoWatchdog::Decision VideoWatchdog::update(bool offscreen, std::optional<double> blockedSince, bool writing,
                                              bool mayRetryVisible, double now) {
    if (offscreen) {
        wasOffscreen = true;
        resumedAt.reset();
        // A recovery due at 106 that goes offscreen at 102 keeps 4 s; shown again at 200, it runs
        // until 204. One already paused is left alone, so its remainder does not shrink.
        if (recovery && !recovery->paused) recovery = Recovery::pausedWith(std::max(recovery->value - now, 0.0));
        return Decision::wait;
    }
    if (recovery && recovery->paused) {
        const double remaining = recovery->value;
        wasOffscreen = false;
        recovery = Recovery::running(now + remaining);
        return remaining <= 0 ? Decision::expired : Decision::wait;
    }
    if (recovery) return now >= recovery->value ? Decision::expired : Decision::wait;
    // Returning before wasOffscreen is cleared only postpones the restart until the write is over.
    if (writing) return Decision::wait;
    if (wasOffscreen) {
        wasOffscreen = false;
        resumedAt = now;
        if (!blockedSince) return Decision::wait;
        recovery = Recovery::running(now + recoveryWindow);
        return Decision::restart;
    }
    if (!blockedSince) return Decision::wait;
    // Time stalled before the panel came back does not count against it.
    const double since = resumedAt ? std::max(*blockedSince, *resumedAt) : *blockedSince;
    const double stalled = now - since;
    if (stalled >= recoveryWindow) return Decision::expired;
    if (!mayRetryVisible || stalled < visibleRetryAfter || now - lastVisibleRetry < visibleRetryPeriod)
        return Decision::wait;
    lastVisibleRetry = now;
    // The window counts from the start of the stall, not from the retry: blocked at 100 and
    // retried at 103, the stream expires at 106.
    recovery = Recovery::running(since + recoveryWindow);
    return Decision::retryVisible;
}

void VideoWatchdog::acknowledge() {
    // lastVisibleRetry is kept, so an acknowledgement does not shorten the wait before another
    // visible retry.
    resumedAt.reset();
    recovery.reset();
}

// ---- Frame gate ---------------------------------------------------------------------------------

using FrameGate = WorkspaceCadence::FrameGate;

std::optional<std::uint64_t> FrameGate::nextFrameTime() const {
    if (!previousFrame) return std::nullopt;
    return *previousFrame + interval;
}

void FrameGate::setLimit(std::optional<int> limit) {
    if (!limit) {
        if (active()) previousFrame.reset();
        interval = 0;
        return;
    }
    if (*limit <= 0) return;
    const std::uint64_t next = 1'000'000'000ULL / std::uint64_t(*limit);
    // Setting the same limit again keeps the spacing; otherwise each repeated call would let an
    // extra picture through. A limit of 10 gives 100,000,000 ns.
    if (next != interval) previousFrame.reset();
    interval = next;
}

bool FrameGate::shouldForward(std::uint64_t now, bool requested) {
    if (!active()) return true;
    // A time before the previous picture is tested first, because the unsigned subtraction would
    // wrap to a huge gap and pass. Refused pictures leave previousFrame alone, so they do not
    // delay the next one.
    if (!requested && previousFrame && (now < *previousFrame || now - *previousFrame < interval)) return false;
    previousFrame = now;
    return true;
}

}  // namespace quendrift
