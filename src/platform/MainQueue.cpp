#include "platform/MainQueue.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quendrift {

struct RepeatingTimer::Shared {
    MainQueue* queue;
    double interval;
    std::function<void()> fn;
    WorkItem next;
    bool running = true;
    double start = 0;         // the queue's clock when the timer was made
    std::uint64_t slot = 0;  // the firing due at start + slot × interval
};

// Firings are due on a fixed grid of absolute times, start + k × interval, never "interval after the
// last firing": a loop that wakes a little late would otherwise stretch every period by its lateness
// (a 60 Hz timer then runs at 59.7 Hz). Slots missed entirely (a stalled loop) are skipped, not made
// up in a burst. Each firing schedules the next one first, so a callback that stops the timer wins.
void RepeatingTimer::arm(const std::shared_ptr<Shared>& shared) {
    const double now = shared->queue->now();
    std::uint64_t slot = shared->slot + 1;
    if (shared->interval > 0 && shared->start + double(slot) * shared->interval <= now)
        slot = std::max(slot, std::uint64_t(std::floor((now - shared->start) / shared->interval)) + 1);
    shared->slot = slot;
    const double due = shared->start + double(slot) * shared->interval;
    std::weak_ptr<Shared> weak = shared;
    shared->next = shared->queue->after(std::max(0.0, due - now), [weak] {
        auto s = weak.lock();
        if (!s || !s->running) return;
        arm(s);
        auto fn = s->fn;  // the callback may stop or destroy the timer
        fn();
    });
}

RepeatingTimer::RepeatingTimer(MainQueue& queue, double interval, std::function<void()> fn)
    : shared_(std::make_shared<Shared>(Shared{&queue, interval, std::move(fn), {}, true, queue.now(), 0})) {
    arm(shared_);
}

RepeatingTimer::~RepeatingTimer() { stop(); }
RepeatingTimer::RepeatingTimer(RepeatingTimer&&) noexcept = default;
RepeatingTimer& RepeatingTimer::operator=(RepeatingTimer&& other) noexcept {
    if (this != &other) {
        stop();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

void RepeatingTimer::stop() {
    if (!shared_) return;
    shared_->running = false;
    shared_->next.cancel();
    shared_.reset();
}

bool RepeatingTimer::isRunning() const { return shared_ && shared_->running; }

}  // namespace quendrift
