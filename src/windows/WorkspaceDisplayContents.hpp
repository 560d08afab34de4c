#pragma once

#include "platform/Geometry.hpp"
#include "platform/WindowServer.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quendrift::windows {

// Whether a display is blank: the ordinary windows that lie on its rectangle, as the window system lists
// them. The desktop's own chrome (WorkspaceDisplayOccupancy) and invisible windows do not count; a
// window whose place cannot be read does, so unreadable data never hides a window.
struct WorkspaceDisplayContents {
    using Window = platform::WindowServer::Window;

    // Whether `window` does not count as lying on `display`. `shared` is a second rectangle whose
    // windows are left out (the physical display that the new display mirrors). The pointer location and
    // the desktop-ownership of the window are asked of `server` only when the chrome test needs them.
    static bool isOff(const Window& window, const Rect& display, const std::optional<Rect>& shared,
                      const platform::WindowServer& server);

    // The windows counted on `display`, in the list's order (front to back); nullopt when the rectangle
    // is empty or the list cannot be read. Empty: the display is blank.
    static std::optional<std::vector<Window>> windowsOn(const platform::WindowServer& server, const Rect& display,
                                                        const std::optional<Rect>& shared);

    // "layer 0 pid 123 (x, y, w, h)" for the log.
    static std::string describe(const Window& window);
    // The descriptions joined with "; ".
    static std::string describe(const std::vector<Window>& windows);
};

}  // namespace quendrift::windows
