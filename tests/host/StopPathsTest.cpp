// Every way a share ends, in virtual time: how each viewer learns of it, what the coordinator lets go
// and in which order, the stops the Mac user starts (a panel, a device, a panel's sound), a broken
// direct route, and the screen blockers that end everything.

#include "ShareRig.hpp"

#include "host/Texts.hpp"
#include "host/share/Texts.hpp"
#include "platform/sim/ScriptedInterfaces.hpp"

#include <fstream>

namespace quendrift {
namespace {

using testing::FakeRTCPeer;
using testing::HostHarness;
using testing::RecordingPeer;
using testing::ShareRig;

// Tests compare the whole object with what the viewer received, so a missing, extra or misspelt
// field fails as surely as a wrong message or code.
Json ended(const std::string& message, const std::string& code) {
    return Json{{"type", "ended"}, {"message", message}, {"code", code}};
}
// The answer to a viewer whose share never began: a start or a request ends with "error", while a
// share that was registered as a session ends with "ended".
Json error(const std::string& message, const std::string& code) {
    return Json{{"type", "error"}, {"message", message}, {"code", code}};
}

// A LAN viewer is dropped without a word when the stop is immediate or the screen locked or a
// permission went; a WebRTC viewer always hears about its source or its revoked device.
TEST(StopPaths, HowEachViewerLearnsThatItsShareEnded) {
    // `code` and `immediate` go straight into `stop`. `toldWhy` is the expected outcome: either a
    // farewell carrying that code, or an immediate close with no message at all.
    struct Case {
        const char* name;
        bool webRTC;
        const char* code;
        bool immediate;
        bool toldWhy;
    };
    // For LAN, only the row that is neither immediate, locked nor permission is told. For WebRTC,
    // `immediate` silences "ended" but not "source" or "revoked", so the same flag gives different
    // results on the two transports.
    const std::vector<Case> cases = {
        {"LAN", false, "ended", false, true},
        {"LAN, immediate", false, "ended", true, false},
        {"LAN, locked", false, "locked", false, false},
        {"LAN, permission", false, "permission", false, false},
        {"LAN, source, immediate", false, "source", true, false},
        {"WebRTC, immediate", true, "ended", true, false},
        {"WebRTC, source, immediate", true, "source", true, true},
        {"WebRTC, revoked, immediate", true, "revoked", true, true},
        {"WebRTC, locked", true, "locked", false, true},
        {"WebRTC, permission", true, "permission", false, true},
    };
    // Each case builds its own harness, so neither a resume block nor a closed peer from one row
    // can colour the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostHarness h;
        auto main = h.plugInDisplay("Main", 1);
        auto& host = h.start();
        auto rtc = std::make_shared<FakeRTCPeer>();
        auto lan = std::make_shared<RecordingPeer>();
        // The WebRTC fake keeps its record in an inner `recorder`, while the LAN fake is the
        // recorder itself. One reference to whichever is in use lets both transports share the
        // checks below.
        RecordingPeer& seen = c.webRTC ? rtc->recorder : *lan;
        // The two branches hold different pointer types, so one is converted to the common base
        // for the conditional to compile.
        h.addSession(c.webRTC ? std::shared_ptr<SessionPeer>(rtc) : lan, h.displaySource(main));
        host.stop("끝", c.code, c.immediate);
        EXPECT_TRUE(seen.closed());
        if (c.toldWhy) {
            EXPECT_EQ(seen.finished, ended("끝", c.code));
        } else {
            // A silent end needs both facts: no farewell was recorded, and the connection was
            // closed the immediate way rather than left to finish sending.
            EXPECT_FALSE(seen.finished);
            EXPECT_EQ(seen.closedImmediately, true);
        }
    }
}

// The coordinator forgets the share before the viewer hears of it, and the capture stops only in a
// later turn; by then nothing of the share is left.
TEST(StopPaths, AnEndedShareLetsGoOfEverythingAndItsCaptureLast) {
    ShareRig t;
    t.startWithDisplay();
    auto lan = t.lanViewer(true);
    auto s = t.session(lan->peer, t.displaySource(t.display));
    // The sound is allowed and later listened to so that the stop has something to withdraw;
    // otherwise the sound checks after it would pass on a session that never had any.
    s->sound().allow(AppAudioScope::system(t.display));
    t.prepare(s);
    ASSERT_TRUE(s->readiness().publishing());
    s->sound().listen(std::nullopt);
    // Held weakly so that the test itself does not keep the capture alive; the last checks depend
    // on this pointer expiring.
    std::weak_ptr<ScreenCapture> capture = s->capture().current();
    ASSERT_EQ(t.computer.captureKit->runningStreamCount(), 1u);

    // The queue is not run between this call and the checks that follow, so they see just what the
    // stop does synchronously. The one stream still running shows that the capture is not stopped
    // inside the call.
    t.host->stopSharing(false);
    EXPECT_FALSE(t.host->session());
    EXPECT_FALSE(s->readiness().publishing());
    EXPECT_FALSE(s->sound().scope()) << "the sound goes with the share";
    EXPECT_FALSE(s->sound().listening());
    EXPECT_EQ(HostHarness::input(*s).releases, 1) << "held buttons are let go";
    EXPECT_TRUE(t.host->published().sharedPanels->empty());
    EXPECT_EQ(t.computer.captureKit->runningStreamCount(), 1u) << "the capture stops in a later turn";

    // Now the posted work runs: the stream stops and the farewell crosses the in-memory connection
    // to the test viewer.
    t.queue.runUntilIdle();
    EXPECT_EQ(t.computer.captureKit->runningStreamCount(), 0u);
    const auto messages = lan->messages();
    ASSERT_FALSE(messages.empty());
    // Only the last message is compared, because the viewer may have received others while the
    // share was being set up. Nothing may follow the farewell.
    EXPECT_EQ(messages.back(), ended(texts::host::sharingEnded, "ended"));
    for (const auto& message : messages) EXPECT_NE(message["type"], "appAudio") << "the sound ends without a word";
    // A stop from the dashboard also leaves a block under the device's id, so the viewer cannot
    // simply resume the share that the user has just ended.
    auto block = t.host->sessionResume().blockedBy(s->device().id(), true);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->kind(), SessionResume::Block::Kind::ended);

    t.queue.advance(1);  // the finishing connection's grace
    // `s` is the test's own strong reference to the session. It has to go before the capture can
    // be expected to have expired.
    s.reset();
    EXPECT_TRUE(capture.expired());
    ASSERT_FALSE(t.computer.encoders->sessions().empty());
    EXPECT_TRUE(t.computer.encoders->sessions().back().invalidated);
}

// The viewer goes while its capture is still starting: the start finds its session gone and leaves
// no stream running; a second close changes nothing.
TEST(StopPaths, AViewerThatGoesWhileItsCaptureStartsLeavesNoStreamBehind) {
    ShareRig t;
    t.startWithDisplay();
    auto lan = t.lanViewer(true);
    std::weak_ptr<Host::Session> weak;
    std::weak_ptr<ScreenCapture> capture;
    {
        // The strong reference lives only in this block. Once the block ends, just the Host and
        // the work waiting on its queue can keep the session alive, which is what the expiry
        // checks measure.
        auto s = t.session(lan->peer, t.displaySource(t.display));
        // Called directly rather than through the rig's `prepare`, which would run the queue and
        // finish the start before the viewer could leave.
        t.host->prepareCapture(s);  // the start runs on the queue
        weak = s;
        capture = s->capture().current();
    }
    // The rig gives its Peer a close callback that does nothing, so closing it does not reach the
    // Host. The test therefore reports the close itself with `peerClosed`, in the place of the
    // listener.
    lan->peer->close(true);
    t.host->peerClosed(lan->peer);
    // The start was queued before the close, so it runs here, after its session has been dropped.
    // It must notice this and leave no stream open.
    t.queue.runUntilIdle();
    t.host->peerClosed(lan->peer);
    t.queue.runUntilIdle();
    EXPECT_FALSE(t.host->session());
    EXPECT_EQ(t.computer.captureKit->runningStreamCount(), 0u);
    EXPECT_TRUE(weak.expired()) << "nothing holds the ended session";
    EXPECT_TRUE(capture.expired());
    // An immediate close reaches the other end as a reset, not as an orderly end of stream.
    EXPECT_EQ(lan->viewer->end(), testing::TestViewer::End::reset);
}

// Gives the coordinator two panels, an input owner on the second and a video limit built up by
// pressure, then checks that one stop without arguments clears them all and sends both viewers the
// same farewell.
TEST(StopPaths, AfterAStopTheCoordinatorIsIdle) {
    HostHarness h;
    auto main = h.plugInDisplay("Main", 1);
    auto side = h.plugInDisplay("Side", 2);
    auto& host = h.start();
    auto first = std::make_shared<RecordingPeer>();
    auto second = std::make_shared<RecordingPeer>();
    auto primary = h.addSession(first, h.displaySource(main));
    h.addSession(second, h.displaySource(side), WorkspacePanel::second);
    // Input belongs to the second panel, so the stop has an owner to clear that is not the first
    // session's peer.
    h.host->panelInput().setInputPeer(second->id());
    // Sustained pressure while two panels publish limits the background panels.
    const WorkspaceVideo::Panels panels{primary, host.additionalSessions(), h.host->panelInput().inputPeer(), std::nullopt, {}};
    // The times are passed in as offsets, so 0.4 seconds of pressure are observed without moving
    // the virtual clock or running queued work.
    for (double at : {0.0, 0.2, 0.4}) h.host->workspaceVideo().observePressure(panels, h.queue.now() + at);
    // Proves that the limit is in force before the stop. The check after the stop asks about the
    // same instant, so the limit cannot have gone merely because time passed.
    ASSERT_TRUE(h.host->workspaceVideo().cadence().backgroundFrameLimit(h.queue.now() + 0.4));

    host.stop();
    EXPECT_FALSE(host.session());
    EXPECT_TRUE(host.additionalSessions().empty());
    EXPECT_FALSE(h.host->panelInput().inputPeer());
    EXPECT_FALSE(h.host->workspaceVideo().cadence().backgroundFrameLimit(h.queue.now() + 0.4))
        << "a new share starts without the old pressure";
    EXPECT_EQ(second->finished, ended(texts::host::sharingEnded, "ended"));
    EXPECT_EQ(first->finished, ended(texts::host::sharingEnded, "ended"));
}

// Without a share, a stop still answers a LAN viewer whose share is being started, instead of leaving
// it waiting for a share that will not come; a WebRTC start is left to its own road.
TEST(StopPaths, AStopWithoutAShareAnswersALanStartOnly) {
    HostHarness h;
    auto& host = h.start();
    auto lan = std::make_shared<RecordingPeer>();
    host.setStartingShare(Host::StartingShare{lan, "DEVICE-1"});
    host.stop("그만", "permission");
    // The viewer gets "error" with the caller's own message and code, and the pending start is
    // forgotten, so a later stop has nothing left to answer.
    EXPECT_EQ(lan->finished, error("그만", "permission"));
    EXPECT_FALSE(host.startingShare());

    auto rtc = std::make_shared<FakeRTCPeer>();
    // The LAN start was cleared by the first stop, so this is a fresh start. The same call must
    // leave both the peer and the pending entry untouched.
    host.setStartingShare(Host::StartingShare{rtc, "DEVICE-1"});
    host.stop("그만", "permission");
    EXPECT_FALSE(rtc->closed());
    EXPECT_TRUE(host.startingShare());
}

// One device sharing two displays: `first` and `primary` belong to the main display, `second` and
// `panel` to the side display. The peers are created with the fixture, before SetUp hands them to
// the sessions. Tests may replace `second` and `panel` when they need a new panel.
struct TwoPanels : ::testing::Test {
    void SetUp() override {
        main = h.plugInDisplay("Main", 1);
        side = h.plugInDisplay("Side", 2);
        h.start();
        primary = h.addSession(first, h.displaySource(main));
        panel = h.addSession(second, h.displaySource(side), WorkspacePanel::second);
    }
    Host& host() { return *h.host; }
    Rect bounds(platform::DisplayID display) { return h.computer.displays->display(display)->bounds; }

    HostHarness h;
    platform::DisplayID main = 0, side = 0;
    std::shared_ptr<RecordingPeer> first = std::make_shared<RecordingPeer>();
    std::shared_ptr<RecordingPeer> second = std::make_shared<RecordingPeer>();
    std::shared_ptr<Host::Session> primary, panel;
};

// Covers a panel that is not shared, then a real one. Before the second stop, the first session is
// bound to the panel and the panel owns the input, so that both ties have to be undone.
TEST_F(TwoPanels, StoppingAPanelEndsOnlyItAndKeepsItFromResumingByItself) {
    host().stopPanel(WorkspacePanel::third);
    EXPECT_EQ(*host().published().notice, "") << "a panel that is not shared: nothing at all";
    EXPECT_EQ(host().additionalSessions().size(), 1u);

    // Binds the first session to the second panel on the side display. The stop must remove the
    // binding, or the first panel would go on pointing at a display whose share is gone.
    primary->displays().bindWide(WideDisplayAffinity{WorkspacePanel::second, Uuid::random(), side, Uuid::random()});
    h.host->panelInput().setInputPeer(second->id());
    host().stopPanel(WorkspacePanel::second);
    const std::string message = "두 번째 화면의 공유를 종료했습니다.";
    EXPECT_EQ(second->finished, ended(message, "ended"));
    EXPECT_FALSE(first->closed());
    EXPECT_TRUE(host().additionalSessions().empty());
    EXPECT_EQ(host().session(), primary);
    EXPECT_EQ(*host().published().notice, message);
    EXPECT_EQ(h.host->sessionResume().stoppedPanels()["DEVICE-1"], std::set{WorkspacePanel::second});
    EXPECT_FALSE(primary->displays().wideAffinity()) << "the first panel is no longer bound to the stopped one";
    EXPECT_EQ(h.host->panelInput().inputPeer(), first->id()) << "input goes back to the first panel";
    // The first panel's default hand-off counts as settled, so giving input back also focuses its
    // window, exactly once.
    EXPECT_EQ(HostHarness::input(*primary).focuses, 1);
    EXPECT_EQ(HostHarness::input(*primary).releasesInside, std::vector{bounds(side)})
        << "a drag that went over to the stopped panel's display is let go";
}

// The first panel's window is raised again only when its viewer wants input and has been told so.
TEST_F(TwoPanels, InputHandedBackFocusesTheFirstPanelOnlyWhenItsHandOffIsSettled) {
    // `handoff` is the first panel's state when the second one stops, `inputOnPanel` says whether
    // the second panel owned the input, and `focuses` is how often the first panel's window must
    // be raised.
    struct Case {
        const char* name;
        InputHandoff handoff;
        bool inputOnPanel;
        int focuses;
    };
    // Only the first row raises the window. "release pending" and "not acknowledged" differ just
    // in their third value, and the last row has a settled hand-off but nothing to hand back, so
    // neither condition is enough alone.
    const std::vector<Case> cases = {
        {"settled", InputHandoff{}, true, 1},
        {"input off", InputHandoff{1, false, false, true}, true, 0},
        {"release pending", InputHandoff{1, true, true, false}, true, 0},
        {"not acknowledged", InputHandoff{1, true, false, false}, true, 0},
        {"input was on the first panel", InputHandoff{}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous round stopped the panel, so a new peer and session take its place. The
        // first round uses the ones from SetUp.
        if (!host().isActive(panel)) {
            second = std::make_shared<RecordingPeer>();
            panel = h.addSession(second, h.displaySource(side), WorkspacePanel::second);
        }
        // The first session lives through all the rounds, so its counter is cleared to count this
        // round alone.
        HostHarness::input(*primary).focuses = 0;
        primary->inputHandoff() = c.handoff;
        h.host->panelInput().setInputPeer(c.inputOnPanel ? second->id() : first->id());
        host().stopAdditionalDisplay(panel, "끝", "ended", false);
        EXPECT_EQ(HostHarness::input(*primary).focuses, c.focuses);
        // Ownership returns to the first panel in every row, even where its window is not raised:
        // the hand-off state holds back the focus, not the ownership.
        EXPECT_EQ(h.host->panelInput().inputPeer(), first->id());
    }
}

// Each round shares two WebRTC panels with sound and breaks one route. Losing the first panel's
// route affects both panels, losing the other's affects that panel alone, and a panel that does
// not publish yet is ignored.
TEST_F(TwoPanels, ABrokenRouteWithdrawsSoundAndButtonsButEndsNothing) {
    auto rtcFirst = std::make_shared<FakeRTCPeer>();
    auto rtcSecond = std::make_shared<FakeRTCPeer>();
    // Each vector holds the first panel's value and then the second's. `soundKept` is whether
    // sound is still allowed, and `releases` counts the full releases of held buttons, apart from
    // the ones limited to a display.
    struct Case {
        const char* name;
        bool primaryRoute;
        bool publishing;
        std::vector<bool> channelsClosed;  // first, second
        std::vector<bool> soundKept;
        std::vector<int> releases;
        bool dragsReleased;  // the first panel lets go of buttons inside the second's display
    };
    // In the second row neither panel releases all its buttons, because input belongs to the
    // first. That panel only lets go of what it holds inside the second's display, hence {0, 0}
    // together with `dragsReleased`.
    const std::vector<Case> cases = {
        {"the first panel's route", true, true, {true, true}, {false, false}, {1, 1}, false},
        {"another panel's route", false, true, {false, true}, {true, false}, {0, 0}, true},
        {"a panel that does not publish", false, false, {false, false}, {true, true}, {0, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rtcFirst = std::make_shared<FakeRTCPeer>();
        rtcSecond = std::make_shared<FakeRTCPeer>();
        primary = h.addSession(rtcFirst, h.displaySource(main));
        // Only the second panel's publishing state varies; in the third row it is also the one
        // whose route breaks.
        panel = h.addSession(rtcSecond, h.displaySource(side), WorkspacePanel::second, c.publishing);
        for (const auto& s : {primary, panel}) {
            s->sound().allow(AppAudioScope::system(s == primary ? main : side));
            s->sound().listen(std::nullopt);
        }
        h.host->panelInput().setInputPeer(rtcFirst->id());
        host().routeInvalidated(c.primaryRoute ? *rtcFirst : *rtcSecond);

        // The extra parentheses keep the commas inside the braces from being read as separators
        // between macro arguments.
        EXPECT_EQ((std::vector{rtcFirst->audioChannelClosed, rtcSecond->audioChannelClosed}), c.channelsClosed);
        EXPECT_EQ((std::vector{primary->sound().allowed(), panel->sound().allowed()}), c.soundKept);
        EXPECT_EQ((std::vector{HostHarness::input(*primary).releases, HostHarness::input(*panel).releases}), c.releases);
        EXPECT_EQ(HostHarness::input(*primary).releasesInside.empty(), !c.dragsReleased);
        EXPECT_TRUE(rtcFirst->recorder.sent.empty()) << "the viewer is not told: its route is gone";
        EXPECT_TRUE(rtcSecond->recorder.sent.empty());
        // Losing a route is not a stop: both sessions stay registered whichever route broke.
        EXPECT_TRUE(host().isActive(primary));
        EXPECT_TRUE(host().isActive(panel));
    }
}

// The dashboard takes the sound from one row; sound that came from the device's remembered approval
// goes for good, from the first panel too.
TEST_F(TwoPanels, TakingAPanelsSoundAway) {
    const Json soundOff{{"type", "appAudio"}, {"enabled", false}};
    host().stopAppAudio(WorkspacePanel::second);
    EXPECT_TRUE(second->sent.empty()) << "a panel without sound: nothing is sent";

    primary->sound().allow(AppAudioScope::system(main));
    panel->sound().allow(AppAudioScope::system(side));
    // Both panels now have sound that was allowed for this share alone, so taking it from one row
    // must leave the other's scope in place.
    host().stopAppAudio(WorkspacePanel::second);
    EXPECT_EQ(second->sent, std::vector{soundOff});
    EXPECT_TRUE(primary->sound().scope()) << "only that panel's sound";

    auto device = HostHarness::device();
    device.rememberedAudio = DeviceAudioApproval::system();
    h.host->persist({device});
    // The extra `true` marks the scope as coming from the remembered approval. The second panel's
    // scope was taken away above and is given anew; the first still has its own, which is allowed
    // again with the mark.
    panel->sound().allow(AppAudioScope::system(side), true);
    primary->sound().allow(*primary->sound().scope(), true);
    // The records are emptied so that the comparison below sees only what the next stop sends.
    first->sent.clear();
    second->sent.clear();
    host().stopAppAudio(WorkspacePanel::second);
    EXPECT_FALSE(host().published().devices->front().rememberedAudio) << "the approval is forgotten";
    EXPECT_EQ(first->sent, std::vector{soundOff}) << "the first panel's sound came from it too";
    EXPECT_FALSE(primary->sound().scope());
    EXPECT_TRUE(panel->sound().scope()) << "the row's own scope is left to the forgotten approval";
}

// The sessions get their sound after they were added, so the published rows have to be rebuilt
// before they can show it. Stopping a fourth panel causes that, and also shows that an ended panel
// leaves the list.
TEST_F(TwoPanels, ThePanelRowsAreSortedByPanelAndShowSoundOnlyWhilePublishing) {
    auto later = h.addSession(std::make_shared<RecordingPeer>(), h.displaySource(side), WorkspacePanel::third, false);
    later->sound().allow(AppAudioScope::system(side));
    panel->sound().allow(AppAudioScope::system(side));
    auto leaving = h.addSession(std::make_shared<RecordingPeer>(), h.displaySource(side), WorkspacePanel::fourth);
    host().stopAdditionalDisplay(leaving, "끝", "ended", false);  // the rows are built again

    const auto& rows = *host().published().sharedPanels;
    // Asserted rather than expected, because the lines below index the rows directly.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, WorkspacePanel::primary);
    EXPECT_EQ(rows[1].id, WorkspacePanel::second);
    EXPECT_EQ(rows[2].id, WorkspacePanel::third);
    // A system-wide scope sets both flags: it counts as approved sound in general and as system
    // sound in particular.
    EXPECT_TRUE(rows[1].appAudioApproved);
    EXPECT_TRUE(rows[1].systemAudioApproved);
    EXPECT_FALSE(rows[0].appAudioApproved);
    EXPECT_FALSE(rows[2].publishing);
    EXPECT_FALSE(rows[2].appAudioApproved) << "a panel that does not publish yet shows no sound";
    EXPECT_EQ(rows[2].sourceID, h.displaySource(side).id());
}

// Unregistering a device ends its share ("revoked"), its start ("revoked") and declines its waiting
// request ("denied"); what others asked for stays.
TEST(RemoveDevice, EndsEverythingOfTheDeviceAndForgetsItsBlocks) {
    HostHarness h;
    auto main = h.plugInDisplay("Main", 1);
    auto& host = h.start();
    auto a = HostHarness::device("A");
    auto b = HostHarness::device("B");
    h.host->persist({a, b});
    // Device A is given a running share, a pending start and a waiting request at the same time,
    // so a single removal has to end all three.
    auto sharing = std::make_shared<FakeRTCPeer>();
    h.addSession(sharing, h.displaySource(main), WorkspacePanel::primary, true, "A");
    auto starting = std::make_shared<RecordingPeer>();
    host.setStartingShare(Host::StartingShare{starting, "A"});
    auto waiting = h.presentApproval(Approval::Share{a});
    WorkspacePreapproval ofA{Uuid::random(), "A", WorkspacePanel::second, "Main", main, {}, std::nullopt};
    WorkspacePreapproval ofB{Uuid::random(), "B", WorkspacePanel::second, "Main", main, {}, std::nullopt};
    h.probe().published().workspacePreapprovals = {ofA, ofB};
    // Two separate traces are left for A, a stopped panel and an explicit stop, because the
    // removal must clear both of them.
    h.host->sessionResume().stoppedPanels()["A"] = {WorkspacePanel::second};
    h.host->sessionResume().explicitlyStopped("A");

    host.remove(a);
    ASSERT_EQ(host.published().devices->size(), 1u);
    EXPECT_EQ(host.published().devices->front().id(), "B");
    // Read back from the file, since the published list alone would not show that the removal
    // survives a restart.
    auto stored = RegisteredDevice::decodeList(h.files().read(h.files().file(RegisteredDevice::fileName)));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front().id(), "B");
    const std::string unregistered = "컴퓨터에서 이 기기의 등록을 해제했습니다.";
    EXPECT_EQ(sharing->recorder.finished, ended(unregistered, "revoked"));
    EXPECT_EQ(starting->finished, error(unregistered, "revoked"));
    EXPECT_EQ(waiting->finished, error("컴퓨터에서 요청을 거절했습니다.", "denied"));
    EXPECT_FALSE(host.session());
    EXPECT_FALSE(host.startingShare());
    EXPECT_FALSE(host.published().approval->has_value());
    ASSERT_EQ(host.published().workspacePreapprovals->size(), 1u);
    // The two preapprovals name the same panel and display and differ in device, so the removal
    // must select by device id.
    EXPECT_EQ(host.published().workspacePreapprovals->front().id, ofB.id);
    EXPECT_FALSE(h.host->sessionResume().stoppedPanels().contains("A"));
    EXPECT_FALSE(h.host->sessionResume().blockedBy("A", true)) << "a device paired again starts clean";

    auto pairing = h.presentApproval(Approval::Pair{});
    host.remove(b);
    EXPECT_TRUE(host.published().approval->has_value()) << "a pairing request is nobody's device";
    EXPECT_FALSE(pairing->closed());
}

// The removal depends on the stored list being written. When that fails, the device must stay
// listed and its share must go on, with the notice telling the user.
TEST(RemoveDevice, AFailedWriteChangesNothingAndSaysWhy) {
    HostHarness h;
    auto main = h.plugInDisplay("Main", 1);
    auto& host = h.start();
    auto a = HostHarness::device("A");
    // Published through the probe instead of `persist`, which would write the file and so occupy
    // the path that has to become a folder below.
    h.probe().published().devices = {a};
    auto sharing = std::make_shared<RecordingPeer>();
    h.addSession(sharing, h.displaySource(main), WorkspacePanel::primary, true, "A");
    // devices.json cannot be replaced while a folder with something in it stands in its place.
    auto file = h.files().file(RegisteredDevice::fileName);
    std::filesystem::create_directories(file / "inside");

    host.remove(a);
    EXPECT_EQ(host.published().devices->size(), 1u);
    EXPECT_FALSE(host.published().notice->empty());
    EXPECT_TRUE(host.session());
    EXPECT_FALSE(sharing->closed());
}

// Each new reason ends every share once; the screen comes back only when every reason is gone, and
// each reason that goes refreshes the advertisement.
TEST(ScreenBlockers, EachNewReasonLocksAndTheLastOneGoingAdvertisesAgain) {
    using platform::InterfaceKind;
    using sim::ScriptedInterfaces;
    HostHarness h;
    // One LAN interface is in place before the Host starts, so that turning discovery on gives it
    // an address to advertise.
    h.computer.interfaces->set({ScriptedInterfaces::entry("eth0", InterfaceKind::lan, "192.168.1.5", "255.255.255.0")});
    auto& host = h.start();
    host.localNetwork().setDiscovery(true);
    auto& session = *h.computer.session;
    // Returns a copy of the value published at the moment of the call, so an alias saved earlier
    // can be compared with a later one.
    auto alias = [&] { return *host.published().lanDiscoveryAlias; };
    // The lock drops the pairing ticket: a ticket put back before each step shows whether it ran.
    auto offerTicket = [&] { h.probe().published().ticket = PairingTicket{std::string(32, '0'), "quendrift://x", 9999}; };
    // Only means something after a ticket has been offered since the last lock; otherwise the
    // ticket is still missing from the earlier one.
    auto lockRan = [&] { return !host.published().ticket->has_value(); };

    host.setScreenBlock(ScreenBlocker::displaySleep, true);
    EXPECT_TRUE(host.published().screenBlockers->empty()) << "the change waits for the main queue";
    EXPECT_TRUE(alias());
    offerTicket();
    h.queue.runUntilIdle();
    EXPECT_TRUE(lockRan());
    EXPECT_FALSE(alias());

    offerTicket();
    // The system now reports the same reason that was set by hand above, so the set of reasons
    // does not change.
    session.screensSleep();
    h.queue.runUntilIdle();
    EXPECT_FALSE(lockRan()) << "a reason already set does not lock again";

    // No new ticket is needed here, as the one offered before the repeated sleep was not dropped.
    session.lockScreen();
    h.queue.runUntilIdle();
    EXPECT_TRUE(lockRan()) << "a second reason locks again";

    // Removes one of the two reasons. Advertising has to wait, since display sleep is still set.
    session.unlockScreen();
    h.queue.runUntilIdle();
    EXPECT_FALSE(alias()) << "the displays still sleep";

    session.screensWake();
    h.queue.runUntilIdle();
    ASSERT_TRUE(alias());
    // Kept so that the change of address below can be told apart from an alias that merely stayed
    // in place.
    auto before = *alias();

    // A wake without a sleep changes no reason but advertises the addresses of now, at once.
    h.computer.interfaces->set({ScriptedInterfaces::entry("eth0", InterfaceKind::lan, "192.168.1.6", "255.255.255.0")});
    session.wake();
    h.queue.runUntilIdle();
    EXPECT_TRUE(host.published().screenBlockers->empty());
    ASSERT_TRUE(alias());
    EXPECT_NE(*alias(), before);
}

}  // namespace
}  // namespace quendrift
