#pragma once

#include "platform/Geometry.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace quendrift::platform {

// The agent's presence on the desktop: a status item with its menu, one window, and the application
// object that is activated and asked to terminate. The agent is an accessory: no dock icon, no
// application menu. Main queue.
class AppShell {
public:
    // How the status item looks.
    struct StatusLook {
        std::string symbol;                   // name of the icon
        std::string accessibilityDescription;
        bool redTint = false;
        std::string title;                    // text beside the icon
        bool operator==(const StatusLook&) const = default;
    };

    struct MenuItem {
        std::string title;                    // empty for a separator
        std::string keyEquivalent;
        bool separator = false;
        bool enabled = true;
        std::function<void()> action;

        static MenuItem separatorItem() { return MenuItem{"", "", true, false, nullptr}; }
    };

    struct WindowSpec {
        std::string title;
        Size contentSize;
        Size minimumSize;
    };

    virtual ~AppShell() = default;

    // Status item. The menu's items are enabled only as set (no automatic enabling).
    virtual void createStatusItem() = 0;
    virtual void setStatusLook(const StatusLook& look) = 0;
    virtual void setStatusMenu(std::vector<MenuItem> items) = 0;
    virtual void setMenuItemEnabled(std::size_t index, bool enabled) = 0;

    // The one window: made hidden; closing it only hides it.
    virtual void createWindow(const WindowSpec& spec) = 0;
    virtual void centerWindow() = 0;
    virtual void showWindow() = 0;  // make key and bring to the front
    virtual void hideWindow() = 0;
    virtual bool windowVisible() const = 0;

    // Brings the agent in front of other applications.
    virtual void activate() = 0;

    // Asks the application to end: the termination handler runs once, then the event loop stops.
    virtual void terminate() = 0;
    virtual void setTerminationHandler(std::function<void()> handler) = 0;
};

}  // namespace quendrift::platform
