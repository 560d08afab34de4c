#pragma once

#include "capture/VideoProfile.hpp"
#include "platform/Geometry.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace quendrift {

// The picture size a source is captured and encoded at under a profile, and the source's own size.
struct CaptureGeometry {
    // The source's size in points and in pixels, as the viewer is told in its "ready" message.
    struct SourceSize {
        std::int64_t logicalWidth = 0;
        std::int64_t logicalHeight = 0;
        std::int64_t pixelWidth = 0;
        std::int64_t pixelHeight = 0;

        // "logicalWidth", "logicalHeight", "pixelWidth", "pixelHeight".
        std::map<std::string, std::int64_t> fields() const;
        friend bool operator==(const SourceSize&, const SourceSize&) = default;
    };

    int width = 16;   // pixels, even, at least 16
    int height = 16;
    std::optional<SourceSize> sourceSize;  // absent when it cannot be stated

    // The profile's maximum width bounds the longer side and its maximum height the shorter, so a
    // portrait source keeps its orientation; a picture is never enlarged.
    CaptureGeometry(Size points, double pixelScale, const VideoProfile& profile);
};

}  // namespace quendrift
