#pragma once

#include <cstddef>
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

// A pairing code is 16 secure random bytes (32 hexadecimal digits) and lapses 120 s after it was made.
inline constexpr std::size_t pairingCodeBytes = 16;
inline constexpr double ticketLifetime = 120.0;
// A device name, in the pairing link and from a viewer's "pair", is cut to 48 user-perceived characters.
inline constexpr std::size_t pairingNameCharacters = 48;

// Windows smaller than this (points) are not offered for sharing.
inline constexpr double minimumWindowWidth = 120;
inline constexpr double minimumWindowHeight = 80;

}  // namespace quendrift::hostLimits
