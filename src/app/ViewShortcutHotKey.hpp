#pragma once

#include "platform/HotKeys.hpp"

#include <functional>
#include <memory>

namespace quendrift {

// The global view shortcut, Control-Option-Command-R. It is claimed only while the connected viewer
// takes the view shortcut; each press runs `pressed`.
class ViewShortcutHotKey : public std::enable_shared_from_this<ViewShortcutHotKey> {
public:
    static constexpr std::uint32_t identifier = 1;
    static constexpr platform::HotKeys::Shortcut shortcut{'r', true, true, true, false};

    static std::shared_ptr<ViewShortcutHotKey> make(std::shared_ptr<platform::HotKeys> hotKeys);

    // Claims (true) or gives back (false) the shortcut. Claiming twice claims once; a failed claim is
    // only logged and is tried again at the next activation. The press handler is installed once.
    void set(bool active);
    bool isRegistered() const { return registration_ != nullptr; }

    std::function<void()> pressed = [] {};

private:
    explicit ViewShortcutHotKey(std::shared_ptr<platform::HotKeys> hotKeys) : hotKeys_(std::move(hotKeys)) {}

    std::shared_ptr<platform::HotKeys> hotKeys_;
    std::unique_ptr<platform::HotKeys::Registration> registration_;
    bool handlerInstalled_ = false;
};

}  // namespace quendrift
