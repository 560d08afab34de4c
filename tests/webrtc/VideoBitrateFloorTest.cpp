#include "webrtc/VideoBitrateFloor.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

TEST(VideoBitrateFloorTest, LaddersAndLimits) {
    struct Case {
        int fps;
        std::vector<std::int64_t> levels;
        std::vector<std::int64_t> encoderLimits;
    };
    const std::vector<Case> cases{
        {30,
         {20'000'000, 10'000'000, 6'000'000, 4'000'000, 2'500'000, 0},
         {12'000'000, 6'000'000, 4'000'000, 4'000'000, 4'000'000, 12'000'000}},
        {60,
         {30'000'000, 20'000'000, 10'000'000, 6'000'000, 4'000'000, 2'500'000, 0},
         {15'000'000, 12'000'000, 6'000'000, 4'000'000, 4'000'000, 4'000'000, 15'000'000}},
        {24,
         {20'000'000, 10'000'000, 6'000'000, 4'000'000, 2'500'000, 0},
         {12'000'000, 6'000'000, 4'000'000, 4'000'000, 4'000'000, 12'000'000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fps);
        VideoBitrateFloor floor(c.fps);
        EXPECT_EQ(floor.levels(), c.levels);
        // Walk down the ladder with three lossy samples per step, checking each rung's figures.
        double now = 0;
        for (std::size_t level = 0; level < c.levels.size(); ++level) {
            EXPECT_EQ(floor.level(), level);
            EXPECT_EQ(floor.bitrate(), c.levels[level]);
            EXPECT_EQ(floor.minimum(), std::max<std::int64_t>(c.levels[level], 300'000));
            EXPECT_EQ(floor.encoderLimit(), c.encoderLimits[level]);
            floor.update(100, 50, now += 1);
            floor.update(100, 50, now += 1);
            auto moved = floor.update(100, 50, now += 1);
            if (level + 1 < c.levels.size()) EXPECT_EQ(moved, c.levels[level + 1]);
            else EXPECT_EQ(moved, std::nullopt) << "no rung below the last";
        }
        EXPECT_EQ(floor.minimum(), 300'000);
    }
}

TEST(VideoBitrateFloorTest, LossyNeedsThirtyPacketsAndThreePercent) {
    struct Case {
        std::int64_t sent, lost;
        bool lossy;
    };
    for (const auto& c : {Case{29, 29, false}, Case{100, 3, true}, Case{100, 2, false}, Case{30, 1, true},
                          Case{30, 0, false}, Case{1000, 30, true}, Case{1000, 29, false}, Case{0, 0, false}}) {
        SCOPED_TRACE(std::to_string(c.sent) + "/" + std::to_string(c.lost));
        EXPECT_EQ(VideoBitrateFloor::isLossy(c.sent, c.lost), c.lossy);
    }
}

struct Sample {
    double now;
    bool lossy;
    std::optional<std::int64_t> expected;
};

void run(VideoBitrateFloor& floor, const std::vector<Sample>& samples) {
    for (const auto& s : samples) {
        SCOPED_TRACE("at " + std::to_string(s.now));
        EXPECT_EQ(floor.update(100, s.lossy ? 10 : 0, s.now), s.expected);
    }
}

TEST(VideoBitrateFloorTest, StepsDownOnSustainedLossWithinAMinute) {
    VideoBitrateFloor spread;
    // Three lossy samples 61 s apart: the oldest always left the window.
    run(spread, {{0, true, std::nullopt}, {61, true, std::nullopt}, {122, true, std::nullopt}, {183, true, std::nullopt}});
    EXPECT_EQ(spread.level(), 0u);

    VideoBitrateFloor floor;
    run(floor, {{0, true, std::nullopt}, {30, false, std::nullopt}, {60, true, std::nullopt},
                {60, true, 10'000'000}});  // 0, 60 and 60 all lie within 60 s of 60
    // The lossy times were emptied with the step: two more are not enough.
    run(floor, {{61, true, std::nullopt}, {62, true, std::nullopt}, {63, true, 6'000'000}});
}

TEST(VideoBitrateFloorTest, ClimbsAfterCalmAndWaitsLongerAfterAFailedClimb) {
    VideoBitrateFloor floor;
    run(floor, {{0, true, std::nullopt}, {1, true, std::nullopt}, {2, true, 10'000'000}});
    // Calm counts from the step (2): 120 s later the floor climbs.
    run(floor, {{3, false, std::nullopt}, {121.9, false, std::nullopt}, {122, false, 20'000'000}});
    EXPECT_DOUBLE_EQ(floor.retryAfter(), 120);
    // Three lossy samples within 60 s of the climb: down again, and the next climb waits twice as long.
    run(floor, {{130, true, std::nullopt}, {140, true, std::nullopt}, {181.5, true, 10'000'000}});
    EXPECT_DOUBLE_EQ(floor.retryAfter(), 240);
    run(floor, {{300, false, std::nullopt}, {421.4, false, std::nullopt}, {421.5, false, 20'000'000}});
    // A step down later than 60 s after the climb keeps the wait.
    run(floor, {{482, true, std::nullopt}, {483, true, std::nullopt}, {484, true, 10'000'000}});
    EXPECT_DOUBLE_EQ(floor.retryAfter(), 240);
    // A lossy sample clears the calm start: the wait starts again from the next calm sample.
    run(floor, {{600, false, std::nullopt}, {700, true, std::nullopt}, {701, false, std::nullopt},
                {940.9, false, std::nullopt}, {941, false, 20'000'000}});
}

TEST(VideoBitrateFloorTest, RetryWaitDoublesUpTo960Seconds) {
    VideoBitrateFloor floor;
    double now = 0;
    auto stepDown = [&] {
        floor.update(100, 10, now += 1);
        floor.update(100, 10, now += 1);
        return floor.update(100, 10, now += 1);
    };
    ASSERT_EQ(stepDown(), 10'000'000);
    for (double expected : {240.0, 480.0, 960.0, 960.0}) {
        const double wait = floor.retryAfter();
        now += 1;
        floor.update(100, 0, now);
        ASSERT_EQ(floor.update(100, 0, now + wait), 20'000'000);
        now += wait;
        ASSERT_EQ(stepDown(), 10'000'000);
        EXPECT_DOUBLE_EQ(floor.retryAfter(), expected);
    }
}

TEST(VideoBitrateFloorTest, LossyOrCalmSamplesShortOfAStepReturnNothing) {
    VideoBitrateFloor floor;
    run(floor, {{0, true, std::nullopt}, {1, true, std::nullopt}, {2, true, 10'000'000}});
    run(floor, {{3, false, std::nullopt}, {100, true, std::nullopt}, {122, false, std::nullopt},
                {241.9, false, std::nullopt}, {242, false, 20'000'000}});
    EXPECT_EQ(floor.update(100, 10, 243), std::nullopt);
    EXPECT_EQ(floor.level(), 0u);
}

}  // namespace
}  // namespace quendrift
