#pragma once

#include "platform/AppShell.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quendrift::platform {

// The shell of an agent that runs without a desktop (a server, a test): the status item, its menu and
// the window exist only as state, which tests read and drive as a user would (choose a menu item,
// close the window). Changes are logged at debug level.
class HeadlessAppShell final : public AppShell {
public:
    void createStatusItem() override;
    void setStatusLook(const StatusLook& look) override;
    void setStatusMenu(std::vector<MenuItem> items) override;
    void setMenuItemEnabled(std::size_t index, bool enabled) override;
    void createWindow(const WindowSpec& spec) override;
    void centerWindow() override {}
    void showWindow() override;
    void hideWindow() override;
    bool windowVisible() const override { return windowVisible_; }
    void activate() override { ++activations_; }
    void terminate() override;
    void setTerminationHandler(std::function<void()> handler) override { onTerminate_ = std::move(handler); }

    // What a user would see.
    bool hasStatusItem() const { return statusItem_; }
    const StatusLook& statusLook() const { return look_; }
    const std::vector<MenuItem>& menu() const { return menu_; }
    const std::optional<WindowSpec>& window() const { return window_; }
    int activations() const { return activations_; }
    bool terminated() const { return terminated_; }

    // What a user would do: choose the enabled menu item with this title (false when there is none),
    // close the window.
    bool choose(const std::string& title);
    void closeWindow() { hideWindow(); }

private:
    bool statusItem_ = false;
    StatusLook look_;
    std::vector<MenuItem> menu_;
    std::optional<WindowSpec> window_;
    bool windowVisible_ = false;
    int activations_ = 0;
    bool terminated_ = false;
    std::function<void()> onTerminate_;
};

}  // namespace quendrift::platform
