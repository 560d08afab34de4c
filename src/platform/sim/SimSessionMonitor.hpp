#pragma once

#include "platform/MainQueue.hpp"
#include "platform/Observers.hpp"
#include "platform/SessionMonitor.hpp"

#include <memory>
#include <optional>
#include <string>

namespace quendrift::sim {

// The simulated user session: on the console, logged in and unlocked until a test locks the screen,
// puts the computer or its screens to sleep, switches to another user or makes the session description
// unreadable. Each scripted change updates the description first and then delivers its event on the
// main queue, as the system does.
class SimSessionMonitor final : public platform::SessionMonitor {
public:
    explicit SimSessionMonitor(MainQueue& queue);
    // Standing in for a system session that cannot be read, for the reason given.
    SimSessionMonitor(MainQueue& queue, std::string standsInBecause);

    std::optional<ConsoleSession> consoleSession() const override { return session_; }
    Subscription observe(std::function<void(Event)> handler) override;
    std::optional<std::string> standsInBecause() const override { return standsInBecause_; }

    void lockScreen();
    void unlockScreen();
    void sleep() { post(Event::willSleep); }
    void wake() { post(Event::didWake); }
    void screensSleep() { post(Event::screensDidSleep); }
    void screensWake() { post(Event::screensDidWake); }
    // Another user's session takes the console, and gives it back.
    void switchAway();
    void switchBack();

    // The description as the system would give it (nullopt: none at all); delivers nothing.
    void setConsoleSession(std::optional<ConsoleSession> session) { session_ = session; }
    // Delivers one event without changing the description.
    void post(Event event);

private:
    MainQueue& queue_;
    std::optional<std::string> standsInBecause_;
    std::optional<ConsoleSession> session_ = ConsoleSession{true, true, false};
    // Shared with the posted deliveries, which must not outlive the monitor's observers.
    std::shared_ptr<Observers<Event>> observers_ =
        std::make_shared<Observers<Event>>();
};

}  // namespace quendrift::sim
