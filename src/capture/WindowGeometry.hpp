#pragma once

// Where a shared window's content lies in each captured frame and where the window stands on screen,
// versioned, so that a viewer's tap in a frame it has seen is mapped back to the screen only while that
// frame's geometry is still the current one.

#include "platform/CaptureKit.hpp"
#include "platform/Geometry.hpp"
#include "platform/PixelBuffer.hpp"

#include <cstdint>
#include <optional>

namespace quendrift {

struct WindowVideoGeometry {
    // The window's content in the frame, as fractions (0 to 1) of the frame's pixel width and height;
    // a window that fills the frame is (0, 0, 1, 1).
    Rect content;
    // The window on screen, in points of the global display space.
    Rect window;

    // The geometry of one captured frame, from its frame information and its picture; nothing when any
    // value is missing, malformed, not finite, out of range or off the picture.
    static std::optional<WindowVideoGeometry> read(const platform::CaptureKit::FrameInfo& info,
                                                   const platform::PixelBuffer& image);

    // Same content rectangle and same window size; where the window stands does not matter.
    bool hasSameVideoLayout(const WindowVideoGeometry& other) const;

    // Both rectangles cover the same areas.
    friend bool operator==(const WindowVideoGeometry& a, const WindowVideoGeometry& b) {
        return a.content.isSameArea(b.content) && a.window.isSameArea(b.window);
    }
};

struct WindowGeometrySnapshot {
    // Rises with every new snapshot: the first geometry, the first after a loss, and every change, a
    // pure move of the window included.
    std::uint64_t revision = 0;
    // Rises only when the video layout changes (content rectangle or window size) or a known geometry
    // is lost.
    std::uint64_t layoutRevision = 0;
    WindowVideoGeometry geometry;

    friend bool operator==(const WindowGeometrySnapshot&, const WindowGeometrySnapshot&) = default;
};

// The geometry versions of one window capture. No lock of its own: the capture guards it.
struct WindowGeometryTracker {
    std::optional<WindowGeometrySnapshot> snapshot;
    // How often the layout changed or the geometry was lost. Never reset: each reader keeps the count
    // it saw last and asks whether it moved since (see ScreenCapture::WindowGeometryReader).
    std::uint64_t changes = 0;
    std::uint64_t revision = 0;
    std::uint64_t layoutRevision = 0;
    bool closed = false;  // the capture stopped tracking

    // The geometry read from the newest frame, or nothing; returns that frame's snapshot, or nothing.
    std::optional<WindowGeometrySnapshot> observe(const std::optional<WindowVideoGeometry>& geometry);
};

}  // namespace quendrift
