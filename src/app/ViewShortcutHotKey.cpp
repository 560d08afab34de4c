/*
 * Holds the claim on a global shortcut as an owned registration object: switching on registers it,
 * switching off destroys it, and presses reach `pressed` through a handler that knows this object
 * weakly.
 */
#include "app/ViewShortcutHotKey.hpp"

#include "platform/Log.hpp"

namespace quendrift {

std::shared_ptr<ViewShortcutHotKey> ViewShortcutHotKey::make(std::shared_ptr<platform::HotKeys> hotKeys) {
    return std::shared_ptr<ViewShortcutHotKey>(new ViewShortcutHotKey(std::move(hotKeys)));
}

void ViewShortcutHotKey::set(bool active) {
    if (!active) {
        registration_.reset();
        return;
    }
    if (registration_) return;
    if (!handlerInstalled_) {
        std::weak_ptr<ViewShortcutHotKey> weak = shared_from_this();
        hotKeys_->installHandler([weak](std::uint32_t id) {
            auto self = weak.lock();
            if (!self || id != identifier) return;
            // Copied first, so that a callback that replaces `pressed` does not destroy itself
            // while it runs.
            auto pressed = self->pressed;
            pressed();
        });
        handlerInstalled_ = true;
    }
    auto result = hotKeys_->registerShortcut(shortcut, identifier);
    Log("view-shortcut").info("View shortcut claimed: status=", result.status);
    registration_ = std::move(result.registration);
}

}  // namespace quendrift
