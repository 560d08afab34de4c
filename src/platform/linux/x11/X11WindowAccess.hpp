#pragma once

#include "platform/WindowAccess.hpp"
#include "platform/linux/x11/X11WindowServer.hpp"
#include "platform/linux/x11/XcbConnection.hpp"

#include <memory>

namespace quendrift::platform::x11 {

// Other applications' windows on an X11 desktop through the window manager's EWMH properties. The
// application in front is the owner of the active window (_NET_ACTIVE_WINDOW), and that window is the
// only one of it that has the focus. A window is standard when its type is normal (or it has none)
// and it is no transient (WM_TRANSIENT_FOR: dialogs and sheets name the window they belong to); it
// is minimised when its state is _NET_WM_STATE_HIDDEN or its WM_STATE iconic. An application's windows
// are the manager's client list entries it owns. Bounds are the client window's own area, without the
// manager's frame, in global points; moves place that area, through X11WindowServer. A window may move
// unless the manager's _NET_WM_ALLOWED_ACTIONS leave out _NET_WM_ACTION_MOVE. Any X client may read
// and move others' windows, so the agent is always trusted. Any thread.
class X11WindowAccess final : public WindowAccess {
public:
    explicit X11WindowAccess(std::shared_ptr<XcbConnection> connection);

    bool trusted() const override { return true; }
    std::optional<std::int32_t> frontmostProcess() const override;
    std::optional<WindowID> focusedWindow(std::int32_t process) const override;
    std::optional<Description> describe(WindowID window) const override;
    std::optional<std::vector<WindowID>> windows(std::int32_t process) const override;
    std::optional<Rect> bounds(WindowID window) const override;
    bool canSetPosition(WindowID window) const override;
    bool setPosition(WindowID window, Point point) override;

private:
    std::optional<WindowID> activeWindow() const;
    std::shared_ptr<XcbConnection> x_;
    X11WindowServer server_;
    struct Atoms {
        xcb_atom_t active = 0, clientList = 0, netWmState = 0, hidden = 0, wmState = 0, type = 0, normal = 0,
                   allowed = 0, actionMove = 0;
    } atoms_;
};

}  // namespace quendrift::platform::x11
