#pragma once

#include "platform/Geometry.hpp"
#include "platform/WindowServer.hpp"

#include <cstdint>
#include <functional>
#include <optional>

namespace quendrift::windows {

// Whether one entry of the window list is the desktop's own chrome rather than an application's
// window, so that it does not count as occupying a display that must be blank before a share starts
// on it: a panel strip along the display's edge, the desktop background, and the small windows of the
// pointer's layer that overlap a display's edge. The layer numbers come from the window system.
struct WorkspaceDisplayOccupancy {
    using PointerLocation = std::function<std::optional<Point>()>;
    using DesktopOwned = std::function<bool()>;

    // `frame` and `display` in global points. `pointerLocation` is called at most once, only by the
    // pointer rule after its other conditions held; `desktopOwned` at most once, only after a
    // geometric rule matched. An empty `pointerLocation` never finds the pointer; an empty
    // `desktopOwned` owns nothing.
    static bool isWindowServerChrome(const Rect& frame, const Rect& display, std::int64_t layer,
                                     const platform::WindowServer::Layers& layers,
                                     const PointerLocation& pointerLocation = {},
                                     const DesktopOwned& desktopOwned = {});
};

}  // namespace quendrift::windows
