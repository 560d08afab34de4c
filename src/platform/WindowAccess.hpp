#pragma once

#include "platform/Geometry.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace quendrift::platform {

// Other applications' windows one at a time, as the window memory reads and moves them: which
// application is in front and which of its windows has the focus, what kind of window that is, where
// it is, and moving it (its position only). Every call reads the system afresh, may be made from any
// thread and answers nothing (or false) when it cannot; nothing is thrown.
class WindowAccess {
public:
    using WindowID = std::uint32_t;  // the same number as the window list's (WindowServer::Window::id)

    struct Description {
        // An application's own main window: not a dialog, panel, sheet or other window kept for
        // another one, and not one of the desktop's.
        bool standard = false;
        bool minimised = false;
        bool operator==(const Description&) const = default;
    };

    virtual ~WindowAccess() = default;

    // Whether the agent may read and move other applications' windows at all.
    virtual bool trusted() const = 0;
    // The process of the application in front (whose window is active); nothing when none is.
    virtual std::optional<std::int32_t> frontmostProcess() const = 0;
    // The window of `process` that has the focus; nothing when none of its windows has it.
    virtual std::optional<WindowID> focusedWindow(std::int32_t process) const = 0;
    // Nothing when the window is gone.
    virtual std::optional<Description> describe(WindowID window) const = 0;
    // The windows of `process` that the system manages for it (shown or minimised); nothing when the
    // list cannot be read.
    virtual std::optional<std::vector<WindowID>> windows(std::int32_t process) const = 0;
    // The window's own area (without a frame the system drew around it) in global points; nothing
    // when it is gone.
    virtual std::optional<Rect> bounds(WindowID window) const = 0;
    // Whether the window may be moved now.
    virtual bool canSetPosition(WindowID window) const = 0;
    // Asks for the window's top-left corner to go to `point` (global points); its size stays. True
    // when the request was made; the system may carry it out a moment later.
    virtual bool setPosition(WindowID window, Point point) = 0;
};

}  // namespace quendrift::platform
