// The parts of a session's state that decide something on their own: the burst of capture restarts,
// the display made for a share once it shows its first picture, the cached "ready" of a capture, the
// WebRTC frame tokens of a window and the workspace a first panel's viewer is offered.

#include "host/session/SessionDisplays.hpp"
#include "host/session/SessionReadiness.hpp"
#include "host/session/SessionWindowInput.hpp"
#include "host/session/SessionWorkspace.hpp"
#include "host/limits.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quendrift {
namespace {

// The check comes before the count is raised, so one restart more than the limit gets through: a
// limit of 3 would pass restarts 1 to 4 and refuse the fifth.
TEST(SessionParts, CaptureRestartsAreCountedWithinABurstOnly) {
    SessionDisplays displays;
    double now = 100;
    for (int restart = 1; restart <= hostLimits::maxCaptureRestartCount + 1; ++restart) {
        // Old restarts are dropped first, then permission is asked, then the restart is noted.
        // Asking before dropping would judge by a burst that may already be over.
        displays.forgetRestartsBefore(now);
        ASSERT_TRUE(displays.mayRestartCapture()) << restart;
        EXPECT_EQ(displays.noteCaptureRestart(now), restart);
        now += 1;
    }
    displays.forgetRestartsBefore(now);
    EXPECT_FALSE(displays.mayRestartCapture()) << "the burst is spent";

    // The last restart was noted one second before the present value of now, so the gap becomes
    // the burst length plus one second and the count falls back to 0.
    now += hostLimits::captureRestartBurst;  // measured from the last restart: a burst later
    displays.forgetRestartsBefore(now);
    EXPECT_TRUE(displays.mayRestartCapture());
    EXPECT_EQ(displays.captureRestarts(), 0);
}

// A display made for a share counts as unshared until its first picture. Showing that picture
// hands the display out once and clears the unshared entry; a standard one is then remembered as
// the temporary display, a wide one is not.
TEST(SessionParts, OnlyAStandardDisplayMadeForTheShareStaysAsItsTemporaryDisplay) {
    using Display = SessionDisplays::Display;
    struct Case {
        const char* name;
        VirtualDisplayWorkspace::Mode mode;
        bool temporary;
    };
    for (const Case& c : {Case{"standard", VirtualDisplayWorkspace::Mode::standard, true},
                          Case{"wide", VirtualDisplayWorkspace::Mode::wide3440x1440, false}}) {
        const Display made{.id = Uuid::random(), .mode = c.mode, .displayID = 7};
        SessionDisplays displays(SessionDisplays::AtStart{.unsharedAllocation = made});
        EXPECT_TRUE(displays.awaitsFirstPicture()) << c.name;
        EXPECT_EQ(displays.showFirstPicture(), made) << c.name;
        EXPECT_FALSE(displays.awaitsFirstPicture()) << c.name;
        EXPECT_FALSE(displays.showFirstPicture()) << c.name << ": shown once";
        EXPECT_EQ(displays.temporaryStandardDisplay().has_value(), c.temporary) << c.name;
        EXPECT_FALSE(displays.takeUnsharedAllocation()) << c.name << ": nothing left to remove at the end";
    }
}

// The three calls that must leave the binding alone each miss in one respect: another display ID,
// the right ID with another epoch, and another panel. Only the matching ID and epoch together end
// it here.
TEST(SessionParts, AWideBindingEndsOnlyWithTheDisplayEpochOrPanelItNames) {
    const WideDisplayAffinity bound{WorkspacePanel::second, Uuid::random(), 9, Uuid::random()};
    SessionDisplays displays;
    displays.bindWide(bound);
    displays.forgetWideDisplay(8);
    displays.forgetWideDisplay(9, Uuid::random());
    displays.forgetWidePanel(WorkspacePanel::third);
    EXPECT_EQ(displays.wideAffinity(), bound);
    displays.forgetWideDisplay(9, bound.epoch);
    EXPECT_FALSE(displays.wideAffinity());
}

// The cache is keyed by capture revision, so a second message for the same capture is dropped even
// when its width differs.
TEST(SessionParts, TheFirstReadyOfACaptureStaysCachedAndReplaysAreSpaced) {
    SessionReadiness readiness;
    const Uuid first = Uuid::random();
    readiness.cacheReady(first, Json{{"type", "ready"}, {"width", 320}});
    readiness.cacheReady(first, Json{{"type", "ready"}, {"width", 640}});
    EXPECT_EQ(readiness.ready()->message["width"], 320) << "the capture's first ready stays";
    const Uuid next = Uuid::random();
    readiness.cacheReady(next, Json{{"type", "ready"}, {"width", 640}});
    EXPECT_EQ(readiness.ready()->captureRevision, next) << "a new capture's ready replaces it";

    EXPECT_TRUE(readiness.takeReplay(10, 0.75));
    EXPECT_FALSE(readiness.takeReplay(10.5, 0.75));
    // Exactly 0.75 s after the replay at 10 is enough. The refused attempt at 10.5 must not
    // restart the wait, or only 0.25 s would have passed.
    EXPECT_TRUE(readiness.takeReplay(10.75, 0.75));
}

// The token is the base plus the frame number. From a base of max - 1, frame 1 gives max; frame 2
// would wrap to 0 and could be taken for an early frame, so no token is given.
TEST(SessionParts, AWindowFrameTokenThatWouldOverflowIsNotNamed) {
    SessionWindowInput input;
    input.baseRTCFramesAt(std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(input.rtcFrameToken(1), std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(input.rtcFrameToken(2));
}

TEST(SessionParts, AWorkspaceIsNamedWhenItHasSeveralPanelsOrGrowsOnDemand) {
    EXPECT_FALSE(SessionWorkspace::offered(1, false).identifier());
    EXPECT_TRUE(SessionWorkspace::offered(1, true).identifier());
    EXPECT_TRUE(SessionWorkspace::offered(2, false).identifier());
    // Two equal offers still get different identifiers, so a workspace cannot be confused with
    // another of the same shape.
    EXPECT_NE(SessionWorkspace::offered(2, false).identifier(), SessionWorkspace::offered(2, false).identifier());

    auto workspace = SessionWorkspace::offered(2, false);
    const Json visible = Json::array({2});
    // Reading the report only checks it and returns the result; the workspace changes when show()
    // is given that result. Panel 2 is the last of the two offered, so 3 is refused below.
    auto report = workspace.reportedVisibility(&visible, 1);
    ASSERT_TRUE(report);
    EXPECT_FALSE(workspace.visibility().isVisible(2, 1)) << "a report holds only once shown";
    workspace.show(*report);
    EXPECT_TRUE(workspace.visibility().isVisible(2, 1));
    const Json outside = Json::array({3});
    EXPECT_FALSE(workspace.reportedVisibility(&outside, 1)) << "beyond the panels it may use";
}

}  // namespace
}  // namespace quendrift
