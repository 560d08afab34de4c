/*
 * Changes the stored session description at once and delivers the matching event later through the
 * main queue. Two changes made before the queue runs therefore both arrive, but a handler reading
 * the description on the first event already finds it as the second left it.
 */
#include "platform/sim/SimSessionMonitor.hpp"

namespace quendrift::sim {

SimSessionMonitor::SimSessionMonitor(MainQueue& queue) : queue_(queue) {}

SimSessionMonitor::SimSessionMonitor(MainQueue& queue, std::string standsInBecause)
    : queue_(queue), standsInBecause_(std::move(standsInBecause)) {}

Subscription SimSessionMonitor::observe(std::function<void(Event)> handler) {
    return observers_->add(std::move(handler));
}

void SimSessionMonitor::post(Event event) {
    // A delivery that runs after the observers are destroyed finds the weak pointer expired and
    // does nothing.
    std::weak_ptr<Observers<Event>> weak = observers_;
    queue_.post([weak, event] {
        if (auto observers = weak.lock()) observers->call(event);
    });
}

void SimSessionMonitor::lockScreen() {
    if (session_) session_->screenIsLocked = true;
    post(Event::screenIsLocked);
}

void SimSessionMonitor::unlockScreen() {
    if (session_) session_->screenIsLocked = false;
    post(Event::screenIsUnlocked);
}

void SimSessionMonitor::switchAway() {
    if (session_) session_->onConsole = false;
    post(Event::sessionDidResignActive);
}

void SimSessionMonitor::switchBack() {
    if (session_) session_->onConsole = true;
    post(Event::sessionDidBecomeActive);
}

}  // namespace quendrift::sim
