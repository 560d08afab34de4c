#pragma once

#include "core/JsonCoding.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quendrift {

// Whether a WebRTC peer sends full quality or a small, slow, low-bitrate picture, decided from the
// viewer's own reception reports ("videoFeedback"), and when full quality is tried again. A value type
// without a clock: the caller passes uptime with each report.
class WebRTCQuality {
public:
    enum class Profile { full, limited, probe };

    static std::string rawValue(Profile profile);
    static std::optional<Profile> fromRawValue(std::string_view text);
    // Divisor of each picture dimension.
    static int downscale(Profile profile) { return profile == Profile::full ? 1 : 4; }
    static int framesPerSecond(Profile profile, int full) { return profile == Profile::full ? full : 8; }
    // The encoder's bitrate cap, bit/s; absent at full quality (the bitrate floor's limit applies).
    static std::optional<std::int64_t> bitrateLimit(Profile profile);

    // Fewer frames than this handed to the source since the last report: the picture stands still.
    static constexpr int stillFrames = 3;

    WebRTCQuality() = default;
    WebRTCQuality(std::int64_t lastSample, bool lastFeedbackPoor, bool lastWorkspacePressure)
        : lastSample_(lastSample), lastFeedbackPoor_(lastFeedbackPoor), lastWorkspacePressure_(lastWorkspacePressure) {}

    // Takes one feedback object ("sample", "bps", "fps", "loss", all integral numbers). `now`: uptime in
    // seconds. `allowInitialLimit` permits the drop from full quality. `sentFrames`: frames handed to
    // the source since the previous report (absent for the first). Returns the new profile when it
    // changed. Malformed, out-of-range or stale feedback changes nothing.
    std::optional<Profile> update(const Json& feedback, double now, bool allowInitialLimit,
                                  std::optional<std::int64_t> sentFrames);

    Profile profile() const { return profile_; }
    std::int64_t lastSample() const { return lastSample_; }
    bool lastFeedbackPoor() const { return lastFeedbackPoor_; }
    bool lastWorkspacePressure() const { return lastWorkspacePressure_; }
    double recoveryDelay() const { return recoveryDelay_; }
    double recoveryAfter() const { return recoveryAfter_; }
    double probeUntil() const { return probeUntil_; }

private:
    std::optional<Profile> move(Profile to);

    Profile profile_ = Profile::full;
    std::int64_t lastSample_ = 0;
    bool lastFeedbackPoor_ = false;
    bool lastWorkspacePressure_ = false;
    int poorSamples_ = 0;
    int goodSamples_ = 0;
    int probeSamples_ = 0;
    double recoveryAfter_ = 0;
    double probeUntil_ = 0;
    double recoveryDelay_ = 10.0;
};

}  // namespace quendrift
