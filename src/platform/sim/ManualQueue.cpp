/*
 * Runs jobs and timers one at a time on the driving thread, against a clock that moves only when
 * told to. Posted jobs wait in a queue and timers in a map ordered by due time; runOneReady()
 * picks the next one, and the drains are loops around it. advance() and advanceToNextTimer() set
 * the clock to a due time and then drain, so a timer's job finds that time in now(). One mutex
 * covers both containers and the clock, and it is released before a job runs because jobs post and
 * set timers themselves.
 */
#include "platform/sim/ManualQueue.hpp"

#include "platform/SerialQueue.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace quendrift::sim {

namespace {

// A serial queue whose jobs are posted to the manual main queue, so that they run in order in the
// same drain as everything else.
class ManualSerialQueue final : public SerialQueue {
public:
    ManualSerialQueue(ManualQueue& main, std::string label) : main_(main), label_(std::move(label)) {}
    void async(std::function<void()> fn) override {
        // A counter rather than a flag: if a job drains the main queue and another job of this
        // queue runs inside it, isCurrent() still holds when the outer job goes on.
        main_.post([depth = depth_, fn = std::move(fn)] {
            ++*depth;
            fn();
            --*depth;
        });
    }
    const std::string& label() const override { return label_; }
    bool isCurrent() const override { return *depth_ > 0; }

private:
    ManualQueue& main_;
    std::string label_;
    // Shared with queued jobs, which may outlive the queue object.
    std::shared_ptr<int> depth_ = std::make_shared<int>(0);
};

// Guards against a job that reposts itself forever.
constexpr std::size_t maxJobsPerDrain = 10'000'000;

}  // namespace

ManualQueue::ManualQueue(double startUptime) : now_(startUptime), owner_(std::this_thread::get_id()) {}

ManualQueue::~ManualQueue() {
    // Drop pending jobs outside the lock: their captures may post or cancel while being destroyed.
    std::deque<std::function<void()>> ready;
    std::multimap<std::pair<double, std::uint64_t>, Timer> timers;
    {
        std::lock_guard lock(mutex_);
        ready.swap(ready_);
        timers.swap(timers_);
    }
}

void ManualQueue::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(fn));
    }
    arrived_.notify_all();
}

WorkItem ManualQueue::after(double seconds, std::function<void()> fn) {
    auto state = std::make_shared<WorkItem::State>();
    std::lock_guard lock(mutex_);
    // A zero or negative delay makes the timer due at once, but it still waits for a drain.
    double due = now_ + (seconds > 0 ? seconds : 0);
    // The sequence number in the key breaks ties, so two timers due at 1005.0 run in the order
    // they were set.
    timers_.emplace(std::make_pair(due, sequence_++), Timer{state, std::move(fn)});
    return WorkItem(state);
}

double ManualQueue::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

double ManualQueue::continuousNow() const {
    std::lock_guard lock(mutex_);
    return now_ + sleptFor_;
}

std::shared_ptr<SerialQueue> ManualQueue::makeSerialQueue(const std::string& label) {
    return std::make_shared<ManualSerialQueue>(*this, label);
}

bool ManualQueue::isCurrent() const { return std::this_thread::get_id() == owner_; }

bool ManualQueue::runOneReady() {
    std::function<void()> job;
    {
        std::lock_guard lock(mutex_);
        if (!ready_.empty()) {
            job = std::move(ready_.front());
            ready_.pop_front();
        } else {
            // Timers due now run after the jobs posted before them.
            while (!timers_.empty() && timers_.begin()->first.first <= now_) {
                auto node = timers_.extract(timers_.begin());
                Timer& timer = node.mapped();
                if (timer.state->cancelled) continue;
                // Set before the job runs, so the work item already counts as finished inside its
                // own callback.
                timer.state->finished = true;
                job = std::move(timer.fn);
                break;
            }
        }
    }
    if (!job) return false;
    job();
    return true;
}

std::size_t ManualQueue::runUntilIdle() {
    std::size_t count = 0;
    while (runOneReady()) {
        if (++count > maxJobsPerDrain) throw std::logic_error("ManualQueue: jobs keep posting jobs");
    }
    return count;
}

bool ManualQueue::advanceToNextTimer(double limit) {
    runUntilIdle();
    {
        std::lock_guard lock(mutex_);
        while (!timers_.empty() && timers_.begin()->second.state->cancelled) timers_.erase(timers_.begin());
        if (timers_.empty()) return false;
        double due = timers_.begin()->first.first;
        // With the clock at 1000 and a limit of 5, a timer due at 1005 runs, while one due at 1006
        // stays and the clock does not move.
        if (due > now_ + limit) return false;
        if (due > now_) now_ = due;
    }
    runUntilIdle();
    return true;
}

void ManualQueue::advance(double seconds) {
    double target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + seconds;
    }
    runUntilIdle();
    // One due time per round, because a timer's job may set another that also falls before the
    // target. From 1000, advance(10) with a timer that sets itself again after 4 seconds runs it
    // at 1004 and 1008 and ends at 1010.
    for (;;) {
        double due;
        {
            std::lock_guard lock(mutex_);
            while (!timers_.empty() && timers_.begin()->second.state->cancelled) timers_.erase(timers_.begin());
            if (timers_.empty() || timers_.begin()->first.first > target) {
                // A job may have called stall() and carried the clock past the target; the maximum
                // keeps it from going back.
                now_ = std::max(now_, target);
                break;
            }
            due = timers_.begin()->first.first;
            if (due > now_) now_ = due;
        }
        runUntilIdle();
    }
    runUntilIdle();
}

void ManualQueue::stall(double seconds) {
    std::lock_guard lock(mutex_);
    now_ += std::max(0.0, seconds);
}

void ManualQueue::sleepFor(double seconds) {
    std::lock_guard lock(mutex_);
    // Timers are keyed on now_, so this makes none of them due; only continuousNow() shows it.
    sleptFor_ += seconds;
}

bool ManualQueue::runUntil(const std::function<bool()>& done, double wallTimeout) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(wallTimeout));
    for (;;) {
        runUntilIdle();
        if (done()) return true;
        std::unique_lock lock(mutex_);
        // Only posted jobs end this wait early, since timers cannot fall due while the virtual
        // clock stands still.
        if (!arrived_.wait_until(lock, deadline, [this] { return !ready_.empty(); })) return done();
    }
}

std::size_t ManualQueue::pendingTimers() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto& [key, timer] : timers_)
        if (!timer.state->cancelled) ++n;
    return n;
}

}  // namespace quendrift::sim
