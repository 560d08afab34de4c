#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quendrift {

// A diagnostic count of keyboard events by kind ("received-key", "scope-…", "submitted-to-quartz" …),
// written to the log ("keyboard-tally") as one sorted line per window of `interval` seconds:
//   Keyboard approved-target-unconfirmed=1 received-key=3 submitted-to-quartz=2
// A window opens with the first record after a line was written and is written by the first record
// `interval` or more after it opened, or by the flush that the first record of a quiet spell schedules
// `interval` + 0.5 s later, whichever comes first. So every record is in a line at most 2.5 s after it
// was made, and the tally writes at most one line per window whatever the event rate. record() may be
// called from any thread.
class KeyboardTally : public std::enable_shared_from_this<KeyboardTally> {
public:
    // Runs a job `seconds` from now (on any thread); the flush is scheduled through it.
    using Later = std::function<void(double seconds, std::function<void()>)>;

    static std::shared_ptr<KeyboardTally> make(Later later, double interval = 2) {
        return std::shared_ptr<KeyboardTally>(new KeyboardTally(std::move(later), interval));
    }

    // Counts one event of `kind` at `now` (uptime seconds).
    void record(const std::string& kind, double now);
    // Writes and closes the open window, if it has anything.
    void flush();

private:
    KeyboardTally(Later later, double interval) : later_(std::move(later)), interval_(interval) {}
    // The open window's line, closing it; nullopt when it is empty. The lock is held by the caller.
    std::optional<std::string> takeSummary();

    Later later_;
    std::mutex mutex_;
    std::map<std::string, long> counts_;
    std::optional<double> windowStart_;
    bool flushScheduled_ = false;
    double interval_;
};

}  // namespace quendrift
