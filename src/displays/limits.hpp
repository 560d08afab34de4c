#pragma once

// The timings and bounds of the virtual-display workspace, named after the behaviour they bound.
namespace quendrift::displays::limits {

// How long a new display, or a confirmed one that stopped matching, may take to show its mode.
inline constexpr double confirmationWindow = 5.0;
// An observed refresh rate matches a mode's rate when it differs by strictly less than this (Hz).
inline constexpr double refreshTolerance = 1.0;

// The highest slot number; slots start at 1.
inline constexpr long long maxSlot = 65535;
// Serial generations per slot and mode wrap at this count.
inline constexpr long long serialGenerations = 8;

// The lower-level mode list: one description's length, how many the agent reads at most, and the
// ranges outside which a description is not a mode.
inline constexpr unsigned privateDescriptionLength = 212;
inline constexpr int maxPrivateModes = 512;
inline constexpr unsigned minModeSide = 320, maxModeSide = 16384;
inline constexpr unsigned minModeRefresh = 20, maxModeRefresh = 480;

}  // namespace quendrift::displays::limits
