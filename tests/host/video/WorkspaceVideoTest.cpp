// A workspace's video in virtual time: the frame ceilings of two panels under pressure and under the
// viewer's visibility reports, first on the road alone over a table of sessions, then through the Host;
// and the watch over a stalled LAN stream (recovered with a key frame of a new generation, or ended with
// "network").

#include "host/ShareRig.hpp"

#include "host/video/WorkspaceVideo.hpp"
#include "support/LogRecorder.hpp"
#include "support/SessionFakes.hpp"

namespace quendrift {
namespace {

using testing::FakeRTCPeer;
using testing::FakeSessions;
using testing::HostHarness;
using testing::LogRecorder;
using testing::ShareRig;

// The road alone: three publishing WebRTC panels of one viewer, who works in the first.
struct WorkspaceVideoAlone : ::testing::Test {
    void SetUp() override {
        auto display = h.plugInDisplay("Main", 1);
        for (auto panel : {WorkspacePanel::primary, WorkspacePanel::second, WorkspacePanel::third}) {
            auto source = h.displaySource(display);
            sessions.add(std::make_shared<FakeRTCPeer>(), std::make_shared<RemoteInput>(source, std::nullopt), panel,
                         true, "DEVICE-1", h.queue.now());
        }
        inputPeer = sessions.first->peer()->id();
    }
    WorkspaceVideo::Panels panels() const {
        return {sessions.first, sessions.additional, inputPeer, std::nullopt, vpnPeers};
    }
    std::optional<std::int64_t> limit(WorkspacePanel panel) const {
        return sessions.panelSession(panel)->workspace().frameLimit();
    }
    double now() const { return h.queue.now(); }

    HostHarness h;  // only its simulated computer: no Host is made
    FakeSessions sessions;
    std::optional<Uuid> inputPeer;
    std::set<Uuid> vpnPeers;
    WorkspaceVideo road;
};

TEST_F(WorkspaceVideoAlone, PressureAndTheViewersReportSetEachPanelsCeiling) {
    road.update(panels(), now());
    for (auto panel : {WorkspacePanel::primary, WorkspacePanel::second, WorkspacePanel::third})
        EXPECT_FALSE(limit(panel)) << "no pressure, no report: every panel at its full rate";

    // The viewer shows the first two panels: the third runs at the background rate.
    const Json visible = Json::array({1, 2});
    sessions.first->workspace().offerPanels(3);  // the viewer's three panels
    auto shown = sessions.first->workspace().reportedVisibility(&visible, now());
    ASSERT_TRUE(shown);
    sessions.first->workspace().show(*shown);
    road.update(panels(), now());
    EXPECT_FALSE(limit(WorkspacePanel::primary));
    EXPECT_FALSE(limit(WorkspacePanel::second));
    EXPECT_EQ(limit(WorkspacePanel::third), WorkspaceCadence::backgroundFrameLimitValue);

    // A run of pressure long enough puts every panel but the one the viewer works in under the ceiling.
    road.observePressure(panels(), now());
    for (int i = 0; i < 2; ++i) {
        h.queue.advance(0.2);
        road.observePressure(panels(), now());
    }
    EXPECT_TRUE(road.reduced(now()));
    EXPECT_FALSE(limit(WorkspacePanel::primary)) << "the focused panel keeps its rate";
    EXPECT_EQ(limit(WorkspacePanel::second), WorkspaceCadence::backgroundFrameLimitValue);

    // Once only one panel publishes, nothing is reduced any more.
    sessions.additional.clear();
    road.update(panels(), now());
    EXPECT_FALSE(road.reduced(now()));
    EXPECT_FALSE(limit(WorkspacePanel::primary));
}

TEST_F(WorkspaceVideoAlone, PressureCountsOnlyWhileSeveralPanelsPublish) {
    sessions.additional.at(WorkspacePanel::second)->readiness().stopPublishing();
    sessions.additional.at(WorkspacePanel::third)->readiness().stopPublishing();
    for (int i = 0; i < 4; ++i) {
        road.observePressure(panels(), now());
        h.queue.advance(0.2);
    }
    EXPECT_FALSE(road.reduced(now()));
    EXPECT_FALSE(road.videoAckExpired(*sessions.first, panels(), now() + 60)) << "WebRTC video is not watched here";
}

struct Workspace : ::testing::Test, ShareRig {
    void SetUp() override {
        display = plugInDisplay("Main", 1);
        side = plugInDisplay("Side", 2);
        start();
    }

    // The first panel on the main display (the viewer works in it) and a second panel on the side display.
    void shareTwo() {
        first = lanViewer(true);
        second = lanViewer(true);
        primary = session(first->peer, displaySource(display));
        primary->workspace() = SessionWorkspace::named("W", primary->workspace().panelCount(), primary->workspace().dynamic());
        primary->workspace().offerPanels(2);
        prepare(primary);
        panel2 = session(second->peer, displaySource(side), WorkspacePanel::second);
        prepare(panel2);
        host->panelInput().setInputPeer(first->peer->id());
        ASSERT_TRUE(primary->readiness().publishing() && panel2->readiness().publishing());
    }

    void visible(const Json& panels) {
        first->viewer->send({{"type", "workspaceVisibility"}, {"visible", panels}});
        queue.runUntilIdle();
    }

    int ceilingLines(int panel, int limit) const {
        int count = 0;
        const std::string line = "Workspace panel " + std::to_string(panel) + " frame ceiling: " + std::to_string(limit);
        for (const auto& l : log.lines()) count += l.message == line;
        return count;
    }

    // Whether the last video packet the viewer got is a key frame.
    static bool lastIsKey(const LanViewer& viewer) {
        auto video = viewer.video();
        return !video.empty() && video.back().body.at(12) == 1;
    }

    LogRecorder log;
    platform::DisplayID side = 0;
    std::unique_ptr<LanViewer> first, second;
    std::shared_ptr<Host::Session> primary, panel2;
};

TEST_F(Workspace, TwoPanelsUnderPressureSettleAtTheBackgroundLimit) {
    shareTwo();
    EXPECT_FALSE(panel2->workspace().frameLimit());
    // The second panel's viewer acknowledges nothing: after 6 frames its encoder is out of credit and
    // reports pressure at most every 250 ms.
    for (int i = 0; i < 7; ++i) picture(Source::display(side));
    for (int i = 0; i < 2; ++i) {
        queue.advance(0.25);
        picture(Source::display(side));
    }
    EXPECT_EQ(panel2->workspace().frameLimit(), 10);
    EXPECT_FALSE(primary->workspace().frameLimit()) << "the panel the viewer works in keeps its full rate";
    EXPECT_EQ(ceilingLines(2, 10), 1);

    // The pressure goes on for 3 s more: the ceiling has settled, and the viewer hears that it holds.
    for (int i = 0; i < 12; ++i) {
        queue.advance(0.25);
        picture(Source::display(side));
    }
    EXPECT_EQ(panel2->workspace().frameLimit(), 10);
    EXPECT_EQ(ceilingLines(2, 10), 1) << "an unchanged ceiling is not logged again";
    EXPECT_TRUE(host->workspaceVideo().cadence().backgroundLimitHasSettled(queue.now()));
    first->viewer->send({{"type", "ping"}, {"time", 1}});
    queue.runUntilIdle();
    EXPECT_EQ(first->messages().back().value("workspaceReduced", false), true);
}

TEST_F(Workspace, APanelTheViewerDoesNotShowRunsAtTenUntilTheReportIsOld) {
    shareTwo();
    visible({1});
    EXPECT_EQ(panel2->workspace().frameLimit(), 10);
    EXPECT_FALSE(primary->workspace().frameLimit());
    visible({1});
    EXPECT_EQ(ceilingLines(2, 10), 1);

    visible({1, 1});  // refused: nothing changes
    EXPECT_EQ(panel2->workspace().frameLimit(), 10);
    visible({2, 1});
    EXPECT_FALSE(panel2->workspace().frameLimit());
    visible(Json::array());
    EXPECT_EQ(panel2->workspace().frameLimit(), 10);
    // Five seconds on, the report no longer counts: the tick lifts the ceiling.
    queue.advance(6);
    EXPECT_FALSE(panel2->workspace().frameLimit());
}

TEST_F(Workspace, AStalledPanelThatComesBackIsRestartedWithAKeyFrameThenEnded) {
    shareTwo();
    for (int i = 0; i < 6; ++i) picture(Source::display(side));
    ASSERT_EQ(panel2->videoFlow().inFlight(), 6u);
    visible({1});
    const auto generation = panel2->videoFlow().generation();
    queue.advance(2);  // a tick while the panel is not shown: the watchdog waits

    visible({1, 2});
    EXPECT_EQ(panel2->videoFlow().generation(), generation + 1) << "the stream restarts at a new generation";
    EXPECT_TRUE(panel2->videoFlow().inFlight() <= 1u) << "the frames in flight were given up";
    queue.runUntilIdle();
    EXPECT_TRUE(lastIsKey(*second)) << "and a key frame follows at once";

    // No acknowledgement within the recovery window: the panel's video is declared dead.
    for (int i = 0; i < 3; ++i) {
        queue.advance(2);
        visible({1, 2});
    }
    queue.advance(0.5);
    EXPECT_FALSE(host->additionalSessions().contains(WorkspacePanel::second));
    auto messages = second->messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().value("type", ""), "ended");
    EXPECT_EQ(messages.back().value("code", ""), "network");
    EXPECT_EQ(messages.back().value("message", ""), "두 번째 화면의 영상 응답이 없습니다.");
    EXPECT_TRUE(host->session()) << "the first panel goes on";
}

TEST_F(Workspace, AFirstPanelNeverAcknowledgedEndsTheShareAfterSixSeconds) {
    first = lanViewer(true);
    primary = session(first->peer, displaySource(display));
    prepare(primary);
    for (int i = 0; i < 6; ++i) picture();
    ASSERT_EQ(primary->videoFlow().inFlight(), 6u);
    queue.advance(5.9);
    EXPECT_TRUE(host->session());
    queue.advance(2.1);
    EXPECT_FALSE(host->session());
    EXPECT_EQ(first->messages().back().value("code", ""), "network");
    bool logged = false;
    for (const auto& line : log.lines())
        logged |= line.message.rfind("Video ACK expired on panel 1: 6 pending", 0) == 0 &&
                  line.message.find("last ACK -1 ms") != std::string::npos;
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace quendrift
