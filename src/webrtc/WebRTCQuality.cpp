/*
 * Turns a viewer's reception reports into a choice among three sending profiles. Each accepted
 * report is judged poor, good or neutral, the judgement feeds streak counters, and the counters
 * together with the caller's clock drive the moves full to limited, limited to probe, and probe
 * back to either. Nothing runs between reports, so a deadline that has passed takes effect only
 * when the next valid report arrives. Reports must carry rising sample numbers.
 */
#include "webrtc/WebRTCQuality.hpp"

#include "core/WireFields.hpp"
#include "webrtc/limits.hpp"

#include <algorithm>
#include <limits>

namespace quendrift {

namespace {

using namespace webrtcLimits;

enum class Verdict { poor, good, neutral };

}  // namespace

std::string WebRTCQuality::rawValue(Profile profile) {
    switch (profile) {
        case Profile::full: return "full";
        case Profile::limited: return "limited";
        case Profile::probe: return "probe";
    }
    return "full";
}

std::optional<WebRTCQuality::Profile> WebRTCQuality::fromRawValue(std::string_view text) {
    if (text == "full") return Profile::full;
    if (text == "limited") return Profile::limited;
    if (text == "probe") return Profile::probe;
    return std::nullopt;
}

std::optional<std::int64_t> WebRTCQuality::bitrateLimit(Profile profile) {
    switch (profile) {
        case Profile::full: return std::nullopt;
        case Profile::limited: return 120'000;
        // A probe keeps the small, slow picture of the limited profile and raises only the bitrate
        // cap, from 120,000 to 300,000 bit/s.
        case Profile::probe: return 300'000;
    }
    return std::nullopt;
}

std::optional<WebRTCQuality::Profile> WebRTCQuality::move(Profile to) {
    profile_ = to;
    // Streaks start again in the new profile, so samples gathered before a move can't count
    // towards the next one.
    poorSamples_ = goodSamples_ = probeSamples_ = 0;
    return to;
}

std::optional<WebRTCQuality::Profile> WebRTCQuality::update(const Json& feedback, double now, bool allowInitialLimit,
                                                            std::optional<std::int64_t> sentFrames) {
    if (!feedback.is_object() || feedback.empty()) return std::nullopt;
    const wire::Message message(feedback);
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    auto sample = wire::wholeNumber(message.field("sample"), min, max);
    auto bps = wire::wholeNumber(message.field("bps"), min, max);
    auto fps = wire::wholeNumber(message.field("fps"), min, max);
    auto loss = wire::wholeNumber(message.field("loss"), min, max);
    if (!sample || !bps || !fps || !loss) return std::nullopt;
    if (*sample <= lastSample_) return std::nullopt;
    if (*bps < 0 || *bps > 100'000'000 || *fps < 0 || *fps > 120 || *loss < -1 || *loss > 1000) return std::nullopt;
    // Stored only after the range checks, so a rejected report does not use up its number.
    lastSample_ = *sample;

    // Without a frame count the picture is not taken as still, so 0 fps then counts as a stall.
    const bool still = sentFrames && *sentFrames < stillFrames;
    const bool stalled = *fps == 0 && !still;
    const bool lossLight = *loss <= lightLoss;  // -1 (no figure) counts as light
    Verdict verdict;
    bool pressure;
    if (stalled) {
        // With the picture stalled, 300,000 bit/s is poor even without loss, 600,000 is poor only
        // from 250 per mille loss, and 600,000 with 100 per mille is neutral but still marks
        // pressure.
        if (*bps < idleRate) {
            verdict = Verdict::neutral, pressure = false;
        } else if (*bps <= starvedRate) {
            verdict = Verdict::poor, pressure = true;
        } else if (*bps <= lossyRate && *loss >= heavyLoss) {
            verdict = Verdict::poor, pressure = true;
        } else {
            verdict = Verdict::neutral, pressure = *loss >= someLoss;
        }
    } else if (*bps < idleRate) {
        verdict = lossLight ? Verdict::good : Verdict::neutral, pressure = false;
    } else if (*loss >= heavyLoss) {
        // Heavy loss at a higher rate, such as 300 per mille at 1,000,000 bit/s, marks pressure
        // without counting towards a drop.
        verdict = *bps <= lossyRate ? Verdict::poor : Verdict::neutral, pressure = true;
    } else if (lossLight) {
        verdict = Verdict::good, pressure = false;
    } else {
        verdict = Verdict::neutral, pressure = *loss >= someLoss && *bps >= pressureRate;
    }

    switch (verdict) {
        case Verdict::poor:
            lastFeedbackPoor_ = lastWorkspacePressure_ = true;
            ++poorSamples_;
            goodSamples_ = 0;
            break;
        case Verdict::good:
            lastFeedbackPoor_ = lastWorkspacePressure_ = false;
            poorSamples_ = 0;
            ++goodSamples_;
            break;
        case Verdict::neutral:
            lastFeedbackPoor_ = false;
            lastWorkspacePressure_ = pressure;
            // A neutral sample breaks both streaks, which is what makes the thresholds below count
            // consecutive samples.
            poorSamples_ = goodSamples_ = 0;
            break;
    }

    switch (profile_) {
        case Profile::full:
            // Poor samples keep counting while the drop is not permitted, so once it is, a single
            // further poor one can suffice.
            if (allowInitialLimit && poorSamples_ >= poorToLimit) {
                recoveryAfter_ = now + recoveryDelay_;
                return move(Profile::limited);
            }
            if (goodSamples_ >= goodToResetDelay) recoveryDelay_ = firstRecoveryDelay;
            return std::nullopt;
        case Profile::limited:
            // Good samples also count during the wait, so an unbroken streak starts the probe with
            // its first report at or after recoveryAfter_.
            if (goodSamples_ >= goodToProbe && now >= recoveryAfter_) {
                probeUntil_ = now + probeLength;
                return move(Profile::probe);
            }
            return std::nullopt;
        case Profile::probe:
            if (verdict == Verdict::good) {
                // Tested before the deadline below, so a second good sample arriving late still
                // restores full quality.
                if (++probeSamples_ >= goodInProbe) return move(Profile::full);
            } else {
                probeSamples_ = 0;
            }
            if (poorSamples_ >= poorToLimit || now >= probeUntil_) {
                // Each failed probe doubles the wait up to the ceiling: 10 s becomes 20, then 32
                // rather than 40. Eight good samples in a row at full quality bring it back to 10.
                recoveryDelay_ = std::min(2 * recoveryDelay_, longestRecoveryDelay);
                recoveryAfter_ = now + recoveryDelay_;
                return move(Profile::limited);
            }
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace quendrift
