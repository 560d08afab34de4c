#include "platform/HeadlessAppShell.hpp"

#include "platform/Log.hpp"

namespace quendrift::platform {

namespace {
const Log log("shell");
}

void HeadlessAppShell::createStatusItem() { statusItem_ = true; }

void HeadlessAppShell::setStatusLook(const StatusLook& look) {
    look_ = look;
    log.debug("Status item: ", look.accessibilityDescription, look.title.empty() ? "" : " —", look.title);
}

void HeadlessAppShell::setStatusMenu(std::vector<MenuItem> items) { menu_ = std::move(items); }

void HeadlessAppShell::setMenuItemEnabled(std::size_t index, bool enabled) {
    if (index < menu_.size()) menu_[index].enabled = enabled;
}

void HeadlessAppShell::createWindow(const WindowSpec& spec) { window_ = spec; }

void HeadlessAppShell::showWindow() {
    if (!window_) return;
    windowVisible_ = true;
    log.debug("Window shown");
}

void HeadlessAppShell::hideWindow() {
    if (!windowVisible_) return;
    windowVisible_ = false;
    log.debug("Window hidden");
}

void HeadlessAppShell::terminate() {
    if (terminated_) return;
    terminated_ = true;
    if (auto handler = std::move(onTerminate_)) handler();
}

bool HeadlessAppShell::choose(const std::string& title) {
    for (const auto& item : menu_) {
        if (item.separator || item.title != title) continue;
        if (!item.enabled || !item.action) return false;
        auto action = item.action;  // the action may replace the menu
        action();
        return true;
    }
    return false;
}

}  // namespace quendrift::platform
