#pragma once

#include "platform/PointerInput.hpp"
#include "platform/linux/x11/XcbConnection.hpp"

#include <memory>
#include <mutex>

namespace quendrift::platform::x11 {

// The viewer's pointer on an X server: events posted through the XTEST extension, as if the server's
// own pointer device made them, so that they reach whichever client the server would give them to.
// The window list and hit test come from the server's stacking order (X11WindowList); coordinates are
// translated between root pixels and global points by the main display's origin.
//
// X has wheel clicks, not pixels: the viewer's pixel amounts are added up per axis and one wheel click
// is posted for every `pixelsPerWheelClick` of them, the remainder carried to the next scroll, so that a
// slow scroll made of small amounts still moves the content.
class X11PointerInput final : public PointerInput {
public:
    static constexpr int pixelsPerWheelClick = 48;

    // `ownProcessID`: the process whose windows a viewer may never press on (the agent's own).
    X11PointerInput(std::shared_ptr<XcbConnection> connection, std::int32_t ownProcessID);

    // Trusted means the server has the XTEST extension.
    bool trusted() const override;
    std::optional<Point> pointerLocation() const override;
    std::optional<std::vector<Window>> windows(bool includingTransparent) const override;
    std::optional<Window> windowAt(Point point) const override;
    std::int32_t ownProcessID() const override { return ownProcessID_; }

    bool move(Point to, std::optional<Button> held) override;
    bool press(Button button, Point at, int clickCount) override;
    bool release(Button button, Point at, int clickCount) override;
    bool scroll(std::optional<Point> at, int dx, int dy) override;
    // With a window manager, asks it to activate the window (_NET_ACTIVE_WINDOW, which raises and
    // focuses it); without one, raises the window itself and gives it the input focus.
    bool focus(std::uint32_t window) override;

    // The buttons the server holds down now (1 left, 2 middle, 3 right, 4–5 the wheel), read from the
    // pointer's state; nullopt when it cannot be read.
    std::optional<std::vector<int>> buttonsDown() const;

private:
    Point rootOrigin() const;
    bool fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) const;
    bool warp(Point global) const;

    std::shared_ptr<XcbConnection> x_;
    std::int32_t ownProcessID_;
    mutable std::mutex scrollMutex_;
    double pendingX_ = 0, pendingY_ = 0;  // pixels not yet posted as wheel clicks
};

}  // namespace quendrift::platform::x11
