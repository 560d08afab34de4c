/*
 * Pins down, with exact numbers, how a JSON request becomes a video profile with its derived
 * bitrates and limits, and how a controller moves the stream height between 1080, 1440 and 2160
 * from latency samples. The profile tests are mostly tables of inputs and expected results. The
 * controller tests feed samples through window(), which also supplies the time, so no real clock
 * is involved. The controller keeps its state between windows, so successive calls on one object
 * pass start times that follow on in steps of 2 s.
 */
#include "capture/DesktopQuality.hpp"
#include "capture/VideoProfile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quendrift {
namespace {

VideoProfile profile(int w, int h, int fps, std::int64_t bitrate, bool hevc, bool desktop, bool adaptive) {
    return VideoProfile{w, h, fps, bitrate, hevc, desktop, adaptive};
}

// A bad height, fps or bitrate rejects the whole video entry and gives the mobile profile, while
// an odd codec or adaptive value only loses that option. Width follows from height, as in 1440 *
// 16 / 9 = 2560. Both bitrate limits are inclusive: 3,000,000 passes at 720 and 2,999,999 does
// not; 60,000,000 passes at 2160, and 60,000,001 is refused at 1080.
TEST(VideoProfile, RequestedProfileComesFromAValidVideoEntryOnly) {
    const VideoProfile mobile30 = VideoProfile::mobile;
    // The fallback still looks at workspaceVideoFrames: only the number 60 selects this profile,
    // at twice the mobile bitrate. A valid video entry differs from both fallbacks in having
    // desktop set.
    const VideoProfile mobile60 = profile(1920, 1080, 60, 10'000'000, false, false, false);
    struct Case {
        const char* name;
        const char* message;
        VideoProfile expected;
    } cases[] = {
        {"full request", R"({"video":{"height":1440,"fps":60,"bitrate":20000000,"codec":"hevc","adaptive":true}})",
         profile(2560, 1440, 60, 20'000'000, true, true, true)},
        {"720 at its minimum bitrate", R"({"video":{"height":720,"fps":30,"bitrate":3000000}})",
         profile(1280, 720, 30, 3'000'000, false, true, false)},
        {"2160 just under the ceiling", R"({"video":{"height":2160,"fps":30,"bitrate":60000000}})",
         profile(3840, 2160, 30, 60'000'000, false, true, false)},
        {"a whole number written as 1080.0", R"({"video":{"height":1080.0,"fps":30,"bitrate":5000000}})",
         profile(1920, 1080, 30, 5'000'000, false, true, false)},
        {"codec in other case is H.264", R"({"video":{"height":1080,"fps":30,"bitrate":5000000,"codec":"HEVC"}})",
         profile(1920, 1080, 30, 5'000'000, false, true, false)},
        {"adaptive never at 720", R"({"video":{"height":720,"fps":30,"bitrate":3000000,"adaptive":true}})",
         profile(1280, 720, 30, 3'000'000, false, true, false)},
        // "adaptive" is a lenient Boolean: 1 and 1.0 are true, 0 is false, anything else is absent.
        {"adaptive as 1", R"({"video":{"height":1080,"fps":30,"bitrate":5000000,"adaptive":1}})",
         profile(1920, 1080, 30, 5'000'000, false, true, true)},
        {"adaptive as 1.0", R"({"video":{"height":1080,"fps":30,"bitrate":5000000,"adaptive":1.0}})",
         profile(1920, 1080, 30, 5'000'000, false, true, true)},
        {"adaptive as 0", R"({"video":{"height":1080,"fps":30,"bitrate":5000000,"adaptive":0}})",
         profile(1920, 1080, 30, 5'000'000, false, true, false)},
        {"adaptive as 2", R"({"video":{"height":1080,"fps":30,"bitrate":5000000,"adaptive":2}})",
         profile(1920, 1080, 30, 5'000'000, false, true, false)},
        {"adaptive as text", R"({"video":{"height":1080,"fps":30,"bitrate":5000000,"adaptive":"true"}})",
         profile(1920, 1080, 30, 5'000'000, false, true, false)},
        {"height 900", R"({"video":{"height":900,"fps":30,"bitrate":5000000}})", mobile30},
        {"height as text", R"({"video":{"height":"1080","fps":30,"bitrate":5000000}})", mobile30},
        {"height as boolean", R"({"video":{"height":true,"fps":30,"bitrate":5000000}})", mobile30},
        {"fps 24", R"({"video":{"height":1080,"fps":24,"bitrate":5000000}})", mobile30},
        {"720 below its minimum", R"({"video":{"height":720,"fps":30,"bitrate":2999999}})", mobile30},
        {"1080 below its minimum", R"({"video":{"height":1080,"fps":30,"bitrate":4999999}})", mobile30},
        {"bitrate above the ceiling", R"({"video":{"height":1080,"fps":30,"bitrate":60000001}})", mobile30},
        {"fractional bitrate", R"({"video":{"height":1080,"fps":30,"bitrate":5000000.5}})", mobile30},
        {"video not a dictionary", R"({"video":[1080]})", mobile30},
        {"invalid video keeps the mobile rate", R"({"video":{"height":900},"workspaceVideoFrames":60})", mobile60},
        {"no video, 60 frames", R"({"workspaceVideoFrames":60})", mobile60},
        {"no video, other frames", R"({"workspaceVideoFrames":45})", mobile30},
        {"no video, 60 as text", R"({"workspaceVideoFrames":"60"})", mobile30},
        {"empty", R"({})", mobile30},
        {"not a dictionary", R"([])", mobile30},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VideoProfile::requested(Json::parse(c.message)), c.expected);
    }
}

TEST(VideoProfile, FrameRateAndHeightCopies) {
    const VideoProfile mobile = VideoProfile::mobile;
    // Bitrate scales with the frame rate: 5,000,000 * 60 / 30 = 10,000,000.
    EXPECT_EQ(mobile.atFramesPerSecond(60).bitrate, 10'000'000);
    EXPECT_EQ(mobile.atFramesPerSecond(30), mobile);
    EXPECT_EQ(profile(1920, 1080, 30, 5'000'001, false, false, false).atFramesPerSecond(60).bitrate, 10'000'002);
    // Half of 5,000,001 is 2,500,000.5, and the fraction is dropped. The result is below the
    // 5,000,000 a request needs at 1080, so that minimum does not apply to copies.
    EXPECT_EQ(profile(1920, 1080, 60, 5'000'001, false, false, false).atFramesPerSecond(30).bitrate, 2'500'000);

    // 40,000,000 lies above the limits that atHeight applies, so each case below shows a limit:
    // 25,000,000 at 1440 and 12,000,000 at 1080 and under. Even a copy at the unchanged height
    // 1440 is cut. Height 900 keeps the width 1920 instead of going to 16:9.
    const VideoProfile desktop1440 = profile(2560, 1440, 60, 40'000'000, true, true, true);
    struct Case {
        int height;
        VideoProfile expected;
    } cases[] = {
        {2160, profile(2560, 1440, 60, 25'000'000, true, true, true)},  // limited to maxHeight 1440
        {1440, profile(2560, 1440, 60, 25'000'000, true, true, true)},
        {1080, profile(1920, 1080, 60, 12'000'000, true, true, true)},
        {720, profile(1280, 720, 60, 12'000'000, true, true, true)},
        {900, profile(1920, 900, 60, 12'000'000, true, true, true)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.height);
        EXPECT_EQ(desktop1440.atHeight(c.height), c.expected);
    }
    // A bitrate under the limit for its height passes through unchanged.
    EXPECT_EQ(profile(3840, 2160, 30, 30'000'000, false, true, false).atHeight(2160).bitrate, 30'000'000);
}

TEST(VideoProfile, RateLadderFrameLimitAndCaptureTimescale) {
    auto rates = [](std::int64_t b) { return profile(1920, 1080, 30, b, false, true, false).rates(); };
    // The steps are a quarter, a half and the whole of the bitrate.
    EXPECT_EQ(rates(20'000'000), (std::vector<std::int64_t>{5'000'000, 10'000'000, 20'000'000}));
    // Small steps are raised: a quarter of 8,000,000 is 2,000,000 and becomes 3,000,000, and the
    // half, 4,000,000, becomes 5,000,000.
    EXPECT_EQ(rates(8'000'000), (std::vector<std::int64_t>{3'000'000, 5'000'000, 8'000'000}));
    // No step may exceed the full bitrate, so the middle one stays at 3,000,000 here instead of
    // rising to 5,000,000.
    EXPECT_EQ(rates(3'000'000), (std::vector<std::int64_t>{3'000'000, 3'000'000, 3'000'000}));
    EXPECT_EQ(rates(11'000'000), (std::vector<std::int64_t>{3'000'000, 5'500'000, 11'000'000}));
    EXPECT_TRUE(VideoProfile::mobile.rates().empty());

    EXPECT_EQ(VideoProfile::mobile.maximumFrameBytes(), 2'000'000);
    EXPECT_EQ(rates(8'000'000).size(), 3u);
    EXPECT_EQ(profile(1920, 1080, 30, 8'000'000, false, true, false).maximumFrameBytes(), 8'000'000);

    // At 60 fps the timescale doubles to 120 for a known refresh rate from 1.0 to 60.5 inclusive.
    // An absent, lower or higher rate leaves it at 60, and 30 fps stays at 30 in each case.
    struct Case {
        int fps;
        std::optional<double> refresh;
        int timescale;
    } cases[] = {
        {30, 60.0, 30}, {30, 30.0, 30},  {30, std::nullopt, 30}, {60, std::nullopt, 60}, {60, 60.0, 120},
        {60, 60.5, 120}, {60, 60.6, 60}, {60, 120.0, 60},        {60, 0.5, 60},          {60, 1.0, 120},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fps) + " fps at " + (c.refresh ? std::to_string(*c.refresh) : "none"));
        EXPECT_EQ(VideoProfile::captureTimescale(c.fps, c.refresh), c.timescale);
    }
}

// Feeds one measuring window: `count` samples spread over the 2 s after `start`, the last closing it.
std::optional<int> window(DesktopQuality& q, double start, int count, double latency, double rtt = 0.01) {
    // Stays empty if no sample caused a step; otherwise it holds the new height.
    std::optional<int> result;
    for (int i = 1; i <= count; ++i) {
        // With 12 samples from 4 s, the first falls at about 4.17 s and the last exactly at 6 s.
        // All samples in a window are equal, so the tests do not depend on how the controller
        // combines them.
        auto step = q.update(latency, rtt, start + 2.0 * i / count);
        if (step) result = step;
    }
    return result;
}

TEST(DesktopQuality, CeilingFollowsTheLadder) {
    // The ceiling is the highest of 1080, 1440 and 2160 that fits maxHeight, so 2000 gives 1440.
    // Below 1080 it is still 1080. The first entry spells out std::pair so that the list's element
    // type can be deduced.
    for (auto [maxHeight, ceiling] : {std::pair{500, 1080}, {1200, 1080}, {1440, 1440}, {2000, 1440}, {2160, 2160}, {4320, 2160}}) {
        DesktopQuality q(maxHeight, 10);
        EXPECT_EQ(q.ceiling, ceiling);
        EXPECT_EQ(q.height, ceiling);
        EXPECT_EQ(q.probeDelay, 24);
    }
}

TEST(DesktopQuality, IgnoresUnreadableSamplesAndShortWindows) {
    DesktopQuality q(2160, 0);
    const double inf = std::numeric_limits<double>::infinity();
    // A negative, infinite or NaN value in either argument drops the sample before it is counted.
    for (auto [l, n] : {std::pair{-0.1, 0.0}, {0.1, -0.1}, {inf, 0.0}, {0.1, std::nan("")}}) EXPECT_FALSE(q.update(l, n, 3));
    EXPECT_EQ(q.samples, 0);

    // A streak of healthy windows is broken by a window of 11 samples.
    for (int w = 0; w < 3; ++w) window(q, 2.0 * w, 12, 0.05);
    EXPECT_EQ(q.healthyWindows, 3);
    // This window closes at 8 s with a latency of 1 s, yet causes no step: 11 samples are too few
    // to judge. It still ends the streak.
    EXPECT_FALSE(window(q, 6, 11, 1.0));
    EXPECT_EQ(q.healthyWindows, 0);
    EXPECT_EQ(q.height, 2160);
}

TEST(DesktopQuality, StepsDownAtMostEveryFiveSecondsAndBackUpAfterTheProbeDelay) {
    DesktopQuality q(2160, 0);
    // Every sample poor, from the start: the first step needs 5 s since creation.
    EXPECT_FALSE(window(q, 0, 12, 0.5));
    EXPECT_FALSE(window(q, 2, 12, 0.5));
    EXPECT_EQ(window(q, 4, 12, 0.5), 1440);  // closes at 6 s
    // Each step down multiplies the probe delay by 1.5: 24 to 36 here, then 54.
    EXPECT_EQ(q.probeDelay, 36);
    EXPECT_FALSE(window(q, 6, 12, 0.5));
    EXPECT_FALSE(window(q, 8, 12, 0.5));      // 10 s: only 4 s after the last step
    EXPECT_EQ(window(q, 10, 12, 0.5), 1080);  // 12 s
    EXPECT_EQ(q.probeDelay, 54);
    EXPECT_FALSE(window(q, 12, 12, 0.5));     // already at the bottom

    // Queueing counts as well as latency: 150 ms over a 100 ms round trip is healthy, 150 ms of
    // queueing on a 20 ms round trip is poor.
    DesktopQuality r(2160, 0);
    // Queueing is latency less round trip, here 160 - 150 = 10 ms.
    window(r, 0, 12, 0.16, 0.15);
    EXPECT_EQ(r.healthyWindows, 1);
    DesktopQuality s(2160, 0);
    // The latency is only 10 ms higher than for r, but 170 - 20 = 150 ms of it is queueing, which
    // makes the window poor.
    window(s, 0, 12, 0.17, 0.02);
    window(s, 2, 12, 0.17, 0.02);
    EXPECT_EQ(window(s, 4, 12, 0.17, 0.02), 1440);

    // Healthy windows from 14 s: six in a row are needed, and 54 s since the last step (66 s).
    double t = 14;
    std::optional<int> up;
    // The bound of 200 s ends the loop if no step up ever comes.
    while (!up && t < 200) {
        up = window(q, t, 12, 0.05);
        t += 2;
    }
    EXPECT_EQ(up, 1440);
    // t also advances after the window that stepped, so it holds that window's closing time. Six
    // healthy windows are complete at 26 s, so the probe delay decides: 12 + 54 = 66.
    EXPECT_DOUBLE_EQ(t, 66);
    EXPECT_EQ(q.healthyWindows, 0);
}

TEST(DesktopQuality, ProbeDelayGrowsToNinetySixSeconds) {
    // With a ceiling of 1440 there are only two heights, so each round goes down to 1080 and back
    // up once.
    DesktopQuality q(1440, 0);
    std::vector<double> delays;
    double t = 0;
    for (int round = 0; round < 5; ++round) {
        // Poor until it steps down, then healthy until it steps back up.
        while (!window(q, t, 12, 0.5)) t += 2;
        // The loop exits without advancing past the window that stepped, so this moves t to its
        // closing time.
        t += 2;
        // Read right after the step down, which is what raises the delay.
        delays.push_back(q.probeDelay);
        while (!window(q, t, 12, 0.05)) t += 2;
        t += 2;
    }
    // 24 * 1.5 = 36, then 54 and 81; the next would be 121.5 and is held at 96. Stepping back up
    // does not reset the delay.
    EXPECT_EQ(delays, (std::vector<double>{36, 54, 81, 96, 96}));
}

}  // namespace
}  // namespace quendrift
