// Further panels over real TLS 1.3 on 127.0.0.1: a viewer that shows a device's first panel opens a
// second connection for panel 2 with the workspace secret, the user picks what it shows, and the panel
// runs beside the first until the first panel's viewer goes. Then the refusals of such a request, and
// the ways it goes that a LAN test cannot reach (a WebRTC first panel still proving its route, a wide
// or new virtual display, a pre-approval) on recording peers.

#include "host/PanelsOverTlsRig.hpp"

#include "host/Texts.hpp"
#include "host/share/Texts.hpp"
#include "platform/sim/MemoryDefaults.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using testing::FakeRTCPeer;
using testing::RecordingPeer;
using testing::TestViewer;

using testing::refusal;
using testing::wireWorkspace;

class PanelsOverTls : public testing::PanelsOverTlsRig {};

// The second panel's request is tied to the share by the workspace secret that the first panel's
// viewer got. Ending the first panel must therefore take the second along, though the two have
// separate connections.
TEST_F(PanelsOverTls, ASecondPanelAsksWithTheWorkspaceSecretRunsBesideTheFirstAndEndsWithIt) {
    auto workspace = sharePrimary();
    ASSERT_FALSE(workspace.empty());
    // Something is picked before the panel asks, so the empty picker checked below shows that the
    // request cleared the choice.
    h.host->sources().select("display-" + std::to_string(main));

    auto& panel = connect();
    panel.send(connectMessage({{"display", 2}, {"workspace", workspace}}));
    EXPECT_EQ(panel.nextMessage(), (Json{{"type", "pending"}}));
    const auto& approval = *h.host->published().approval;
    ASSERT_TRUE(approval);
    // The approval's kind is a variant; get_if gives null for any other kind of prompt, which the
    // assertion catches before the fields are read.
    const auto* asked = std::get_if<Approval::AdditionalDisplay>(&approval->kind);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->panel, WorkspacePanel::second);
    EXPECT_EQ(asked->workspace, workspace);
    EXPECT_FALSE(h.host->published().sourceID->has_value()) << "the picker starts empty for the new panel";

    auto ready = allow(panel, side);
    EXPECT_EQ(ready.value("sourceKind", ""), "physicalDisplay");
    EXPECT_FALSE(ready.contains("inputHandoff")) << "only the first panel hands input over";
    ASSERT_TRUE(h.host->additionalSessions().contains(WorkspacePanel::second));
    // Copied out of the map, because the entry is gone by the time the session is checked again
    // after the end.
    const auto session = h.host->additionalSessions().at(WorkspacePanel::second);
    EXPECT_TRUE(session->readiness().publishing());
    EXPECT_EQ(session->input()->source().displayID(), side);
    EXPECT_EQ(h.host->published().sharedPanels->size(), 2u);

    // The first panel's viewer goes: the whole share ends, the LAN panel's connection closes at once.
    primary->close();
    // Either way of closing passes here; only a connection that is still open fails.
    EXPECT_NE(panel.waitForEnd(), TestViewer::End::open);
    EXPECT_FALSE(h.host->session());
    EXPECT_TRUE(h.host->additionalSessions().empty());
    EXPECT_FALSE(session->readiness().publishing());
    EXPECT_EQ(*h.host->published().notice, "뷰어의 연결이 종료되었습니다.");
    // Looks through everything the panel's viewer received, since an "ended" message at any point
    // would break the rule that it closes silently. Only packets of type 1 are read as JSON.
    for (const auto& packet : panel.packets()) {
        if (packet.type == 1) {
            EXPECT_NE(packet.json().value("type", ""), "ended") << "closed without a word";
        }
    }
}

TEST_F(PanelsOverTls, AWideRequestGetsANewDisplayWithoutAPromptAndTheDisplayGoesThirtySecondsAfterTheViewer) {
    // Here workspace holds the virtual displays, and the share's secret is kept in secret; in the
    // other tests of this fixture workspace is the secret.
    auto workspace = wireWorkspace(h);
    auto& first = connect();
    first.send(connectMessage({{"workspaceDynamic", true}}));
    EXPECT_EQ(first.nextMessage(), (Json{{"type", "pending"}}));
    const auto secret = allow(first, main).value("workspace", "");
    ASSERT_FALSE(secret.empty());

    auto& panel = connect();
    // The wide mode replaces the user's choice of a source: the viewer hears "pending" with a
    // reason while the display is made, then "ready", and the test never calls allow for this
    // panel.
    panel.send(connectMessage({{"display", 2}, {"workspace", secret}, {"workspaceWideMode", "3440x1440"}}));
    EXPECT_EQ(awaitMessage(panel), (Json{{"type", "pending"}, {"reason", "preparing-wide"}}));
    auto ready = awaitMessage(panel);
    ASSERT_TRUE(ready);
    ASSERT_EQ(ready->value("type", ""), "ready") << ready->dump();
    EXPECT_FALSE(h.host->published().approval->has_value()) << "a new wide display needs no prompt";
    ASSERT_EQ(workspace->displays().size(), 1u);
    const auto made = workspace->displays()[0];
    EXPECT_EQ(made.mode, VirtualDisplayWorkspace::Mode::wide3440x1440);
    ASSERT_TRUE(h.host->additionalSessions().contains(WorkspacePanel::second));
    const auto session = h.host->additionalSessions().at(WorkspacePanel::second);
    EXPECT_EQ(session->input()->source().displayID(), made.displayID);
    // The session remembers which virtual display it was given by id as well as by display ID, so
    // both must name the one display that was made.
    ASSERT_TRUE(session->displays().wideAffinity());
    EXPECT_EQ(session->displays().wideAffinity()->id, made.id);

    // The panel's viewer leaves: the display stays for its return, then goes.
    panel.close();
    // The thirty seconds begin when the host lets go of the session, so the test first waits for
    // that. Then 29 s must keep the display and 2 more, 31 in all, must remove it.
    EXPECT_TRUE(h.queue.runUntil([&] { return !h.host->additionalSessions().contains(WorkspacePanel::second); }));
    h.queue.advance(29);
    EXPECT_EQ(workspace->displays().size(), 1u) << "kept for the viewer's return";
    h.queue.advance(2);
    EXPECT_TRUE(workspace->displays().empty());
}

// First the refusals that depend on the request alone, then those that depend on what the host is
// doing at the moment. The order of the second half matters, as each step relies on the prompt or
// session left by the one before.
TEST_F(PanelsOverTls, RefusedPanelRequests) {
    auto workspace = sharePrimary();
    ASSERT_FALSE(workspace.empty());
    const auto first = refusal(texts::share::connectFirstPanel, "workspace");
    struct Case {
        const char* name;
        Json extra;
        Json reply;
    };
    // The wrong secret differs from the real one only in its first character: a leading 0 becomes
    // 1 and anything else becomes 0, so it never equals the original and keeps its length. A
    // missing secret, a wrong one and panel 5 get the same reply, while panel 0 gets its own.
    const std::vector<Case> cases = {
        {"no workspace", {{"display", 2}}, first},
        {"another workspace secret", {{"display", 2}, {"workspace", (workspace[0] == '0' ? "1" : "0") + workspace.substr(1)}}, first},
        {"a panel beyond the workspace's four", {{"display", 5}, {"workspace", workspace}}, first},
        {"a panel number that is none", {{"display", 0}, {"workspace", workspace}},
         refusal(texts::share::unsupportedPanel, "workspace")},
        {"a resume that nothing pre-approves", {{"display", 2}, {"workspace", workspace}, {"resume", true}},
         refusal("이 화면에 다시 연결하려면 컴퓨터에서 새로 승인하세요.", "approval")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal ends the stream, so every case needs a connection of its own.
        auto& viewer = connect();
        viewer.send(connectMessage(c.extra));
        EXPECT_EQ(viewer.nextMessage(), c.reply);
        EXPECT_EQ(viewer.waitForEnd(), TestViewer::End::endOfStream);
    }
    // No refused request may leave a prompt behind; one left here would also make the requests
    // below busy for the wrong reason.
    EXPECT_FALSE(h.host->published().approval->has_value());

    // Busy: a prompt for panel 3 is up, so panel 2 must wait; once panel 2 runs, a second request for it
    // is busy too, while panel 3 may still ask.
    const auto busy = refusal("이미 화면을 공유 중이거나 컴퓨터에서 다른 요청을 처리 중입니다.", "busy");
    // There is one prompt at a time for all panels: while panel 3 waits for the user, panel 2 is
    // turned away at once instead of being queued.
    auto& third = connect();
    third.send(connectMessage({{"display", 3}, {"workspace", workspace}}));
    EXPECT_EQ(third.nextMessage(), (Json{{"type", "pending"}}));
    auto& early = connect();
    early.send(connectMessage({{"display", 2}, {"workspace", workspace}}));
    EXPECT_EQ(early.nextMessage(), busy);
    // Denying panel 3 frees the prompt, without which panel 2's next request would be busy again.
    h.host->decide({.allow = false});
    EXPECT_EQ(third.nextMessage(), refusal(texts::share::requestDenied, "denied"));

    auto& second = connect();
    second.send(connectMessage({{"display", 2}, {"workspace", workspace}}));
    EXPECT_EQ(second.nextMessage(), (Json{{"type", "pending"}}));
    allow(second, side);
    ASSERT_TRUE(h.host->additionalSessions().contains(WorkspacePanel::second));
    // No prompt is up now, so this "busy" comes from the running session of panel 2 itself. The
    // request for panel 3 below shows that the session blocks only its own panel.
    auto& again = connect();
    again.send(connectMessage({{"display", 2}, {"workspace", workspace}}));
    EXPECT_EQ(again.nextMessage(), busy);
    auto& another = connect();
    another.send(connectMessage({{"display", 3}, {"workspace", workspace}}));
    EXPECT_EQ(another.nextMessage(), (Json{{"type", "pending"}})) << "another panel's session is no reason to wait";
    h.host->decide({.allow = false});

    // The viewer ends panel 2 itself: a resume of it is refused by name until the phone adds it again.
    second.send({{"type", "disconnect"}, {"userInitiated", true}});
    // The end is awaited before the resume, since a request for panel 2 while it still runs is
    // answered with "busy", as above.
    EXPECT_NE(second.waitForEnd(), TestViewer::End::open);
    auto& resumed = connect();
    resumed.send(connectMessage({{"display", 2}, {"workspace", workspace}, {"resume", true}}));
    EXPECT_EQ(resumed.nextMessage(),
              refusal("컴퓨터에서 두 번째 화면의 공유를 종료했습니다. 휴대폰에서 해당 화면을 다시 추가하세요.", "ended"));
    // Ending works in one direction: the first panel takes the others with it, but a further panel
    // ends alone.
    EXPECT_TRUE(h.host->session()) << "the first panel runs on";
}

// ---- The ways a LAN test does not reach ----------------------------------------------------------------

class PanelRequests : public ::testing::Test {
protected:
    // The queue is run until idle at the end, so that work queued by the start, the saved device
    // and the refresh is done before a test puts its first request.
    void SetUp() override {
        main = h.plugInDisplay("Main", 1, 640, 360);
        side = h.plugInDisplay("Side", 2, 640, 360);
        h.start();
        h.host->persist(std::vector{device});
        h.host->sources().refresh();
        h.queue.runUntilIdle();
    }

    // A WebRTC first panel of the device, publishing, with a workspace of four panels.
    std::shared_ptr<FakeRTCPeer> webrtcPrimary(RTCHostPeer::DirectRouteAvailability route) {
        // The first panel offers a panel count and names no workspace; the peers from panelPeer do
        // the reverse, naming their panel and the workspace they join.
        RTCWorkspaceOffer offer;
        offer.panelCount = 4;
        auto peer = std::make_shared<FakeRTCPeer>(offer);
        // Set before the session is added, so the session never sees the peer with another route.
        peer->route = route;
        auto session = h.addSession(peer, h.displaySource(main));
        EXPECT_TRUE(session->workspace().identifier());
        return peer;
    }

    // Needs a running first session with a workspace, so webrtcPrimary must come first: both
    // optional values are dereferenced unchecked here and in request.
    std::shared_ptr<FakeRTCPeer> panelPeer() {
        RTCWorkspaceOffer offer;
        offer.panel = WorkspacePanel::second;
        offer.workspace = *h.host->session()->workspace().identifier();
        return std::make_shared<FakeRTCPeer>(offer);
    }

    // Puts the request to the host directly, without a connection, and always with the first
    // session's real identifier, so a refusal here never comes from a wrong secret. Running the
    // queue until idle lets the outcome reach the peer's recorder before the caller looks.
    void request(const std::shared_ptr<SessionPeer>& peer, bool resume,
                 std::optional<VirtualDisplayWorkspace::Mode> wide = std::nullopt,
                 WorkspacePanel::DisplayCreation creation = WorkspacePanel::DisplayCreation::notRequested()) {
        h.probe().requestAdditionalDisplay(peer, device, WorkspacePanel::second, *h.host->session()->workspace().identifier(), resume,
                                           wide, false, creation);
        h.queue.runUntilIdle();
    }

    // Replaces the whole list with a single entry that ties device, panel 2 and the side display
    // to that display's present mapping. A failed assertion leaves only this helper, not the test
    // that called it.
    void preapproveSide() {
        auto snapshot = h.host->currentDisplaySnapshot(side);
        ASSERT_TRUE(snapshot);
        h.probe().published().workspacePreapprovals = std::vector{WorkspacePreapproval{
            Uuid::random(), device.id(), WorkspacePanel::second, "Side", side, snapshot->mapping, std::nullopt}};
    }

    static Json error(const std::string& message, const std::string& code) {
        return Json{{"type", "error"}, {"message", message}, {"code", code}};
    }

    testing::HostHarness h;
    RegisteredDevice device = testing::HostHarness::device();
    platform::DisplayID main = 0, side = 0;
};

// Five requests for the same panel, each differing from an earlier one in a single condition:
// resume, pre-approval, a stop at the computer, and the state of the first panel's route. Only a
// pre-approved resume is told to try again later; the others are sent back to the first panel.
TEST_F(PanelRequests, AResumedPanelWaitsForTheFirstPanelsRouteOnlyWhenItIsPreapproved) {
    using Route = RTCHostPeer::DirectRouteAvailability;
    auto primary = webrtcPrimary(Route::checking);

    auto fresh = panelPeer();
    request(fresh, false);
    EXPECT_EQ(fresh->recorder.finished, error(texts::share::connectFirstPanel, "workspace")) << "not a resume";

    // Being a resume is not enough by itself: without a pre-approval the reply is the same as for
    // a fresh request.
    auto unapproved = panelPeer();
    request(unapproved, true);
    EXPECT_EQ(unapproved->recorder.finished, error(texts::share::connectFirstPanel, "workspace"));

    preapproveSide();
    auto resumed = panelPeer();
    request(resumed, true);
    EXPECT_EQ(resumed->recorder.finished, error("첫 화면의 직접 연결을 확인 중입니다. 잠시 뒤 다시 시도하세요.", "busy"));

    // Marks panel 2 as stopped while its pre-approval stays in place, to show that the stop
    // outweighs it and that the reply changes from "busy" to "workspace".
    h.host->sessionResume().stoppedPanels()[device.id()].insert(WorkspacePanel::second);
    auto ended = panelPeer();
    request(ended, true);
    EXPECT_EQ(ended->recorder.finished, error(texts::share::connectFirstPanel, "workspace"))
        << "a panel the Mac ended is sent back to the first panel";

    // Once the first panel's route is proven, the pre-approved panel starts without a prompt.
    h.host->sessionResume().stoppedPanels().clear();
    // The session holds this same peer, so changing its route here is what the host finds at the
    // next request; no new first panel is needed.
    primary->route = Route::verified;
    auto proven = panelPeer();
    request(proven, true);
    // An empty finished means that the peer was not sent away; the session in the map then proves
    // that it was started with no decide call in between.
    EXPECT_FALSE(proven->recorder.finished);
    ASSERT_TRUE(h.host->additionalSessions().contains(WorkspacePanel::second));
    EXPECT_EQ(h.host->additionalSessions().at(WorkspacePanel::second)->peer(), proven);
    EXPECT_EQ(proven->recorder.deadlines.front(), 15.0);
}

TEST_F(PanelRequests, VirtualDisplayRequestsAreNeverPromptedAndAWideModeWins) {
    // The route is already proven, so it cannot be the cause of a refusal, and each reply below
    // concerns the display alone.
    webrtcPrimary(RTCHostPeer::DirectRouteAvailability::verified);
    struct Case {
        const char* name;
        bool resume;
        std::optional<VirtualDisplayWorkspace::Mode> wide;
        WorkspacePanel::DisplayCreation creation;
        const char* message;
    };
    // Paired with the wide mode in the last case, where the text tells which of the two was
    // followed: wideUnavailable instead of virtualDisplayUnavailable.
    const auto create = WorkspacePanel::DisplayCreation::createDisplay(VirtualDisplayWorkspace::Mode::standard);
    const VirtualDisplayWorkspace::Mode wide = VirtualDisplayWorkspace::Mode::wide3440x1440;
    const Case cases[] = {
        {"a new display", false, std::nullopt, create, texts::host::virtualDisplayUnavailable},
        {"a new display on a resume", true, std::nullopt, create, texts::host::virtualDisplayUnavailable},
        {"both: the wide display", false, wide, create, texts::host::wideUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = panelPeer();
        request(peer, c.resume, c.wide, c.creation);
        // Without a virtual display runtime the request is refused, never put before the user.
        EXPECT_EQ(peer->recorder.finished, error(c.message, "source"));
        // Not even a "pending" goes out before the refusal.
        EXPECT_TRUE(peer->recorder.sent.empty());
        EXPECT_FALSE(h.host->published().approval->has_value());
    }
}

}  // namespace
}  // namespace quendrift
