/*
 * Feeds viewer feedback into WebRTCQuality and checks how it moves between full, limited and
 * probe. An update has to pass the field and sample number checks, is classed as poor, good or
 * neutral, and then counts towards the runs of samples and the deadlines that decide a move; the
 * result is empty when the profile stays. Time is passed in as plain seconds, so the tests reach a
 * deadline exactly without waiting. Sample numbers must keep rising for one object, which is why
 * the helpers and loops count them up.
 */
#include "webrtc/WebRTCQuality.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using Profile = WebRTCQuality::Profile;

// loss runs from 0 to 1000, with -1 standing for no figure. Nothing is checked here, so tests can
// build invalid feedback too.
Json feedback(std::int64_t sample, std::int64_t bps, std::int64_t fps, std::int64_t loss) {
    return {{"sample", sample}, {"bps", bps}, {"fps", fps}, {"loss", loss}};
}

TEST(WebRTCQualityTest, Profiles) {
    struct Case {
        Profile profile;
        const char* raw;
        int downscale;
        int fps;
        std::optional<std::int64_t> limit;
    };
    // limited and probe share the downscale and frame rate, so a probe raises only the bitrate
    // limit, from 120'000 to 300'000. full passes the offered 60 fps through and sets no limit.
    for (const auto& c : {Case{Profile::full, "full", 1, 60, std::nullopt}, Case{Profile::limited, "limited", 4, 8, 120'000},
                          Case{Profile::probe, "probe", 4, 8, 300'000}}) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(WebRTCQuality::rawValue(c.profile), c.raw);
        EXPECT_EQ(WebRTCQuality::fromRawValue(c.raw), c.profile);
        EXPECT_EQ(WebRTCQuality::downscale(c.profile), c.downscale);
        EXPECT_EQ(WebRTCQuality::framesPerSecond(c.profile, 60), c.fps);
        EXPECT_EQ(WebRTCQuality::bitrateLimit(c.profile), c.limit);
    }
    EXPECT_FALSE(WebRTCQuality::fromRawValue("Full"));
    EXPECT_FALSE(WebRTCQuality::fromRawValue(""));
}

TEST(WebRTCQualityTest, MalformedOrStaleFeedbackChangesNothing) {
    // Several cases carry a loss of 900 at 100'000 bps, which would count as poor if the sample
    // were accepted, so the flags read below would show it.
    const std::vector<std::pair<const char*, Json>> cases{
        {"empty", Json::object()},
        {"not an object", Json::array({1, 2, 3, 4})},
        {"missing loss", {{"sample", 5}, {"bps", 100}, {"fps", 30}}},
        {"fractional bps", {{"sample", 5}, {"bps", 1.5}, {"fps", 30}, {"loss", 0}}},
        {"Boolean fps", {{"sample", 5}, {"bps", 100}, {"fps", true}, {"loss", 0}}},
        {"text sample", {{"sample", "5"}, {"bps", 100}, {"fps", 30}, {"loss", 0}}},
        {"first sample 0", feedback(0, 100'000, 30, 900)},
        {"negative sample", feedback(-1, 100'000, 30, 900)},
        {"bps above 100 M", feedback(5, 100'000'001, 30, 900)},
        {"negative bps", feedback(5, -1, 30, 900)},
        {"fps above 120", feedback(5, 100'000, 121, 900)},
        {"loss below -1", feedback(5, 100'000, 30, -2)},
        {"loss above 1000", feedback(5, 100'000, 30, 1001)},
    };
    for (const auto& [name, json] : cases) {
        SCOPED_TRACE(name);
        WebRTCQuality quality(0, false, false);
        // An accepted sample that moves nothing gives an empty result too, so the three checks
        // after this one are needed to show that the feedback was dropped.
        EXPECT_EQ(quality.update(json, 100, true, std::nullopt), std::nullopt);
        EXPECT_EQ(quality.lastSample(), 0);
        EXPECT_FALSE(quality.lastFeedbackPoor());
        EXPECT_FALSE(quality.lastWorkspacePressure());
    }
    // Whole numbers written as 2.0 are numbers like any other; a sample must rise.
    WebRTCQuality quality;
    EXPECT_EQ(quality.update({{"sample", 7.0}, {"bps", 500'000}, {"fps", 0}, {"loss", 0}}, 1, true, 10), std::nullopt);
    EXPECT_EQ(quality.lastSample(), 7);
    EXPECT_TRUE(quality.lastFeedbackPoor());
    // Sample 7 now carries clean figures that would clear the poor flag if they were taken, so the
    // flag staying set proves they were skipped.
    EXPECT_EQ(quality.update(feedback(7, 100'000, 30, 0), 2, true, 10), std::nullopt);
    EXPECT_TRUE(quality.lastFeedbackPoor()) << "a repeated sample number is ignored";
    EXPECT_EQ(quality.update(feedback(6, 100'000, 30, 0), 2, true, 10), std::nullopt);
    EXPECT_EQ(quality.lastSample(), 7);
}

// A quality in `limited`, past its recovery delay, with two good samples behind it: a third good sample
// moves it to `probe`, any other does not. That tells good from neutral.
WebRTCQuality primedForProbe(std::int64_t& sample) {
    WebRTCQuality quality;
    // No frames shown at 100'000 bps while 30 were sent counts as starved, and two such samples
    // lead to limited. Its delay of 10 s is over by time 100, so the two good samples there leave
    // the quality one short of a probe. sample is a reference so that the caller can go on with
    // number 5.
    quality.update(feedback(++sample, 100'000, 0, 0), 0, true, 30);
    EXPECT_EQ(quality.update(feedback(++sample, 100'000, 0, 0), 0, true, 30), Profile::limited);
    quality.update(feedback(++sample, 2'000'000, 30, 0), 100, true, 30);
    quality.update(feedback(++sample, 2'000'000, 30, 0), 100, true, 30);
    return quality;
}

TEST(WebRTCQualityTest, ClassifiesEachSample) {
    enum Class { poor, good, neutral };
    struct Case {
        const char* name;
        std::int64_t bps, fps, loss;
        // Decides what a viewer rate of 0 means: with 2 frames sent the picture is just still and
        // is judged by its loss, while 3 frames or no count make it a stall.
        std::optional<std::int64_t> sentFrames;
        Class expected;
        bool pressure;
    };
    // Pairs of neighbouring values pin the thresholds, such as 39'999 and 40'000 bps or a loss of
    // 50 and 51. A clean stall is poor at 500'000 bps, but at 600'000 it takes heavy loss; just
    // above 750'000 even heavy loss is only neutral, though it still counts as pressure.
    const std::vector<Case> cases{
        {"stalled, idle", 39'999, 0, 0, 30, neutral, false},
        {"stalled, starved at 40 k", 40'000, 0, 0, 30, poor, true},
        {"stalled, starved at 500 k", 500'000, 0, 0, 30, poor, true},
        {"stalled, 600 k with heavy loss", 600'000, 0, 250, 30, poor, true},
        {"stalled, 600 k with some loss", 600'000, 0, 100, 30, neutral, true},
        {"stalled, 600 k with light loss", 600'000, 0, 99, 30, neutral, false},
        {"stalled, 750 k with heavy loss", 750'000, 0, 400, 30, poor, true},
        {"stalled, 750 k + 1 with heavy loss", 750'001, 0, 400, 30, neutral, true},
        {"stalled, fast, clean", 2'000'000, 0, 0, 30, neutral, false},
        {"no frame count yet counts as stalled", 100'000, 0, 0, std::nullopt, poor, true},
        {"three frames sent counts as stalled", 100'000, 0, 0, 3, poor, true},
        {"still picture judged by loss", 100'000, 0, 0, 2, good, false},
        {"still picture with heavy loss", 100'000, 0, 300, 2, poor, true},
        {"idle, clean", 39'999, 30, 50, 30, good, false},
        {"idle, no loss figure", 39'999, 30, -1, 30, good, false},
        {"idle, some loss", 39'999, 30, 51, 30, neutral, false},
        {"idle, heavy loss is not poor", 39'999, 30, 900, 30, neutral, false},
        {"heavy loss at 750 k", 750'000, 30, 250, 30, poor, true},
        {"heavy loss at 800 k", 800'000, 30, 300, 30, neutral, true},
        {"clean", 2'000'000, 30, 0, 30, good, false},
        {"light loss", 2'000'000, 30, 50, 30, good, false},
        {"no loss figure", 2'000'000, 30, -1, 30, good, false},
        {"some loss, fast", 200'000, 30, 100, 30, neutral, true},
        {"some loss, slow", 199'999, 30, 100, 30, neutral, false},
        {"little loss", 2'000'000, 30, 99, 30, neutral, false},
        {"most loss below heavy", 2'000'000, 30, 249, 30, neutral, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::int64_t sample = 0;
        auto quality = primedForProbe(sample);
        auto moved = quality.update(feedback(++sample, c.bps, c.fps, c.loss), 100, true, c.sentFrames);
        EXPECT_EQ(moved == Profile::probe, c.expected == good);
        // Poor and neutral both leave the profile at limited, so this flag is what tells them
        // apart.
        EXPECT_EQ(quality.lastFeedbackPoor(), c.expected == poor);
        EXPECT_EQ(quality.lastWorkspacePressure(), c.pressure);
    }
}

struct Step {
    double now;
    Json feedback;
    std::optional<Profile> expected;
    bool allow = true;
};

void run(WebRTCQuality& quality, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(quality.update(steps[i].feedback, steps[i].now, steps[i].allow, 30), steps[i].expected);
    }
}

TEST(WebRTCQualityTest, FallsBackOnlyWhenAllowedAndRecoversThroughAProbe) {
    // bad is poor because 400 is heavy loss below 750'000 bps, and meh is neutral because 120 is
    // neither light nor heavy.
    const auto bad = [](std::int64_t n) { return feedback(n, 300'000, 5, 400); };
    const auto fine = [](std::int64_t n) { return feedback(n, 2'000'000, 30, 0); };
    const auto meh = [](std::int64_t n) { return feedback(n, 2'000'000, 30, 120); };

    WebRTCQuality notAllowed;
    // Two poor samples would be enough for limited, so four of them show that the missing
    // permission is what holds it back.
    run(notAllowed, {{0, bad(1), std::nullopt, false}, {1, bad(2), std::nullopt, false}, {2, bad(3), std::nullopt, false},
                     {3, bad(4), std::nullopt, false}});
    EXPECT_EQ(notAllowed.profile(), Profile::full);

    WebRTCQuality quality;
    // At 25 the probe's time is up, but samples 11 and 12 are then two good ones in a row, and
    // that wins over the timeout: the result is full, not limited.
    run(quality, {
                     {0, bad(1), std::nullopt},
                     {1, fine(2), std::nullopt},  // a good sample breaks the run of poor ones
                     {2, bad(3), std::nullopt},
                     {3, bad(4), Profile::limited},  // recovery no sooner than 13
                     {4, fine(5), std::nullopt},
                     {5, fine(6), std::nullopt},
                     {12.9, fine(7), std::nullopt},  // three good, but the delay is not over
                     {13, fine(8), Profile::probe},  // the probe ends at 25
                     {14, fine(9), std::nullopt},
                     {15, meh(10), std::nullopt},  // a neutral sample restarts the probe count
                     {16, fine(11), std::nullopt},
                     {25, fine(12), Profile::full},  // two good in a row return to full quality
                 });
    EXPECT_DOUBLE_EQ(quality.recoveryDelay(), 10);
}

TEST(WebRTCQualityTest, FailedProbesDoubleTheWaitUpTo32SecondsAndEightGoodSamplesRestoreIt) {
    const auto bad = [](std::int64_t n) { return feedback(n, 300'000, 5, 400); };
    const auto fine = [](std::int64_t n) { return feedback(n, 2'000'000, 30, 0); };
    const auto meh = [](std::int64_t n) { return feedback(n, 2'000'000, 30, 120); };
    WebRTCQuality quality;
    std::int64_t n = 0;
    double now = 0;
    quality.update(bad(++n), now, true, 30);
    ASSERT_EQ(quality.update(bad(++n), now, true, 30), Profile::limited);
    // A failed probe doubles the delay, 10 to 20 and then 40 cut to 32. In the first round
    // recovery is due at 10, the probe ends at 22, and the next recovery is due at 22 + 20 = 42.
    for (double expectedDelay : {20.0, 32.0, 32.0}) {
        now = quality.recoveryAfter();
        for (int i = 0; i < 2; ++i) quality.update(fine(++n), now, true, 30);
        ASSERT_EQ(quality.update(fine(++n), now, true, 30), Profile::probe);
        EXPECT_DOUBLE_EQ(quality.probeUntil(), now + 12);
        // The probe times out: the next sample after 12 s, even a neutral one, ends it.
        EXPECT_EQ(quality.update(meh(++n), now + 11.9, true, 30), std::nullopt);
        ASSERT_EQ(quality.update(meh(++n), now + 12, true, 30), Profile::limited);
        EXPECT_DOUBLE_EQ(quality.recoveryDelay(), expectedDelay);
        EXPECT_DOUBLE_EQ(quality.recoveryAfter(), now + 12 + expectedDelay);
    }
    // Two poor samples end a probe early.
    now = quality.recoveryAfter();
    for (int i = 0; i < 3; ++i) quality.update(fine(++n), now, true, 30);
    ASSERT_EQ(quality.profile(), Profile::probe);
    quality.update(bad(++n), now + 1, true, 30);
    ASSERT_EQ(quality.update(bad(++n), now + 2, true, 30), Profile::limited);
    // Back to full, then eight good samples in a row restore the first delay; seven do not.
    now = quality.recoveryAfter();
    for (int i = 0; i < 3; ++i) quality.update(fine(++n), now, true, 30);
    quality.update(fine(++n), now, true, 30);
    ASSERT_EQ(quality.update(fine(++n), now, true, 30), Profile::full);
    // The count of eight starts at the return to full: the five good samples just before it do not
    // help, or the delay would already be restored within these seven.
    for (int i = 0; i < 7; ++i) quality.update(fine(++n), now, true, 30);
    EXPECT_DOUBLE_EQ(quality.recoveryDelay(), 32);
    quality.update(fine(++n), now, true, 30);
    EXPECT_DOUBLE_EQ(quality.recoveryDelay(), 10);
}

}  // namespace
}  // namespace quendrift
