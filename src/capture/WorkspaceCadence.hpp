#pragma once

#include <cstdint>
#include <optional>

namespace quendrift {

// Timing policies of a workspace of several shared panels.
class WorkspaceCadence {
public:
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
