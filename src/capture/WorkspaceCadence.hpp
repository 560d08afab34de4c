#pragma once

#include "core/JsonCoding.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <set>

namespace quendrift {

// Timing policies of a workspace of several shared panels, plain values without locks: the cadence
// itself turns repeated signs of pressure into a temporary ceiling of 10 pictures a second for panels
// without the focus; Visibility remembers which panels the viewer last said it shows; VideoWatchdog
// decides what to do about one panel whose video stalled; FrameGate is a capture's per-picture gate.
// Times are uptime seconds, except in the frame gate (uptime nanoseconds).
class WorkspaceCadence {
public:
    // The ceiling of a panel without the focus while pressure lasts, and of a panel the viewer does
    // not show at all.
    static constexpr int backgroundFrameLimitValue = 10;
    // Pressure reports at most this far apart belong to one run...
    static constexpr double pressureRunGap = 3;
    // ...and a run that lasted this long starts the ceiling...
    static constexpr double pressureRunToLimit = 0.3;
    // ...which holds until this long after the latest report.
    static constexpr double limitHold = 6;
    // A ceiling that has held this long has settled: the viewer's own quality adaptation may follow it.
    static constexpr double limitSettled = 3;

    std::optional<double> firstPressure;
    std::optional<double> latestPressure;
    double limitUntil = -std::numeric_limits<double>::infinity();
    double limitedSince = std::numeric_limits<double>::infinity();

    void observePressure(double now);
    // 10 while the pressure ceiling holds, else none.
    std::optional<int> backgroundFrameLimit(double now) const;
    bool backgroundLimitHasSettled(double now) const;
    // None for the focused panel; 10 for a panel the viewer does not show; otherwise the pressure ceiling.
    std::optional<int> frameLimit(double now, bool focused, bool offscreen) const;

    // The panels the viewer last reported visible, valid for 5 seconds.
    struct Visibility {
        static constexpr double reportLifetime = 5;

        std::optional<std::set<int>> visiblePanels;  // none: no report
        double expiresAt = 0;

        // The viewer's "visible" value (nullptr: the key absent). Null or absent clears the report; an
        // array of at most `panelCount` distinct integer panel numbers from 1 to `panelCount` replaces
        // it; anything else is refused and changes nothing. Returns whether it was accepted.
        bool update(const Json* value, int panelCount, double now);
        // A panel is never both; once the report is 5 s old, or without one, it is neither.
        bool isOffscreen(int panel, double now) const;
        bool isVisible(int panel, double now) const;
    };

    // What to do about one panel whose video may have stalled.
    struct VideoWatchdog {
        // A stalled stream gets this long to recover (counted while its panel is shown)...
        static constexpr double recoveryWindow = 6;
        // ...a visible panel is retried once it stalled this long...
        static constexpr double visibleRetryAfter = 3;
        // ...but at most once in this period.
        static constexpr double visibleRetryPeriod = 15;

        enum class Decision { wait, restart, retryVisible, expired };

        struct Recovery {
            bool paused = false;
            double value = 0;  // until (running) or remaining (paused)
            static Recovery running(double until) { return {false, until}; }
            static Recovery pausedWith(double remaining) { return {true, remaining}; }
            friend bool operator==(const Recovery&, const Recovery&) = default;
        };

        bool wasOffscreen = false;
        std::optional<double> resumedAt;
        std::optional<Recovery> recovery;
        double lastVisibleRetry = -std::numeric_limits<double>::infinity();

        // `blockedSince`: when the stream stopped moving, none while it moves.
        Decision update(bool offscreen, std::optional<double> blockedSince, bool writing, bool mayRetryVisible,
                        double now);
        // A video acknowledgement arrived: any recovery is over.
        void acknowledge();
    };

    // The per-capture frames-per-second gate applied to captured pictures before they reach any
    // consumer. Capture queue only; times are uptime nanoseconds.
    struct FrameGate {
        std::uint64_t interval = 0;  // minimum spacing of forwarded pictures; 0: inactive
        std::optional<std::uint64_t> previousFrame;

        bool active() const { return interval != 0; }

        // When the next ordinary picture may pass; nothing before any picture passed.
        std::optional<std::uint64_t> nextFrameTime() const;

        // Limits the gate to `limit` pictures a second, or lifts the limit. A new interval forgets the
        // previous picture, so the next one passes. A limit that is not positive changes nothing.
        void setLimit(std::optional<int> limit);

        // Whether a picture passes now. Requested pictures (key-frame and first-picture re-sends)
        // always pass; every passing picture restarts the spacing.
        bool shouldForward(std::uint64_t now, bool requested);
    };
};

}  // namespace quendrift
