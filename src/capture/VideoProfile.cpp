/*
 * Turns the "video" entry of a viewer's connect message into a profile and derives other formats
 * from an existing one. A request is taken whole or not at all: one unacceptable height, frame
 * rate or bit rate sends requested to the mobile preset. The methods that change rate or height
 * return copies, so the shared presets stay as they are.
 */
#include "capture/VideoProfile.hpp"

#include "capture/limits.hpp"
#include "core/WireFields.hpp"

#include <algorithm>

namespace quendrift {

const VideoProfile VideoProfile::mobile{1920, 1080, 30, 5'000'000, false, false, false};
const VideoProfile VideoProfile::mobileWide{3840, 1080, 30, 5'000'000, false, false, false};

namespace {

// Bit-rate caps by height: 720 → 12 Mb/s, 1440 → 25 Mb/s, 2160 → 40 Mb/s, others (1080) → 12 Mb/s.
struct HeightRung {
    int width;
    std::int64_t bitrateCap;
};
HeightRung rungFor(int height) {
    switch (height) {
    case 720: return {1280, 12'000'000};
    case 1440: return {2560, 25'000'000};
    case 2160: return {3840, 40'000'000};
    default: return {1920, 12'000'000};
    }
}

}  // namespace

int VideoProfile::mobileFramesPerSecond(const Json& message) {
    return wire::Message(message).exactNumber<std::int64_t>("workspaceVideoFrames") == 60 ? 60 : 30;
}

VideoProfile VideoProfile::requested(const Json& message) {
    auto fallback = [&] { return mobile.atFramesPerSecond(mobileFramesPerSecond(message)); };
    const Json* videoField = wire::Message(message).object("video");
    if (!videoField) return fallback();
    const wire::Message video(*videoField);

    // Numbers are taken as the whole numbers they stand for (1080.0 is 1080).
    auto height = video.exactNumber<std::int64_t>("height");
    // An empty optional differs from every number, so a missing height also falls back here, and
    // the dereferences further down have a value. The frame-rate check works the same way.
    if (height != 720 && height != 1080 && height != 1440 && height != 2160) return fallback();
    auto fps = video.exactNumber<std::int64_t>("fps");
    if (fps != 30 && fps != 60) return fallback();
    auto bitrate = video.exactNumber<std::int64_t>("bitrate");
    // The floor depends on the height: 4,000,000 is accepted for 720 but falls back for 1080. The
    // ceiling of 60,000,000 is itself allowed.
    const std::int64_t minimum = *height == 720 ? 3'000'000 : 5'000'000;
    if (!bitrate || *bitrate < minimum || *bitrate >= 60'000'001) return fallback();

    VideoProfile p;
    // Only the width comes from the rung. Its bit-rate cap applies in atHeight, so a 1080 request
    // at 50 Mb/s keeps 50 Mb/s here.
    p.maxWidth = rungFor(int(*height)).width;
    p.maxHeight = int(*height);
    p.framesPerSecond = int(*fps);
    p.bitrate = *bitrate;
    p.hevc = video.string("codec") == "hevc";
    p.desktop = true;
    p.adaptive = *height > 720 && video.lenientBoolean("adaptive").value_or(false);
    return p;
}

int VideoProfile::captureTimescale(int framesPerSecond, std::optional<double> displayRefresh) {
    // At 60 fps, a 60 Hz display gives 120 and a 120 Hz display gives 60; an unknown refresh rate
    // keeps the plain rate. The half hertz of slack admits displays that report slightly more than
    // their nominal rate.
    if (framesPerSecond >= 60 && displayRefresh && *displayRefresh >= 1 && *displayRefresh <= framesPerSecond + 0.5)
        return 2 * framesPerSecond;
    return framesPerSecond;
}

VideoProfile VideoProfile::atFramesPerSecond(int fps) const {
    // Multiplying before dividing keeps the fraction from being lost early: 5,000,000 at 30 fps
    // becomes 10,000,000 at 60.
    VideoProfile p = *this;
    // A profile without a rate (never built by this code) keeps its bit rate rather than divide by zero.
    if (fps != framesPerSecond && framesPerSecond > 0) p.bitrate = std::int64_t(fps) * bitrate / framesPerSecond;
    p.framesPerSecond = fps;
    return p;
}

VideoProfile VideoProfile::atHeight(int height) const {
    // Clamp first, so that width and cap belong to the height really used: a 1080 profile asked
    // for 1440 stays at 1920 by 1080. The bit rate can only fall; going from 2160 at 40 Mb/s to
    // 1440 gives 25 Mb/s.
    const int limited = std::min(height, maxHeight);
    const HeightRung rung = rungFor(limited);
    VideoProfile p = *this;
    p.maxWidth = rung.width;
    p.maxHeight = limited;
    p.bitrate = std::min(bitrate, rung.bitrateCap);
    return p;
}

std::vector<std::int64_t> VideoProfile::rates() const {
    if (!desktop) return {};
    const std::int64_t b = bitrate;
    // 20 Mb/s gives 5, 10 and 20; 8 Mb/s gives 3, 5 and 8. The min on the middle step keeps it
    // from passing the top: 3 Mb/s gives 3, 3 and 3.
    const std::int64_t low = b < 12'000'000 ? 3'000'000 : b / 4;
    const std::int64_t middle = std::min(b, b < 10'000'000 ? std::int64_t(5'000'000) : b / 2);
    return {low, middle, b};
}

int VideoProfile::maximumFrameBytes() const {
    return desktop ? capture::limits::maximumDesktopFrameBytes : capture::limits::maximumMobileFrameBytes;
}

}  // namespace quendrift
