#pragma once

// The timings and bounds of window recovery and the physical display watch, named after what they bound.
namespace quendrift::windows::limits {

// How long a caller waits for one job on the window recovery worker before it is released without a
// result. Each job is a handful of window reads and moves, every one bounded by its own time-out.
inline constexpr double windowJobTimeout = 2.0;

// After a window was put back: how often it is read again to see it settle where it was put, and the
// pause between two reads (the window server applies a move a moment after it was asked for).
inline constexpr int restoreVerifyPasses = 3;
inline constexpr double restoreVerifyPause = 0.05;

// How long putting returned windows back may take in all, in seconds; tested before each window, so
// the move under way when it passes still ends.
inline constexpr double putBackBudget = 1.0;
// How long putting one returned window back may hold up the others: past it the remaining windows are
// moved on a lane of their own while that one's move goes on.
inline constexpr double putBackWindowLimit = 0.2;

}  // namespace quendrift::windows::limits
