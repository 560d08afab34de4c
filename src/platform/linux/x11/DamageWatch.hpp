#pragma once

// Tells the capture when the pixels of a drawable changed, from the X server's DAMAGE events, so that a
// still screen costs no picture at all and a change is captured as soon as it happens instead of at the
// next tick. Reads the events of its own connection (the capture stream's); one thread at a time.

#include "platform/Geometry.hpp"
#include "platform/linux/x11/XcbConnection.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace quendrift::platform::x11 {

class DamageWatch {
public:
    // Watches `drawable` (the root window for a display, the window itself for a window, whose
    // inferiors count too) and, with `cursor`, the pointer's image (XFixes); nullptr when the server has
    // no DAMAGE extension.
    static std::unique_ptr<DamageWatch> make(XcbConnection& x, std::uint32_t drawable, bool cursor);
    ~DamageWatch();
    DamageWatch(const DamageWatch&) = delete;
    DamageWatch& operator=(const DamageWatch&) = delete;

    // Whether the drawable changed since the last call (true the first time); a new period starts
    // before the caller reads the picture, so a change made while it reads is reported next time.
    bool takeChanged();
    // Whether a change waits, after reading what the connection holds, without starting a new period.
    bool pending();
    // The change taken last was not captured after all: report it again.
    void again() { changed_ = true; }
    // Only changes inside `area` (in the drawable's coordinates) count from now on; everywhere when
    // absent, which the server reports more cheaply (see the definition).
    void watchArea(std::optional<Rect> area);
    // The connection's file descriptor: readable when an event may have arrived.
    int fd() const;

private:
    DamageWatch(XcbConnection& x, std::uint32_t drawable, std::uint32_t damage, std::uint8_t firstEvent,
                std::optional<std::uint8_t> cursorEvent);
    void drain();

    XcbConnection& x_;
    const std::uint32_t drawable_;
    std::uint32_t damage_;
    bool boxes_ = true;  // reported as bounding boxes (an area counts), or once when non-empty
    std::uint8_t firstEvent_;
    std::optional<std::uint8_t> cursorEvent_;  // XFixes' cursor change, when watched
    std::optional<Rect> area_;
    bool changed_ = true;
};

}  // namespace quendrift::platform::x11
