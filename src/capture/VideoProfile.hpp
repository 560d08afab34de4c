#pragma once

#include "core/JsonCoding.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace quendrift {

// The negotiated video format of one shared panel: size ceiling, frame rate, bit rate, codec and two
// flags. A desktop profile comes from a LAN viewer's valid "video" request for its first panel; every
// other share uses the fixed mobile profiles.
struct VideoProfile {
    int maxWidth = 1920;
    int maxHeight = 1080;
    int framesPerSecond = 30;
    std::int64_t bitrate = 5'000'000;
    bool hevc = false;     // the viewer asked for HEVC
    bool desktop = false;  // the profile came from a valid "video" request
    bool adaptive = false;  // the viewer allowed the height to adapt

    static const VideoProfile mobile;
    static const VideoProfile mobileWide;

    // The profile a viewer's connect message asks for: from its "video" entry when that is valid,
    // else the mobile profile at mobileFramesPerSecond(message).
    static VideoProfile requested(const Json& message);

    // 60 when the message's "workspaceVideoFrames" is the integer 60; 30 otherwise.
    static int mobileFramesPerSecond(const Json& message);

    // Frames a second to ask of the capture stream: twice the rate for 60 fps and more on a display
    // refreshing at about that rate (so no refresh is missed between two pictures), else the rate.
    static int captureTimescale(int framesPerSecond, std::optional<double> displayRefresh);

    // A copy at another frame rate, the bit rate scaled with it (integer arithmetic).
    VideoProfile atFramesPerSecond(int framesPerSecond) const;

    // A copy at another height (at most maxHeight), with the width and bit-rate cap of that height.
    VideoProfile atHeight(int height) const;

    // The bit-rate ladder of a desktop profile, low to high; empty for other profiles.
    std::vector<std::int64_t> rates() const;

    // Largest encoded frame the encoder may hand out.
    int maximumFrameBytes() const;

    friend bool operator==(const VideoProfile&, const VideoProfile&) = default;
};

}  // namespace quendrift
