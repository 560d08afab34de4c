#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace quendrift::platform {

// System-wide keyboard shortcuts that reach the agent whatever application is in front.
class HotKeys {
public:
    struct Shortcut {
        char key = 0;  // a lower-case letter
        bool command = false, option = false, control = false, shift = false;
    };

    // One registered shortcut; destroying it unregisters it.
    class Registration {
    public:
        virtual ~Registration() = default;
    };

    struct Result {
        int status = 0;  // 0 on success; otherwise the system's error code
        std::unique_ptr<Registration> registration;  // present exactly on success
    };

    virtual ~HotKeys() = default;

    // Installs the one handler of every press; it runs on the main queue with the id the shortcut was
    // registered under. Installing again replaces the handler.
    virtual void installHandler(std::function<void(std::uint32_t id)> pressed) = 0;

    // Claims `shortcut` for the agent under `id`. Main queue.
    virtual Result registerShortcut(const Shortcut& shortcut, std::uint32_t id) = 0;
};

}  // namespace quendrift::platform
