// The steps of a LAN video's bitrate, their spacing and the ends of each ladder.

#include "host/video/BitrateLadder.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace quendrift {
namespace {

using Step = BitrateLadder::Step;

// The ladder of this profile has 4,000,000 at step 1, the same as the profile's own rate, so a
// step down from index 2 changes the index but not the rate; the rate first falls at step 0, to
// 3,000,000.
const VideoProfile desktop4M{1920, 1080, 30, 4'000'000, false, true, false};
constexpr double now = 100;

TEST(BitrateLadder, StepsAreSpacedAndStopAtTheEnds) {
    struct Case {
        const char* name;
        VideoProfile profile;
        std::size_t index;
        // Both limits are exclusive: a step down is refused at 1.5 and given at 1.6, a step up is
        // refused at 12 and given at 12.1.
        double since;  // seconds since the last move
        bool worse;
        std::optional<Step> step;
    };
    const Case cases[] = {
        {"mobile down", VideoProfile::mobile, 2, 1.6, true, Step{1, 2'500'000}},
        {"mobile down too soon", VideoProfile::mobile, 2, 1.5, true, std::nullopt},
        {"mobile up", VideoProfile::mobile, 2, 12.1, false, Step{3, 12'000'000}},
        {"mobile up too soon", VideoProfile::mobile, 2, 12, false, std::nullopt},
        {"mobile up after a down's spacing only", VideoProfile::mobile, 2, 2, false, std::nullopt},
        {"mobile at the top", VideoProfile::mobile, 3, 20, false, std::nullopt},
        {"mobile at the bottom", VideoProfile::mobile, 0, 20, true, std::nullopt},
        {"desktop 4 Mb/s down", desktop4M, 2, 2, true, Step{1, 4'000'000}},
        {"desktop 4 Mb/s bottom step", desktop4M, 1, 2, true, Step{0, 3'000'000}},
    };
    for (const auto& c : cases) {
        // The last move is placed in the past, e.g. 100 - 1.5 = 98.5. The values 1.5 and 12 are
        // exact in a double, so the two boundary cases sit exactly on the limit.
        BitrateLadder ladder(c.index, now - c.since);
        EXPECT_EQ(ladder.next(c.profile, c.worse, now), c.step) << c.name;
    }
}

TEST(BitrateLadder, ATakenStepRestartsTheSpacingAndARestartReturnsToTheInitialStep) {
    BitrateLadder ladder(0.0);
    EXPECT_EQ(ladder.index(), 2);
    EXPECT_EQ(ladder.rate(VideoProfile::mobile), 5'000'000);

    auto down = ladder.next(VideoProfile::mobile, true, 2);
    ASSERT_TRUE(down);
    ladder.take(*down, 2);
    EXPECT_EQ(ladder.rate(VideoProfile::mobile), 2'500'000);
    // Only 1 s has passed since the step taken at 2. Counted from the ladder's start at 0 it would
    // be 3 s and the step would be due.
    EXPECT_FALSE(ladder.next(VideoProfile::mobile, true, 3)) << "the spacing counts from the step just taken";
    EXPECT_TRUE(ladder.next(VideoProfile::mobile, true, 3.6));

    ladder.restart(50);
    EXPECT_EQ(ladder.index(), 2);
    EXPECT_EQ(ladder.lastChange(), 50);
}

TEST(BitrateLadder, TheRateOfAnIndexBeyondTheLadderIsItsEnd) {
    EXPECT_EQ(BitrateLadder(9, 0).rate(VideoProfile::mobile), 12'000'000);
    // One below 9 is 8, still past the last index 3, so the result is held to 3.
    EXPECT_EQ(BitrateLadder(9, 0).next(VideoProfile::mobile, true, 10), Step({3, 12'000'000}))
        << "a step down from beyond the top lands on the top";
}

}  // namespace
}  // namespace quendrift
