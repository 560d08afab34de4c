// The workspace's timing policies: the pressure ceiling, the viewer's visibility report and the
// video watchdog. Times are multiples of 1/8 s where windows are compared exactly.

#include "capture/WorkspaceCadence.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using Decision = WorkspaceCadence::VideoWatchdog::Decision;

// Each row replays its reports into a fresh WorkspaceCadence and then asks for the limit at one
// moment, so no row inherits a ceiling from the one before.
TEST(WorkspaceCadence, PressureRunsBecomeATemporaryCeiling) {
    struct Case {
        const char* name;
        std::vector<double> reports;
        double at;
        std::optional<int> limit;
    };
    // The rows sit on both sides of each boundary. A run ending at 100.375 gives a ceiling that
    // holds at 106.25 and is gone at exactly 106.375. While it lasts, one report is enough to
    // extend it: 105.5 moves the end to 111.5, so 111.375 is still limited. A report at 106.5
    // comes just as the ceiling from 100.5 ends, so it counts as the first of a new run and needs
    // 107 to follow it.
    const Case cases[] = {
        {"one report never limits", {100}, 100.125, std::nullopt},
        {"two reports 0.25 s apart: the run is too short", {100, 100.25}, 100.25, std::nullopt},
        {"a third report makes the run 0.375 s long", {100, 100.25, 100.375}, 100.375, 10},
        {"the ceiling lasts 6 s after the last report", {100, 100.25, 100.375}, 106.25, 10},
        {"and ends then", {100, 100.25, 100.375}, 106.375, std::nullopt},
        {"reports 4 s apart start separate runs", {100, 104, 108}, 108, std::nullopt},
        {"a report 5 s later while limited extends the ceiling", {100, 100.5, 105.5}, 111.375, 10},
        {"after a ceiling, a fresh run of reports starts the next", {100, 100.5, 106.5, 107}, 107, 10},
        {"and a single report after it does not", {100, 100.5, 106.5}, 106.5, std::nullopt},
    };
    for (const auto& c : cases) {
        WorkspaceCadence cadence;
        for (double t : c.reports) cadence.observePressure(t);
        EXPECT_EQ(cadence.backgroundFrameLimit(c.at), c.limit) << c.name;
    }
}

TEST(WorkspaceCadence, CeilingSettlesAfterThreeSecondsAndSparesTheFocus) {
    WorkspaceCadence cadence;
    cadence.observePressure(10);
    // This second report makes a run of 0.5 s, so the ceiling starts here: it settles at 13.5 and
    // ends at 16.5, both exact.
    cadence.observePressure(10.5);
    EXPECT_FALSE(cadence.backgroundLimitHasSettled(13.375));
    EXPECT_TRUE(cadence.backgroundLimitHasSettled(13.5));
    EXPECT_FALSE(cadence.backgroundLimitHasSettled(16.5)) << "over once the ceiling ends";

    struct Case {
        bool focused, offscreen;
        double at;
        std::optional<int> limit;
    };
    // The ceiling is over at 20, yet an unfocused offscreen panel is still held to 10: being
    // offscreen limits it without any pressure. Focus outranks both reasons.
    const Case cases[] = {
        {true, true, 11, std::nullopt}, {true, false, 11, std::nullopt}, {false, true, 11, 10},
        {false, false, 11, 10},         {false, true, 20, 10},           {false, false, 20, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cadence.frameLimit(c.at, c.focused, c.offscreen), c.limit)
            << "focused " << c.focused << " offscreen " << c.offscreen << " at " << c.at;
}

TEST(WorkspaceVisibility, AcceptsOnlyDistinctPanelNumbers) {
    struct Case {
        const char* name;
        const char* json;
        bool accepted;
    };
    // Only JSON integers from 1 to the panel count of 2 pass, so 1.0 is refused although its value
    // is whole. Order does not matter, and both an empty list and null are valid reports.
    const Case cases[] = {
        {"repeated", "[1, 1]", false},  {"zero", "[0]", false},         {"boolean", "[true]", false},
        {"fraction", "[1.5]", false},   {"float integer", "[1.0]", false}, {"above the count", "[3]", false},
        {"too many", "[1, 2, 1]", false}, {"not an array", "2", false}, {"string", "[\"1\"]", false},
        {"both panels", "[2, 1]", true}, {"empty", "[]", true},         {"null", "null", true},
    };
    for (const auto& c : cases) {
        WorkspaceCadence::Visibility visibility;
        const Json first = Json::parse("[1]");
        // An accepted report at 10 gives every row something to lose: it shows panel 1 and expires
        // at 15.
        ASSERT_TRUE(visibility.update(&first, 2, 10));
        const Json value = Json::parse(c.json);
        EXPECT_EQ(visibility.update(&value, 2, 20), c.accepted) << c.name;
        if (!c.accepted) {
            // The time is an argument, so the check can ask about 11 after the report at 20 was
            // refused. Had the refused report been stored, the expiry would no longer be 15.
            EXPECT_TRUE(visibility.isVisible(1, 11)) << c.name << ": a refused report changes nothing";
            EXPECT_EQ(visibility.expiresAt, 15) << c.name;
        }
    }
}

TEST(WorkspaceVisibility, ReportsCountForFiveSeconds) {
    WorkspaceCadence::Visibility visibility;
    // Before the first report a panel is neither offscreen nor visible. The two answers are not
    // opposites, so one must not be derived by negating the other.
    EXPECT_FALSE(visibility.isOffscreen(1, 0));
    EXPECT_FALSE(visibility.isVisible(1, 0));

    const Json one = Json::parse("[1]");
    ASSERT_TRUE(visibility.update(&one, 2, 100));
    EXPECT_TRUE(visibility.isVisible(1, 104.875));
    EXPECT_FALSE(visibility.isOffscreen(1, 104.875));
    EXPECT_TRUE(visibility.isOffscreen(2, 104.875));
    EXPECT_FALSE(visibility.isVisible(2, 104.875));
    EXPECT_FALSE(visibility.isVisible(1, 105)) << "5 s old: neither";
    EXPECT_FALSE(visibility.isOffscreen(2, 105));

    // An empty list is a real report that puts every panel offscreen, unlike null or an absent
    // key, which leave the state unknown.
    const Json none = Json::array();
    ASSERT_TRUE(visibility.update(&none, 2, 200));
    EXPECT_TRUE(visibility.isOffscreen(1, 201));
    EXPECT_TRUE(visibility.isOffscreen(2, 201));
    EXPECT_FALSE(visibility.isVisible(1, 201));

    const Json null;
    ASSERT_TRUE(visibility.update(&null, 2, 202));
    EXPECT_FALSE(visibility.isOffscreen(1, 202)) << "null clears the report at once";
    // Puts a report back first, so that the absent key in the next line has something to clear.
    ASSERT_TRUE(visibility.update(&none, 2, 203));
    ASSERT_TRUE(visibility.update(nullptr, 2, 204));
    EXPECT_FALSE(visibility.isOffscreen(1, 204)) << "so does an absent key";
}

// ---- Video watchdog -------------------------------------------------------------------------------

struct Step {
    // The scenarios use designated initializers, which must follow the declaration order, so
    // reordering these fields breaks them.
    double at;
    bool offscreen = false;
    // When the current stall began; empty means that the stream is moving.
    std::optional<double> blockedSince = std::nullopt;
    bool writing = false;
    bool mayRetryVisible = false;
    Decision expected = Decision::wait;
    bool acknowledge = false;  // an acknowledgement arrives before this step
};

// One watchdog lives through all the steps, so each expected decision depends on the steps before
// it, and their times must not go backwards.
void run(const char* name, const std::vector<Step>& steps) {
    WorkspaceCadence::VideoWatchdog watchdog;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        if (s.acknowledge) watchdog.acknowledge();
        EXPECT_EQ(watchdog.update(s.offscreen, s.blockedSince, s.writing, s.mayRetryVisible, s.at), s.expected)
            << name << ", step " << i << " at " << s.at;
    }
}

TEST(VideoWatchdog, Scenarios) {
    using D = Decision;
    run("a moving stream is left alone", {{.at = 10}, {.at = 100}});
    run("a stall expires after 6 s",
        {{.at = 105, .blockedSince = 100}, {.at = 105.875, .blockedSince = 100}, {.at = 106, .blockedSince = 100, .expected = D::expired}});
    run("a write in progress waits",
        {{.at = 110, .blockedSince = 100, .writing = true}});
    // The restart at 101 opens a new 6 s period. Counted from the block at 99, expiry would
    // already have come at 105.
    run("a panel back from offscreen while blocked restarts, then expires 6 s later",
        {{.at = 100, .offscreen = true, .blockedSince = 99},
         {.at = 101, .blockedSince = 99, .expected = D::restart},
         {.at = 106.875, .blockedSince = 99},
         {.at = 107, .blockedSince = 99, .expected = D::expired}});
    // The stall began at 100.5, but the return was seen at 101. At 106.875 it is 6.375 s old and
    // still waits, which shows that the return sets the start.
    run("back from offscreen and moving: the stall counts from the return",
        {{.at = 100, .offscreen = true},
         {.at = 101},
         {.at = 106.875, .blockedSince = 100.5},
         {.at = 107, .blockedSince = 100.5, .expected = D::expired}});
    // From 100.5 to 104.5 uses 4 s. The clock then stands still however long the panel is away,
    // and the return at 300 leaves until 302.
    run("a recovery started 4 s before going offscreen resumes with 2 s left",
        {{.at = 100, .offscreen = true, .blockedSince = 99},
         {.at = 100.5, .blockedSince = 99, .expected = D::restart},
         {.at = 104.5, .offscreen = true, .blockedSince = 99},
         {.at = 200, .offscreen = true, .blockedSince = 99},
         {.at = 300, .blockedSince = 99},
         {.at = 301.875, .blockedSince = 99},
         {.at = 302, .blockedSince = 99, .expected = D::expired}});
    // All 6 s, from 100.5 to 106.5, have passed when the panel is first seen offscreen. That step
    // still waits, and the next visible one expires without another restart.
    run("a recovery that ran out while offscreen expires on return",
        {{.at = 100, .offscreen = true, .blockedSince = 99},
         {.at = 100.5, .blockedSince = 99, .expected = D::restart},
         {.at = 106.5, .offscreen = true, .blockedSince = 99},
         {.at = 107, .blockedSince = 99, .expected = D::expired}});
    // The stall at 120 is judged by its own age of 5 s; a recovery still counting from 100.5 would
    // have expired.
    run("an acknowledgement ends the recovery",
        {{.at = 100, .offscreen = true, .blockedSince = 99},
         {.at = 100.5, .blockedSince = 99, .expected = D::restart},
         {.at = 110, .acknowledge = true},
         {.at = 120, .blockedSince = 115}});
    // The retry at 103 does not move the deadline: expiry still comes 6 s after 100. At 105.875
    // the stall is old enough for a retry, but the last was under 15 s ago.
    run("a visible panel is retried after 3 s, at most once per 15 s",
        {{.at = 102.875, .blockedSince = 100, .mayRetryVisible = true},
         {.at = 103, .blockedSince = 100, .mayRetryVisible = true, .expected = D::retryVisible},
         {.at = 105.875, .blockedSince = 100, .mayRetryVisible = true},
         {.at = 106, .blockedSince = 100, .mayRetryVisible = true, .expected = D::expired}});
    // At 107.5 the new stall is 4 s old, but the last retry was only 4.5 s ago. At 118 exactly 15
    // s have passed, so a retry is due again.
    run("the retry period holds across acknowledgements",
        {{.at = 103, .blockedSince = 100, .mayRetryVisible = true, .expected = D::retryVisible},
         {.at = 104, .blockedSince = 103.5, .mayRetryVisible = true, .acknowledge = true},
         {.at = 107.5, .blockedSince = 103.5, .mayRetryVisible = true},
         {.at = 118, .blockedSince = 114, .mayRetryVisible = true, .expected = D::retryVisible}});
    run("without leave to retry a visible stall just waits, then expires",
        {{.at = 104, .blockedSince = 100}, {.at = 106, .blockedSince = 100, .expected = D::expired}});
}

}  // namespace
}  // namespace quendrift
