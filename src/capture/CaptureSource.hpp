#pragma once

#include "platform/CaptureKit.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace quendrift {

// What is shared: one whole display or one application window, as the shareable-content listing gave
// it. `id()` names it, by which the rest of the agent selects it; a window is the same source only while
// the same process, started at the same moment, owns that number (`sameAs`), since X hands a freed window
// number to the next client that connects.
class CaptureSource {
public:
    using Display = platform::CaptureKit::Display;
    using Window = platform::CaptureKit::Window;

    explicit CaptureSource(Display display) : value_(std::move(display)) {}
    // `ownerLaunch`: when the window's owning process started, as the listing read it.
    explicit CaptureSource(Window window, std::optional<double> ownerLaunch = std::nullopt)
        : value_(std::move(window)), ownerLaunch_(ownerLaunch) {}
    // Out of line: copies inlined everywhere make GCC see the variant's unused alternative as uninitialized.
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

    // The window owner's process id; none for a display or a window without owner.
    std::optional<std::int32_t> ownerProcessID() const;
    // When the window's owner started, in seconds since 2001-01-01 00:00:00 UTC, as listed; none for a
    // display or when it could not be read.
    std::optional<double> ownerLaunch() const { return ownerLaunch_; }

    // The same display number, or the same window number with the same owner started at the same moment.
    // A display's further identity (its UUID and mapping) is its snapshot's to prove.
    bool sameAs(const CaptureSource& other) const;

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
    std::optional<double> ownerLaunch_;
};

}  // namespace quendrift
