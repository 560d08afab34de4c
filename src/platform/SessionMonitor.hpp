#pragma once

#include "platform/Subscription.hpp"

#include <functional>
#include <optional>
#include <string>

namespace quendrift::platform {

// The user's login session as the system sees it: whether it owns the console, whether login has
// finished, whether the screen is locked; and the moments at which that changes or the computer and
// its screens go to sleep and wake.
class SessionMonitor {
public:
    // The console session's description. A value the system left out, or gave as something other than
    // a Boolean, is absent.
    struct ConsoleSession {
        std::optional<bool> onConsole;
        std::optional<bool> loginDone;
        std::optional<bool> screenIsLocked;
        bool operator==(const ConsoleSession&) const = default;
    };

    enum class Event {
        sessionDidResignActive,  // another user's session took the console
        sessionDidBecomeActive,
        willSleep,  // the computer goes to sleep
        didWake,
        screensDidSleep,
        screensDidWake,
        screenIsLocked,
        screenIsUnlocked,
    };

    virtual ~SessionMonitor() = default;

    // The current console session; nullopt when the system gives no description. Main queue.
    virtual std::optional<ConsoleSession> consoleSession() const = 0;

    // Calls `handler` on the main queue for each event, as long as the returned subscription lives.
    virtual Subscription observe(std::function<void(Event)> handler) = 0;

    // Why the system's own session state is unknown, when this monitor only stands in for it (no system
    // bus, no login manager, no session of this user); nullopt when it reports the system's.
    virtual std::optional<std::string> standsInBecause() const { return std::nullopt; }
};

}  // namespace quendrift::platform
