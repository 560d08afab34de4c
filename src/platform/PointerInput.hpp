#pragma once

#include "platform/Geometry.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace quendrift::platform {

// Posting pointer events to the desktop as if a person made them, and the readings the checks before
// each event need: where the pointer is, which windows are on screen and which one a point hits.
// Every point and rectangle is in global points (origin at the main display's top-left corner, y
// downwards). Main queue.
class PointerInput {
public:
    enum class Button { left, right };

    // One on-screen window, front to back in a list.
    struct Window {
        std::uint32_t id = 0;
        std::int32_t pid = 0;  // the owning process; 0 when unknown
        Rect bounds;
        int layer = 0;       // 0 for ordinary application windows; higher floats above them; never negative
        double alpha = 1;    // 0…1
        bool operator==(const Window&) const = default;
    };

    virtual ~PointerInput() = default;

    // Whether the desktop takes synthesised events at all. Without it the pointer cannot be read either.
    virtual bool trusted() const = 0;
    // Where the pointer is; nullopt when it cannot be read.
    virtual std::optional<Point> pointerLocation() const = 0;
    // The visible windows front to back: mapped, not minimised, with a non-empty area and, unless
    // `includingTransparent`, an alpha above 0.05. nullopt when the list cannot be read.
    virtual std::optional<std::vector<Window>> windows(bool includingTransparent) const = 0;
    // The window a pointer event at `point` reaches: the topmost visible window containing it, whatever
    // its layer; nullopt when none or when it cannot be told.
    virtual std::optional<Window> windowAt(Point point) const = 0;
    // The process this agent runs as: its own windows never take a viewer's press.
    virtual std::int32_t ownProcessID() const = 0;

    // Each posts one event and answers false when it could not be made. `held` is the button that is
    // down while the pointer moves (a drag); `clickCount` the press's place in a multiple click (1, 2).
    virtual bool move(Point to, std::optional<Button> held) = 0;
    virtual bool press(Button button, Point at, int clickCount) = 0;
    virtual bool release(Button button, Point at, int clickCount) = 0;
    // A scroll by pixels (dy > 0 towards the top of the content, dx > 0 towards its left edge, as the
    // viewer sends them) at `at` (the pointer stays where it is), or at the pointer when absent.
    virtual bool scroll(std::optional<Point> at, int dx, int dy) = 0;
    // Raises a window and gives it the input focus; false when it cannot be done.
    virtual bool focus(std::uint32_t window) = 0;
};

}  // namespace quendrift::platform
