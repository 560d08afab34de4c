/*
 * Counts keyboard events per kind and turns them into one log line per window. record() and
 * flush() both close a window through takeSummary() under the mutex, and write the line after
 * letting the mutex go, so logging does not hold up other threads.
 */
#include "input/KeyboardTally.hpp"

#include "platform/Log.hpp"

namespace quendrift {

namespace {
const Log tallyLog("keyboard-tally");
}

void KeyboardTally::record(const std::string& kind, double now) {
    std::optional<std::string> summary;
    bool scheduled = false;
    {
        std::lock_guard lock(mutex_);
        if (!windowStart_) {
            windowStart_ = now;
        } else if (now - *windowStart_ >= interval_) {
            summary = takeSummary();
            windowStart_ = now;
        }
        // Counted after an overdue window was closed: with an interval of 2, records at 0, 1 and
        // 2.5 give a line of two events and a new window holding one.
        ++counts_[kind];
        scheduled = flushScheduled_;
        flushScheduled_ = true;
    }
    if (summary) tallyLog.info(*summary);
    if (!scheduled && later_) {
        // A weak pointer, so a waiting flush does not keep the tally alive.
        std::weak_ptr<KeyboardTally> weak = weak_from_this();
        later_(interval_ + 0.5, [weak] {
            if (auto tally = weak.lock()) tally->flush();
        });
    }
}

std::optional<std::string> KeyboardTally::takeSummary() {
    windowStart_.reset();
    if (counts_.empty()) return std::nullopt;
    std::string line = "Keyboard";
    for (const auto& [kind, count] : counts_) line += " " + kind + "=" + std::to_string(count);
    counts_.clear();
    return line;
}

void KeyboardTally::flush() {
    std::optional<std::string> summary;
    {
        std::lock_guard lock(mutex_);
        summary = takeSummary();
        flushScheduled_ = false;
    }
    if (summary) tallyLog.info(*summary);
}

}  // namespace quendrift
