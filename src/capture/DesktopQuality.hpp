#pragma once

#include <optional>

namespace quendrift {

// The adaptive height ceiling of a desktop stream that allowed adaptation. It watches the latency of
// acknowledgements against the network's round trip in 2-second windows and answers a new height on
// the ladder 2160, 1440, 1080 when the stream should step down or may step up again. Main thread.
struct DesktopQuality {
    int ceiling = 1080;        // highest height allowed
    int height = 1080;         // current height
    double windowStart = 0;    // uptime seconds
    double changedAt = 0;      // when height last changed (or creation)
    int samples = 0;
    int poor = 0;
    int healthy = 0;
    int healthyWindows = 0;    // consecutive healthy windows
    double probeDelay = 24;    // seconds after a change before stepping up

    DesktopQuality(int maxHeight, double now);

    // Feeds one acknowledged frame: its latency and the network round trip, both in seconds.
    // Returns the new height when the window that closes now decides a step; nothing otherwise.
    std::optional<int> update(double latency, double networkRTT, double now);
};

}  // namespace quendrift
