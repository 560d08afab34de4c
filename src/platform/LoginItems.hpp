#pragma once

#include <stdexcept>
#include <string>

namespace quendrift::platform {

// The agent's own registration as an item that starts when the user logs in.
class LoginItems {
public:
    enum class Status {
        notRegistered,
        enabled,
        requiresApproval,  // registered, but switched off by the user in the session's settings
        notFound,          // the agent cannot be found to be registered
    };

    // Why registering or unregistering failed; what() is the description shown to the user.
    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    virtual ~LoginItems() = default;

    virtual Status status() const = 0;
    // Both throw Error.
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
    // Shows the user where login items are switched on and off.
    virtual void openSettings() = 0;

    // Whether this process was started at login by its registration.
    virtual bool launchedAtLogin() const = 0;
};

const char* toString(LoginItems::Status status);

}  // namespace quendrift::platform
