#pragma once

namespace quendrift::windows::limits {

// How long putting returned windows back may take in all, in seconds; tested before each window, so
// the move under way when it passes still ends.
inline constexpr double putBackBudget = 1.0;

}  // namespace quendrift::windows::limits
