#pragma once

#include "platform/MainQueue.hpp"
#include "platform/Observers.hpp"
#include "platform/SessionMonitor.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace quendrift::platform {

// Why the login manager cannot be watched (no system bus, no login manager, no session of ours).
class LogindUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The user's session as the login manager on the system bus sees it: whether it is the active one on
// its seat, whether its screen is locked, and the computer going to sleep and waking. The bus runs on
// a thread of its own; every change reaches the main queue, description first, then its event.
// The login manager says nothing about screens sleeping, so those events never come.
class LogindSessionMonitor final : public SessionMonitor {
public:
    // Connects to the system bus, or to `busAddress` when given, finds the session of this process (or
    // `sessionId`, the session the environment names, when the process sits outside any session) and
    // reads its state. Throws LogindUnavailable with the reason when any of that fails.
    static std::unique_ptr<LogindSessionMonitor> open(MainQueue& queue,
                                                      const std::optional<std::string>& busAddress = std::nullopt,
                                                      const std::optional<std::string>& sessionId = std::nullopt);
    ~LogindSessionMonitor() override;
    LogindSessionMonitor(const LogindSessionMonitor&) = delete;
    LogindSessionMonitor& operator=(const LogindSessionMonitor&) = delete;

    std::optional<ConsoleSession> consoleSession() const override;
    Subscription observe(std::function<void(Event)> handler) override;

    // The session's object path on the bus.
    const std::string& sessionPath() const;

    struct Bus;  // the connection and its subscriptions; lives on the bus thread once started

private:
    struct Shared {
        ConsoleSession session;
        Observers<Event> observers;
    };
    LogindSessionMonitor(MainQueue& queue, std::unique_ptr<Bus> bus);

    MainQueue& queue_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::unique_ptr<Bus> bus_;
    std::thread thread_;
};

}  // namespace quendrift::platform
