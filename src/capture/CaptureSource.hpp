#pragma once

#include "platform/CaptureKit.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace quendrift {

// What is shared: one whole display or one application window, as the shareable-content listing gave
// it. Its identity is `id()`, by which the rest of the agent selects and compares sources.
class CaptureSource {
public:
    using Display = platform::CaptureKit::Display;
    using Window = platform::CaptureKit::Window;

    explicit CaptureSource(Display display) : value_(std::move(display)) {}
    explicit CaptureSource(Window window) : value_(std::move(window)) {}
    // Out of line: inlined into every caller, the variant's destructor makes GCC 12 warn of a
    // maybe-uninitialized optional in the alternative that is not held.
    CaptureSource(const CaptureSource&);
    CaptureSource(CaptureSource&&) noexcept;
    CaptureSource& operator=(const CaptureSource&);
    CaptureSource& operator=(CaptureSource&&) noexcept;
    ~CaptureSource();

    const Display* display() const { return std::get_if<Display>(&value_); }
    const Window* window() const { return std::get_if<Window>(&value_); }

    // "display-" or "window-" followed by the display's or window's number in decimal.
    std::string id() const;

    // The display's number; none for a window.
    std::optional<std::uint32_t> displayID() const;

    // The localized name of the screen showing a display, when there is one (the display system's).
    using ScreenNames = std::function<std::optional<std::string>(std::uint32_t displayID)>;

    // The name shown to people: "<screen name> · <width> × <height>" for a display (points), and
    // "<application> · <title>" for a window, with Korean stand-ins for missing parts.
    std::string label(const ScreenNames& screenNames) const;

    // A filter for the whole window, or for the whole display without exclusions. Its content rectangle
    // and point-to-pixel scale give the source's size.
    platform::CaptureKit::ContentFilter filter() const;

private:
    std::variant<Display, Window> value_;
};

}  // namespace quendrift
