#pragma once

#include "platform/MainQueue.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace quendrift::sim {

// A main queue driven by hand, with virtual time: nothing runs until the test says so, and an
// hour of timers passes in microseconds. Serial queues made by it run their jobs as part of the
// same drain, in order, so a whole scenario is deterministic.
//
// post() may be called from any thread (real network layers deliver here); everything else
// belongs to the thread that drives the queue.
class ManualQueue final : public MainQueue {
public:
    explicit ManualQueue(double startUptime = 1000.0);
    ~ManualQueue() override;

    void post(std::function<void()> fn) override;
    WorkItem after(double seconds, std::function<void()> fn) override;
    double now() const override;
    double continuousNow() const override;
    std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label) override;
    bool isCurrent() const override;

    // Runs posted jobs and timers that are due at the current virtual time until none is left.
    // Returns how many jobs ran.
    std::size_t runUntilIdle();

    // Moves virtual time forward by `seconds`, running every timer at its own due time in order,
    // with the posted jobs that each one causes.
    void advance(double seconds);

    // Advances to the next timer (at most `limit` seconds ahead) and runs it; false when none is due by then.
    bool advanceToNextTimer(double limit = 1e12);

    // Moves virtual time forward without running anything, as a main thread kept busy by one long job:
    // timers that fall due meanwhile run late, at the next drain. Safe to call from inside a job.
    void stall(double seconds);
    // Lets the continuous clock run on while uptime stands still, as a computer that sleeps.
    void sleepFor(double seconds);

    // For tests that involve real threads (sockets, encoders): runs jobs as they arrive until
    // `done` holds or `wallTimeout` real seconds pass without it. Virtual time does not move.
    bool runUntil(const std::function<bool()>& done, double wallTimeout = 10.0);

    std::size_t pendingTimers() const;

private:
    struct Timer {
        std::shared_ptr<WorkItem::State> state;
        std::function<void()> fn;
    };
    bool runOneReady();

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::function<void()>> ready_;
    std::multimap<std::pair<double, std::uint64_t>, Timer> timers_;
    std::uint64_t sequence_ = 0;
    double now_;
    double sleptFor_ = 0;
    std::thread::id owner_;
};

}  // namespace quendrift::sim
