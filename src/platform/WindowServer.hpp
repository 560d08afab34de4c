#pragma once

#include "platform/Geometry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quendrift::platform {

// The windows on screen as the window system lists them, and moving another application's window.
// Every call may be made from any thread and reads the system afresh.
class WindowServer {
public:
    // One on-screen window.
    struct Window {
        std::uint32_t id = 0;
        std::int32_t owner = 0;  // the owning process; 0 when unknown
        Rect frame;              // global points: origin at the main display's top-left corner
        std::int64_t layer = 0;  // the system's layer number: 0 for application windows, higher above
        double alpha = 1;        // the window's opacity, 0 (invisible) to 1; 1 when the system says nothing
        bool operator==(const Window&) const = default;
    };

    // The layer numbers of the system's own kinds of windows.
    struct Layers {
        std::int64_t desktop = -1;  // the desktop background, below application windows
        std::int64_t dock = 0;      // docks and panels: application windows lie below this
        std::int64_t menuBar = 0;   // the strip of menus along a display's edge
        std::int64_t cursor = 0;    // the layer of windows that draw or follow the pointer
    };

    virtual ~WindowServer() = default;

    virtual Layers layers() const = 0;
    // The on-screen windows, front to back; nullopt when the list cannot be read.
    virtual std::optional<std::vector<Window>> onScreenWindows() const = 0;
    // Whether a window belongs to the desktop itself rather than to an application (the window
    // manager's own windows, panels, the desktop); false when unknown.
    virtual bool isDesktopOwned(std::uint32_t window) const = 0;
    // Where the pointer is, in global points; nullopt when it cannot be read.
    virtual std::optional<Point> pointerLocation() const = 0;

    // Whether the agent may move other applications' windows.
    virtual bool mayMoveWindows() const = 0;
    // The window's frame now, as listed; nullopt when it is gone or off screen.
    virtual std::optional<Rect> frameOf(std::uint32_t window) const = 0;
    // Asks for the window to take `frame`'s origin (and its size too when `resize`). The system may
    // carry it out a moment later; the result is not reported.
    virtual void moveWindow(std::uint32_t window, const Rect& frame, bool resize) = 0;
};

}  // namespace quendrift::platform
