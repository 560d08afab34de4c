#pragma once

#include <cstdint>

// The coordinator's timings and limits, named after what they bound.
namespace quendrift::hostLimits {

// The period of the coordinator's tick: address, discovery, permissions and viewer liveness.
inline constexpr double tickInterval = 2.0;

// A publishing viewer that sent no ping for longer than this is gone.
inline constexpr double viewerSignalTimeout = 10.0;

// How long the two listing lookups wait for the system's list of displays and windows.
inline constexpr double sourceLookupTimeout = 5.0;
// How long the share start waits for the list of physical displays before it goes without.
inline constexpr double physicalDisplayLookupTimeout = 0.4;
// A deadline timer on the uptime clock wakes at least this often to compare the continuous clock, so
// that a deadline passed while the computer slept is noticed within this long after waking.
inline constexpr double sleepAwareRecheck = 1.0;

// The default TCP port of the LAN listener.
inline constexpr std::uint16_t servicePort = 45873;

// Windows smaller than this (points) are not offered for sharing.
inline constexpr double minimumWindowWidth = 120;
inline constexpr double minimumWindowHeight = 80;

}  // namespace quendrift::hostLimits
