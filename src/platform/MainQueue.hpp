#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace quendrift {

class SerialQueue;

// A handle on one scheduled job. Copies share the job; cancelling any copy stops it from running.
// Cancelling a job that already ran, or an empty handle, does nothing.
class WorkItem {
public:
    struct State {
        std::atomic<bool> cancelled{false};
        std::atomic<bool> finished{false};
        // Set by the queue before the handle is handed out: releases the job early. Any thread.
        std::function<void()> release;
    };

    WorkItem() = default;
    explicit WorkItem(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void cancel() const {
        if (state_ && !state_->cancelled.exchange(true) && state_->release) state_->release();
    }
    bool isCancelled() const { return state_ && state_->cancelled; }
    // True while the job is scheduled and neither ran nor was cancelled.
    bool isPending() const { return state_ && !state_->cancelled && !state_->finished; }
    explicit operator bool() const { return state_ != nullptr; }

private:
    std::shared_ptr<State> state_;
};

// The one queue on which the coordinator and everything it owns run. Production drives it with an
// event loop on the main thread; tests drive a manual queue with virtual time.
class MainQueue {
public:
    virtual ~MainQueue() = default;

    // Runs fn on the main queue after everything posted before it. Callable from any thread.
    virtual void post(std::function<void()> fn) = 0;

    // Runs fn on the main queue once `seconds` of uptime have passed. Callable from any thread.
    virtual WorkItem after(double seconds, std::function<void()> fn) = 0;

    // System uptime in seconds: the clock of every policy and deadline. Stops while the computer sleeps.
    virtual double now() const = 0;

    // A clock that keeps counting while the computer sleeps, in seconds.
    virtual double continuousNow() const = 0;

    // A named serial queue for work off the main queue ("dev.quendrift.video" …). Its jobs run one at a
    // time in order; they hand results back with post().
    virtual std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label) = 0;

    // True when the caller runs on this queue's thread.
    virtual bool isCurrent() const = 0;
};

// A timer that calls fn every `interval` seconds on the main queue until stopped or destroyed.
class RepeatingTimer {
public:
    RepeatingTimer() = default;
    RepeatingTimer(MainQueue& queue, double interval, std::function<void()> fn);
    ~RepeatingTimer();
    RepeatingTimer(RepeatingTimer&&) noexcept;
    RepeatingTimer& operator=(RepeatingTimer&&) noexcept;
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void stop();
    bool isRunning() const;

private:
    struct Shared;
    static void arm(const std::shared_ptr<Shared>& shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace quendrift
