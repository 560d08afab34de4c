/*
 * Drives a Host on a simulated computer through starting, its two-second tick, time-outs, screen
 * locking and stopping. A test usually plugs in displays, starts the Host through the harness,
 * attaches recording peers as sessions or prompts, then changes the computer or advances the
 * queue. Results are read from the Host's published values and from what each peer recorded as
 * sent, finished or closed. Stored settings must be in place before the start, and notifications
 * from the computer take effect once the queue has run.
 */
#include "capture/ScreenCapture.hpp"
#include "support/HostHarness.hpp"
#include "transport/LanStream.hpp"
#include "support/LogRecorder.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace quendrift {
namespace {

using testing::FakeRTCPeer;
using testing::HostHarness;
using testing::LogRecorder;
using testing::RecordingPeer;

// The message for a viewer whose share was running, as opposed to error() for one still waiting
// for an answer or a start.
Json ended(const std::string& message, const std::string& code) {
    return Json{{"type", "ended"}, {"message", message}, {"code", code}};
}
Json error(const std::string& message, const std::string& code) {
    return Json{{"type", "error"}, {"message", message}, {"code", code}};
}

TEST(HostConstruction, StartsFromTheStoredSettings) {
    HostHarness h;
    // Settings go in before start(), since this test checks what the Host picks up while starting.
    h.computer.defaults->setBoolean("quendrift.lan-discovery-enabled", true);
    RemoteSettings stored;
    stored.vpnEnabled = true;
    stored.relay = RelayProfile{"https://signal.example", std::string(64, 'b'), "", true};
    h.files().write(stored.encode(), h.files().file(RemoteSettings::fileName));

    auto& host = h.start();
    EXPECT_TRUE(*host.published().lanDiscoveryEnabled);
    // The published settings are the stored ones after authorizedRoutes(), not the file as
    // written: vpnEnabled is stored as true and published as false.
    EXPECT_EQ(*host.published().remoteSettings, stored.authorizedRoutes());
    EXPECT_FALSE(host.published().remoteSettings->vpnEnabled);
    EXPECT_TRUE(*host.published().captureAllowed);
    EXPECT_TRUE(*host.published().inputAllowed);
    EXPECT_EQ(*host.published().loginStatus, Host::LoginStatus::notRegistered);
    EXPECT_TRUE(*host.published().listening);
}

TEST(HostConstruction, AMalformedRemoteFileLeavesTheDefaultsAndIsKeptAside) {
    HostHarness h;
    std::filesystem::create_directories(h.files().directory());
    // The temporary stream closes at the end of this statement, so the broken text is on disk
    // before the Host starts.
    std::ofstream(h.files().file(RemoteSettings::fileName)) << "{not json";
    // Must exist before start(), because the line it looks for is logged during the start.
    LogRecorder log;
    auto& host = h.start();
    EXPECT_EQ(*host.published().remoteSettings, RemoteSettings{});
    // The failure goes to the log only; the user is shown no notice.
    EXPECT_EQ(*host.published().notice, "");
    EXPECT_TRUE(log.contains("remote.json could not be read"));
    EXPECT_FALSE(std::filesystem::exists(h.files().file(RemoteSettings::fileName)));
}

TEST(HostTick, RunsEveryTwoSecondsWritingOnlyWhatChanged) {
    HostHarness h;
    auto& host = h.start();
    int addressWrites = 0, loginWrites = 0, allWrites = 0;
    // Observing does not report the current value: the counts are still 0 after ten quiet ticks,
    // so they measure later writes alone.
    auto a = host.published().address.observe([&](const std::string&) { ++addressWrites; });
    auto l = host.published().loginStatus.observe([&](Host::LoginStatus) { ++loginWrites; });
    auto all = host.observeChanges([&] { ++allWrites; });

    h.queue.advance(20);
    EXPECT_EQ(addressWrites, 0) << "no LAN address: the empty address is not written again";
    EXPECT_EQ(loginWrites, 0);
    EXPECT_EQ(allWrites, 0);

    h.computer.permissions->setScreenRecording(false);
    h.computer.loginItems->setStatus(Host::LoginStatus::enabled);
    // The last tick ran at 20, so 21.9 still shows the old permission and the further 0.1 reaches
    // the tick at 22.
    h.queue.advance(1.9);
    EXPECT_TRUE(*host.published().captureAllowed);
    h.queue.advance(0.1);
    EXPECT_FALSE(*host.published().captureAllowed) << "the next tick reads the permissions";
    EXPECT_EQ(*host.published().loginStatus, Host::LoginStatus::enabled);
    EXPECT_EQ(loginWrites, 1);
}

TEST(HostTick, PublishesTheFirstLANAndVPNAddressesWhenTheyChange) {
    using sim::ScriptedInterfaces;
    using Kind = platform::InterfaceKind;
    HostHarness h;
    auto& host = h.start();
    std::vector<std::string> seen;
    auto watch = host.published().address.observe([&](const std::string& address) { seen.push_back(address); });

    h.computer.interfaces->set({ScriptedInterfaces::entry("wlan0", Kind::lan, "192.168.1.5", "255.255.255.0"),
                                ScriptedInterfaces::entry("tun0", Kind::tunnel, "100.64.3.4", "255.192.0.0")});
    // Three ticks read the same addresses, yet the list at the end holds the LAN address once.
    h.queue.advance(6);
    EXPECT_EQ(*host.published().address, "192.168.1.5");
    EXPECT_EQ(*host.published().vpnAddress, "100.64.3.4");
    // A failed enumeration counts as having no addresses: both values are cleared and no stale
    // address stays published.
    h.computer.interfaces->failEnumeration();
    h.queue.advance(2);
    EXPECT_EQ(*host.published().address, "") << "no LAN address at all: the tick goes on";
    EXPECT_EQ(*host.published().vpnAddress, "");
    EXPECT_EQ(seen, (std::vector<std::string>{"192.168.1.5", ""})) << "each address written once";
}

// A publishing viewer that stops pinging is ended by the tick after its time-out, never on the tick
// at exactly the time-out.
struct QuietViewerCase {
    const char* name;
    bool webRTC;
    // Used only when webRTC is set; a LAN peer has no such state.
    bool awaitingViewer;
    bool publishing;
    std::optional<double> timeout;  // none: never ended
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the case
// type. Without it a failure would print the raw bytes of the struct.
void PrintTo(const QuietViewerCase& c, std::ostream* os) { *os << c.name; }

class ViewerTimeouts : public ::testing::TestWithParam<QuietViewerCase> {};

TEST_P(ViewerTimeouts, EndTheShareAfterTheirTimeOut) {
    const auto& c = GetParam();
    HostHarness h;
    h.plugInDisplay("Main", 1);
    h.start();
    std::shared_ptr<SessionPeer> peer;
    // Points into the peer created below. The local shared pointer keeps that peer alive after its
    // session ends, so the recording can still be read.
    RecordingPeer* record = nullptr;
    if (c.webRTC) {
        auto rtc = std::make_shared<FakeRTCPeer>();
        rtc->awaitingViewer = c.awaitingViewer;
        record = &rtc->recorder;
        peer = rtc;
    } else {
        auto lan = std::make_shared<RecordingPeer>();
        record = lan.get();
        peer = lan;
    }
    auto display = h.computer.displays->onlineDisplays()->front();
    auto session = h.addSession(peer, h.displaySource(display), WorkspacePanel::primary, c.publishing);
    session->liveness().signalled(h.queue.now());  // ticks follow at +2, +4, …

    if (!c.timeout) {
        // Far longer than either time-out in the table, so a share that is not yet publishing is
        // shown to have no limit here.
        h.queue.advance(60);
        EXPECT_TRUE(h.host->session());
        return;
    }
    // The time-outs are multiples of the two-second tick, so a tick falls exactly on the limit.
    // With 10 the tick at +10 keeps the share and the one at +12 ends it; with 18 it ends at +20.
    h.queue.advance(*c.timeout);
    EXPECT_TRUE(h.host->session()) << "exactly the time-out old survives";
    h.queue.advance(2);
    EXPECT_FALSE(h.host->session());
    EXPECT_EQ(record->finished, ended("뷰어 연결이 끊겼습니다.", "network"));
    EXPECT_EQ(*h.host->published().notice, "뷰어 연결이 끊겼습니다.");
}

// A WebRTC peer still awaiting its viewer gets 18 seconds instead of 10. The case names become
// part of the test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Host, ViewerTimeouts,
    ::testing::Values(QuietViewerCase{"lan", false, false, true, 10.0},
                      QuietViewerCase{"webRTCConfirmed", true, false, true, 10.0},
                      QuietViewerCase{"webRTCAwaitingItsViewer", true, true, true, 18.0},
                      QuietViewerCase{"notPublishingYet", false, false, false, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The frame counts are written early in the tick: the tick that ends a quiet viewer still writes the
// last interval of its share.
TEST(HostTick, WritesTheFrameCountsOfAShareItEnds) {
    // A viewer on the LAN stream, the one road whose frames are counted.
    using LanViewer = testing::LanRecordingPeer;
    HostHarness h;
    auto main = h.plugInDisplay("Main", 1);
    h.start();
    auto session = h.addSession(std::make_shared<LanViewer>(), h.displaySource(main));
    ScreenCapture::Services services{h.queue, *h.computer.captureKit, *h.computer.videoEncoders, nullptr,
                                     h.computer.audio.get()};
    ScreenCapture::Options options;
    // Frame counting is turned on explicitly for this capture, because the checks below depend on
    // its reports.
    options.frameCounts = true;
    session->capture().use(ScreenCapture::make(services, h.displaySource(main), options, {}));
    session->liveness().signalled(h.queue.now());  // ticks follow at +2, +4, …; the one at +12 ends the share
    // Kept by the test so that the capture can still be asked for a report after its session has
    // gone.
    auto capture = session->capture().current();
    // A report is written at most once a second: one asked for at the very time of a tick comes to
    // nothing when that tick wrote its own.
    h.queue.advance(10);
    EXPECT_FALSE(capture->reportFrameCounts(h.queue.now(), 0, 0)) << "the tick at +10 wrote its report";
    h.queue.advance(2);
    EXPECT_FALSE(h.host->session());
    // False means that a report was already written within the last second, and here only the tick
    // at +12 can have done that.
    EXPECT_FALSE(capture->reportFrameCounts(h.queue.now(), 0, 0)) << "the ending tick wrote the last interval";
}

// A primary panel and a second one, both quiet since the Host started.
struct TwoQuietPanels : ::testing::Test {
    HostHarness h;
    // The fixture shares ownership of both peers, so what they recorded can be read after their
    // sessions are gone.
    std::shared_ptr<RecordingPeer> primaryPeer = std::make_shared<RecordingPeer>();
    std::shared_ptr<RecordingPeer> panelPeer = std::make_shared<RecordingPeer>();
    std::shared_ptr<Host::Session> primary;

    void SetUp() override {
        auto main = h.plugInDisplay("Main", 1);
        auto side = h.plugInDisplay("Side", 2);
        h.start();
        primary = h.addSession(primaryPeer, h.displaySource(main));
        // Both panels are signalled at the same moment, so without further pings they reach their
        // time-out on the same tick.
        primary->liveness().signalled(h.queue.now());
        h.addSession(panelPeer, h.displaySource(side), WorkspacePanel::second)->liveness().signalled(h.queue.now());
    }
};

TEST_F(TwoQuietPanels, APrimaryTimeOutEndsEveryPanelWithThePrimarysMessage) {
    // Both are 12 seconds quiet at this tick and over the limit of 10. The primary's end decides
    // the message, so the second panel does not get the one with its own label.
    h.queue.advance(12);
    EXPECT_FALSE(h.host->session());
    EXPECT_TRUE(h.host->additionalSessions().empty());
    EXPECT_EQ(primaryPeer->finished, ended("뷰어 연결이 끊겼습니다.", "network"));
    EXPECT_EQ(panelPeer->finished, ended("뷰어 연결이 끊겼습니다.", "network"));
}

TEST_F(TwoQuietPanels, AQuietPanelEndsAloneWithItsLabel) {
    // Six steps reach +12. The primary is signalled after each tick and is never more than 2
    // seconds old when checked, while the panel is 12 seconds old at the last one.
    for (int i = 0; i < 6; ++i) {
        h.queue.advance(2);
        primary->liveness().signalled(h.queue.now());  // the primary viewer keeps pinging
    }
    EXPECT_EQ(h.host->session(), primary);
    EXPECT_TRUE(h.host->additionalSessions().empty());
    EXPECT_EQ(panelPeer->finished, ended("두 번째 화면의 연결이 끊겼습니다.", "network"));
    EXPECT_FALSE(primaryPeer->finished);
}

TEST(HostScreen, IsAvailableOnlyOnAnUnlockedConsoleWithoutBlockers) {
    using Session = platform::SessionMonitor::ConsoleSession;
    struct Case {
        const char* name;
        std::optional<Session> console;
        bool available;
    };
    // The two missing values are treated differently: without a lock value the screen counts as
    // unlocked, but without a console value it counts as unavailable.
    const std::vector<Case> cases = {
        {"unlocked", Session{true, true, false}, true},
        {"noLockKey", Session{true, true, std::nullopt}, true},
        {"locked", Session{true, true, true}, false},
        {"offConsole", Session{false, true, false}, false},
        {"consoleNotBoolean", Session{std::nullopt, true, false}, false},
        {"loginNotDone", Session{true, false, false}, false},
        {"noDescription", std::nullopt, false},
    };
    HostHarness h;
    auto& host = h.start();
    for (const auto& c : cases) {
        h.computer.session->setConsoleSession(c.console);
        // No queue run is needed between the cases, as the console state is read when the question
        // is asked.
        EXPECT_EQ(host.screenAvailable(), c.available) << c.name;
    }
    // The last case left no description at all, so an unlocked console is restored first;
    // otherwise the sleep blocker would not be the only reason for the answer.
    h.computer.session->setConsoleSession(Session{true, true, false});
    h.computer.session->screensSleep();
    h.queue.runUntilIdle();
    EXPECT_FALSE(host.screenAvailable()) << "a display-sleep blocker alone is enough";
    h.computer.session->screensWake();
    h.queue.runUntilIdle();
    EXPECT_TRUE(host.screenAvailable());
}

TEST(HostScreen, EachNotificationPairSetsAndClearsItsBlocker) {
    using Blocker = ScreenBlocker;
    HostHarness h;
    auto& host = h.start();
    auto& session = *h.computer.session;
    struct Step {
        std::function<void()> act;
        std::set<Blocker> blockers;
    };
    // The steps build on each other and must stay in this order. All four blockers are set before
    // the first is cleared, which shows that each release removes its own blocker and leaves the
    // rest.
    const std::vector<Step> steps = {
        {[&] { session.lockScreen(); }, {Blocker::lock}},
        {[&] { session.sleep(); }, {Blocker::lock, Blocker::systemSleep}},
        {[&] { session.screensSleep(); }, {Blocker::lock, Blocker::systemSleep, Blocker::displaySleep}},
        {[&] { session.switchAway(); }, {Blocker::lock, Blocker::systemSleep, Blocker::displaySleep, Blocker::inactiveSession}},
        {[&] { session.wake(); }, {Blocker::lock, Blocker::displaySleep, Blocker::inactiveSession}},
        {[&] { session.screensWake(); }, {Blocker::lock, Blocker::inactiveSession}},
        {[&] { session.switchBack(); }, {Blocker::lock}},
        {[&] { session.unlockScreen(); }, {}},
    };
    for (const auto& step : steps) {
        step.act();
        h.queue.runUntilIdle();
        EXPECT_EQ(*host.published().screenBlockers, step.blockers);
    }
}

TEST(HostLock, EndsEverythingThatShowsOrWaitsToShowTheScreen) {
    HostHarness h;
    auto main = h.plugInDisplay("Main", 1);
    auto side = h.plugInDisplay("Side", 2);
    auto& host = h.start();
    // The probe gives the test write access to published values, so tickets and preapprovals can
    // be placed without going through their usual flows.
    auto probe = h.probe();
    h.host->persist(std::vector<RegisteredDevice>{HostHarness::device("A"), HostHarness::device("B")});
    probe.published().ticket = PairingTicket{std::string(32, '0'), "quendrift://x", 9999};
    // One peer of each kind, because a lock treats them differently: the LAN viewer is closed
    // without a message and the WebRTC viewer is told why.
    auto lanPeer = std::make_shared<RecordingPeer>();
    auto rtcPeer = std::make_shared<FakeRTCPeer>();
    h.addSession(lanPeer, h.displaySource(main));
    h.addSession(rtcPeer, h.displaySource(side), WorkspacePanel::second);
    auto approvalPeer = h.presentApproval(Approval::Share{HostHarness::device("B")});
    auto startingPeer = std::make_shared<RecordingPeer>();
    host.setStartingShare(Host::StartingShare{startingPeer, "A"});

    // The side display needs a live epoch before the preapprovals are built, since one of them has
    // to carry it.
    h.host->workspaceDisplays().appear(side, "SIDE-UUID");
    auto liveEpoch = *h.host->workspaceDisplays().epoch(side);
    // Of the three preapprovals only this one names the display's current epoch. The physical one
    // has no epoch and the old one has a random epoch that matches nothing, so both are dropped by
    // the lock.
    WorkspacePreapproval onLive{Uuid::random(), "A", WorkspacePanel::second, "Side", side, {}, liveEpoch};
    WorkspacePreapproval physical{Uuid::random(), "A", WorkspacePanel::third, "Main", main, {}, std::nullopt};
    WorkspacePreapproval oldEpoch{Uuid::random(), "A", WorkspacePanel::fourth, "Side", side, {}, Uuid::random()};
    probe.published().workspacePreapprovals = {physical, onLive, oldEpoch};

    h.computer.session->lockScreen();
    h.queue.runUntilIdle();

    const char* locked = "컴퓨터가 잠겨 화면 공유를 종료했습니다.";
    EXPECT_FALSE(host.session());
    EXPECT_TRUE(host.additionalSessions().empty());
    EXPECT_EQ(lanPeer->closedImmediately, true) << "a LAN viewer is closed without a message";
    EXPECT_FALSE(lanPeer->finished);
    EXPECT_EQ(rtcPeer->recorder.finished, ended(locked, "locked"));
    // The prompt and the starting share were not yet running, so their peers get an error where
    // the running WebRTC share gets an end message.
    EXPECT_EQ(approvalPeer->finished, error(locked, "locked"));
    EXPECT_EQ(startingPeer->finished, error(locked, "locked"));
    EXPECT_FALSE(host.published().approval->has_value());
    EXPECT_FALSE(host.startingShare());
    EXPECT_FALSE(host.published().ticket->has_value());
    EXPECT_EQ(*host.published().notice, locked);
    ASSERT_EQ(host.published().workspacePreapprovals->size(), 1u);
    EXPECT_EQ(host.published().workspacePreapprovals->front().id, onLive.id);
    // The lock also stops both registered devices from resuming silently, and the reason is kept
    // as locked, not ended.
    for (const char* device : {"A", "B"}) {
        auto block = h.host->sessionResume().blockedBy(device, true);
        ASSERT_TRUE(block) << device;
        EXPECT_EQ(block->kind(), SessionResume::Block::Kind::locked);
    }
}

TEST(HostLock, ATicketShownOnALockedScreenGoesAtTheNextTick) {
    HostHarness h;
    auto& host = h.start();
    h.probe().published().ticket = PairingTicket{std::string(32, '0'), "quendrift://x", 9999};
    // This changes the console state without sending a lock notification, so the ticket stays
    // until the tick at +2 reads the state.
    h.computer.session->setConsoleSession(platform::SessionMonitor::ConsoleSession{true, true, true});
    h.queue.advance(2);
    EXPECT_FALSE(host.published().ticket->has_value());
}

TEST(HostStop, LeavesSharePromptsAndTicketsButAnswersAnAdditionalDisplayPrompt) {
    HostHarness h;
    auto main = h.plugInDisplay("Main", 1);
    auto& host = h.start();
    h.presentApproval(Approval::Pair{});
    // The pairing prompt is still shown after this call because there is no primary session to
    // stop.
    host.stop();
    EXPECT_TRUE(host.published().approval->has_value()) << "without a primary session stop does nothing";

    auto peer = std::make_shared<RecordingPeer>();
    h.addSession(peer, h.displaySource(main));
    auto requester =
        h.presentApproval(Approval::AdditionalDisplay{HostHarness::device(), WorkspacePanel::second, "W"});
    int sharingChanges = 0, shortcutChanges = 0;
    // True adds 100 and false adds 1, so a total of 1 proves a single call with false and none
    // with true.
    host.sharingChanged = [&](bool sharing) { sharingChanges += sharing ? 100 : 1; };
    host.viewShortcutChanged = [&](bool active) { shortcutChanges += active ? 100 : 1; };
    host.stop("그만", "ended", false);
    // The prompt's peer was still waiting and gets an error, while the running viewer gets an end
    // message; both carry the text and code passed to stop.
    EXPECT_EQ(requester->finished, error("그만", "ended"));
    EXPECT_EQ(peer->finished, ended("그만", "ended"));
    EXPECT_FALSE(host.published().approval->has_value());
    EXPECT_EQ(sharingChanges, 1);
    EXPECT_EQ(shortcutChanges, 1);
    EXPECT_EQ(*host.published().notice, "그만");
}

TEST(HostStop, TheUsersStopBlocksTheDevicesSilentResume) {
    HostHarness h;
    auto main = h.plugInDisplay("Main", 1);
    auto& host = h.start();
    auto peer = std::make_shared<FakeRTCPeer>();
    h.addSession(peer, h.displaySource(main));
    host.stopSharing(true);
    EXPECT_EQ(peer->recorder.closedImmediately, true) << "an immediate stop closes a WebRTC viewer too";
    // The session was added without naming a device, so this is the harness's default one. The
    // block kind is ended here, where a lock would leave locked.
    auto block = h.host->sessionResume().blockedBy("DEVICE-1", true);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->kind(), SessionResume::Block::Kind::ended);
}

TEST(HostViewShortcut, GoesOnlyToAWebRTCViewerThatTakesIt) {
    HostHarness h;
    auto main = h.plugInDisplay("Main", 1);
    auto& host = h.start();
    host.sendViewShortcut();  // no viewer: nothing happens

    auto lan = std::make_shared<RecordingPeer>();
    h.addSession(lan, h.displaySource(main));
    host.sendViewShortcut();
    EXPECT_TRUE(lan->sent.empty());

    // The viewer has to opt in through its offer; being a WebRTC peer is only half of the
    // condition.
    RTCWorkspaceOffer offer;
    offer.acceptsViewShortcut = true;
    auto rtc = std::make_shared<FakeRTCPeer>(offer);
    // Added as the primary session after the LAN one, so the next shortcut goes to this peer.
    h.addSession(rtc, h.displaySource(main));
    LogRecorder log;
    host.sendViewShortcut();
    ASSERT_EQ(rtc->recorder.sent.size(), 1u);
    EXPECT_EQ(rtc->recorder.sent[0], (Json{{"type", "viewShortcut"}, {"name", "recenter"}}));
    EXPECT_TRUE(log.contains("View shortcut sent to the Viewer"));
}

}  // namespace
}  // namespace quendrift
