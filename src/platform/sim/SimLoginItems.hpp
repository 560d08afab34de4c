#pragma once

#include "platform/LoginItems.hpp"

#include <optional>
#include <string>

namespace quendrift::sim {

// The simulated login-item service: tests set the status (as the user's settings would leave it),
// make the next registration or unregistration fail with a message, and see how often the settings
// were opened. Registering makes the item enabled, unregistering makes it not registered.
class SimLoginItems final : public platform::LoginItems {
public:
    void setStatus(Status status) { status_ = status; }
    void failNext(std::string message) { failure_ = std::move(message); }
    void setLaunchedAtLogin(bool launched) { launchedAtLogin_ = launched; }

    int registrations() const { return registrations_; }
    int unregistrations() const { return unregistrations_; }
    int settingsOpened() const { return settingsOpened_; }

    Status status() const override { return status_; }
    void registerItem() override {
        ++registrations_;
        throwIfFailing();
        status_ = Status::enabled;
    }
    void unregisterItem() override {
        ++unregistrations_;
        throwIfFailing();
        status_ = Status::notRegistered;
    }
    void openSettings() override { ++settingsOpened_; }
    bool launchedAtLogin() const override { return launchedAtLogin_; }

private:
    void throwIfFailing() {
        if (!failure_) return;
        std::string message = std::move(*failure_);
        failure_.reset();
        throw Error(message);
    }

    Status status_ = Status::notRegistered;
    std::optional<std::string> failure_;
    bool launchedAtLogin_ = false;
    int registrations_ = 0;
    int unregistrations_ = 0;
    int settingsOpened_ = 0;
};

}  // namespace quendrift::sim
