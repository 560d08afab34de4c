#include "platform/MainQueue.hpp"

namespace quendrift {

struct RepeatingTimer::Shared {
    MainQueue* queue;
    double interval;
    std::function<void()> fn;
    WorkItem next;
    bool running = true;
};


// Each firing schedules the next one first, so a callback that stops the timer wins.
void RepeatingTimer::arm(const std::shared_ptr<Shared>& shared) {
    std::weak_ptr<Shared> weak = shared;
    shared->next = shared->queue->after(shared->interval, [weak] {
        auto s = weak.lock();
        if (!s || !s->running) return;
        arm(s);
        auto fn = s->fn;  // the callback may stop or destroy the timer
        fn();
    });
}

RepeatingTimer::RepeatingTimer(MainQueue& queue, double interval, std::function<void()> fn)
    : shared_(std::make_shared<Shared>(Shared{&queue, interval, std::move(fn), {}, true})) {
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
