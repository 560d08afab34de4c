/*
 * Converts a captured frame's window rectangles into fractions of the picture and numbers each
 * change of them. The result of read, empty or not, is what observe expects, in frame order, since
 * it compares each geometry with the snapshot kept from the one before.
 */
#include "capture/WindowGeometry.hpp"

#include <cmath>

namespace quendrift {

namespace {

// A rectangle with area whose edges are all finite.
bool usable(const std::optional<Rect>& r) {
    if (!r || r->isNull() || !r->isFinite()) return false;
    const Rect s = r->standardized();
    return s.width() > 0 && s.height() > 0;
}

}  // namespace

std::optional<WindowVideoGeometry> WindowVideoGeometry::read(const platform::CaptureKit::FrameInfo& info,
                                                             const platform::PixelBuffer& image) {
    if (!usable(info.contentRect) || !usable(info.screenRect)) return std::nullopt;
    // Written as a negated range so that a NaN scale, which fails both comparisons, is refused
    // too.
    if (!info.scaleFactor || !(*info.scaleFactor >= 1 && *info.scaleFactor <= 4)) return std::nullopt;
    const double scale = *info.scaleFactor;
    // Scaling brings the content into the picture's pixels: 800 by 600 at scale 2 is 1600 by 1200,
    // which fills a picture of that size as (0, 0, 1, 1).
    const Rect pixels = info.contentRect->standardized().scaled(scale, scale);
    const double frameWidth = image.width(), frameHeight = image.height();
    const Rect bounds{{0, 0}, {frameWidth, frameHeight}};
    // Rounding in the capture may push the content up to one pixel past the picture.
    if (!bounds.insetBy(-1, -1).contains(pixels)) return std::nullopt;
    // Clipping after the one-pixel tolerance keeps the fractions within 0 to 1. Content lying
    // wholly in that margin leaves nothing and is refused below.
    const Rect clipped = pixels.intersection(bounds);
    if (clipped.isEmpty()) return std::nullopt;
    return WindowVideoGeometry{{{clipped.minX() / frameWidth, clipped.minY() / frameHeight},
                                {clipped.width() / frameWidth, clipped.height() / frameHeight}},
                               *info.screenRect};
}

bool WindowVideoGeometry::hasSameVideoLayout(const WindowVideoGeometry& other) const {
    return content.isSameArea(other.content) && window.standardized().size == other.window.standardized().size;
}

std::optional<WindowGeometrySnapshot> WindowGeometryTracker::observe(const std::optional<WindowVideoGeometry>& geometry) {
    if (closed) return std::nullopt;
    if (!geometry) {
        ++changes;
        // Only the first loss after a snapshot raises layoutRevision, while changes rises with
        // every frame that has no geometry.
        if (snapshot) ++layoutRevision;
        snapshot.reset();
        return std::nullopt;
    }
    // An unchanged geometry keeps its revision, so frames recorded earlier with this snapshot
    // still match it.
    if (snapshot && snapshot->geometry == *geometry) return snapshot;
    if (snapshot && !snapshot->geometry.hasSameVideoLayout(*geometry)) {
        ++changes;
        ++layoutRevision;
    }
    // A first geometry gets revision 1 and layout 0, a move then 2 and 0, a resize 3 and 1.
    ++revision;
    snapshot = WindowGeometrySnapshot{revision, layoutRevision, *geometry};
    return snapshot;
}

}  // namespace quendrift
