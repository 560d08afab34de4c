#pragma once

#include "platform/WindowServer.hpp"
#include "platform/linux/x11/XcbConnection.hpp"

#include <memory>

namespace quendrift::platform::x11 {

// The windows of an X11 desktop as the window list (X11WindowList) reads them, in global points: the
// client windows that can be seen (mapped and not minimised), with their EWMH kind as a layer (the
// desktop below application windows; docks; override-redirect windows in the top layer, which plays
// the pointer's). Desktop-owned are docks, desktop windows and windows that the window manager's own
// client made. Moves go through the window manager (_NET_MOVERESIZE_WINDOW, placing the client area
// itself) where one runs, else as a plain configure request.
class X11WindowServer final : public WindowServer {
public:
    explicit X11WindowServer(std::shared_ptr<XcbConnection> connection);

    Layers layers() const override;
    std::optional<std::vector<Window>> onScreenWindows() const override;
    bool isDesktopOwned(std::uint32_t window) const override;
    std::optional<Point> pointerLocation() const override;
    // Any X client may ask for other clients' windows to move.
    bool mayMoveWindows() const override { return true; }
    std::optional<Rect> frameOf(std::uint32_t window) const override;
    void moveWindow(std::uint32_t window, const Rect& frame, bool resize) override;

private:
    Point rootOrigin() const;
    std::shared_ptr<XcbConnection> x_;
};

}  // namespace quendrift::platform::x11
