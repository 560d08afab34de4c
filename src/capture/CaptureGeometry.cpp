/*
 * Fits a source's pixel size into a profile's bounds with one scale factor for both sides, then
 * cuts each side to an even capture dimension. The source's own size is rounded instead, and is
 * left absent as a whole when one of its four numbers is unusable.
 */
#include "capture/CaptureGeometry.hpp"

#include "capture/limits.hpp"

#include <algorithm>
#include <cmath>

namespace quendrift {

namespace {

int captureDimension(double scaled) {
    const double truncated = std::trunc(scaled);
    // The negated comparison also catches NaN, which a plain less-than test would let through.
    if (!(truncated >= capture::limits::minimumCaptureDimension)) return capture::limits::minimumCaptureDimension;
    auto n = std::int64_t(std::min(truncated, 1e9));
    return int(n - n % 2);
}

// Rounded half away from zero; nothing when not finite, beyond 64 bits or below 1.
std::optional<std::int64_t> wholeSize(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    const double rounded = std::round(value);
    if (rounded < 1 || rounded >= 9.223372036854775807e18) return std::nullopt;
    return std::int64_t(rounded);
}

}  // namespace

std::map<std::string, std::int64_t> CaptureGeometry::SourceSize::fields() const {
    return {{"logicalWidth", logicalWidth},
            {"logicalHeight", logicalHeight},
            {"pixelWidth", pixelWidth},
            {"pixelHeight", pixelHeight}};
}

CaptureGeometry::CaptureGeometry(Size points, double pixelScale, const VideoProfile& profile) {
    const double pixelWidth = points.width * pixelScale;
    const double pixelHeight = points.height * pixelScale;
    const double w = std::isfinite(pixelWidth) ? std::max(pixelWidth, 1.0) : 1.0;
    const double h = std::isfinite(pixelHeight) ? std::max(pixelHeight, 1.0) : 1.0;
    const double longSide = std::max(w, h);
    const double shortSide = std::min(w, h);
    // One factor for both sides keeps the shape. A 1080 by 2400 source under bounds of 1920 and
    // 1080 gets min(1, 0.8, 1) = 0.8 and becomes 864 by 1920.
    const double scale = std::min({1.0, profile.maxWidth / longSide, profile.maxHeight / shortSide});
    width = captureDimension(w * scale);
    height = captureDimension(h * scale);

    auto lw = wholeSize(points.width), lh = wholeSize(points.height);
    auto pw = wholeSize(pixelWidth), ph = wholeSize(pixelHeight);
    if (lw && lh && pw && ph) sourceSize = SourceSize{*lw, *lh, *pw, *ph};
}

}  // namespace quendrift
