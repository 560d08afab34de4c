#pragma once

#include "platform/PointerInput.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quendrift::sim {

// The simulated desktop's pointer: tests place the pointer and windows, take trust away or make events
// fail, and read back every event that was posted. Posting moves the simulated pointer as the real
// desktop would (a press or release happens at the pointer after moving it there; a scroll does not move
// it). Main queue.
class SimPointerInput final : public platform::PointerInput {
public:
    // One posted event, in a form a table of expectations can spell.
    struct Event {
        enum class Kind { move, press, release, scroll, focus };
        Kind kind = Kind::move;
        std::optional<Button> button{};  // press, release; the held button of a drag
        Point at{};
        int clickCount = 0;
        int dx = 0, dy = 0;              // scroll
        bool positioned = false;         // scroll: at a point rather than at the pointer
        std::uint32_t window = 0;        // focus
        bool operator==(const Event&) const = default;
    };

    bool isTrusted = true;
    std::optional<Point> pointer = Point{0, 0};
    std::vector<Window> onScreen;           // front to back, transparent ones included
    bool listReadable = true;
    std::int32_t ownPID = 1;
    int failingEvents = 0;                  // the next this many events cannot be made
    bool focusWorks = true;
    std::vector<Event> events;

    bool trusted() const override { return isTrusted; }
    std::optional<Point> pointerLocation() const override {
        if (!isTrusted) return std::nullopt;
        return pointer;
    }
    std::optional<std::vector<Window>> windows(bool includingTransparent) const override {
        if (!listReadable) return std::nullopt;
        std::vector<Window> list;
        for (const auto& w : onScreen)
            if (!w.bounds.isEmpty() && (includingTransparent || w.alpha > 0.05)) list.push_back(w);
        return list;
    }
    std::optional<Window> windowAt(Point p) const override {
        for (const auto& w : onScreen)
            if (w.alpha > 0.05 && contains(w.bounds, p)) return w;
        return std::nullopt;
    }
    std::int32_t ownProcessID() const override { return ownPID; }

    bool move(Point to, std::optional<Button> held) override {
        if (failing()) return false;
        pointer = to;
        events.push_back({.kind = Event::Kind::move, .button = held, .at = to});
        return true;
    }
    bool press(Button button, Point at, int clickCount) override {
        if (failing()) return false;
        pointer = at;
        events.push_back({.kind = Event::Kind::press, .button = button, .at = at, .clickCount = clickCount});
        return true;
    }
    bool release(Button button, Point at, int clickCount) override {
        if (failing()) return false;
        pointer = at;
        events.push_back({.kind = Event::Kind::release, .button = button, .at = at, .clickCount = clickCount});
        return true;
    }
    bool scroll(std::optional<Point> at, int dx, int dy) override {
        if (failing()) return false;
        events.push_back({.kind = Event::Kind::scroll, .at = at.value_or(pointer.value_or(Point{})),
                          .dx = dx, .dy = dy, .positioned = at.has_value()});
        return true;
    }
    bool focus(std::uint32_t window) override {
        if (!focusWorks) return false;
        events.push_back({.kind = Event::Kind::focus, .window = window});
        return true;
    }

    static bool contains(const Rect& r, Point p) {
        return p.x >= r.minX() && p.x < r.maxX() && p.y >= r.minY() && p.y < r.maxY();
    }

private:
    bool failing() {
        if (failingEvents <= 0) return false;
        --failingEvents;
        return true;
    }
};

}  // namespace quendrift::sim
