#pragma once

namespace quendrift::clock {

// Seconds since boot, not counting time spent asleep (CLOCK_MONOTONIC): the clock of policies and deadlines.
double uptime();

// Seconds since boot, counting time spent asleep (CLOCK_BOOTTIME).
double continuous();

// Seconds since 2001-01-01 00:00:00 UTC: the form in which stored dates are kept.
double wallSinceReferenceDate();

// Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
inline constexpr double referenceDateUnixOffset = 978307200.0;

}  // namespace quendrift::clock
