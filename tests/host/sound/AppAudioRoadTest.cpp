// The sound road on the simulated computer: WebRTC frames and their sequence, the sound channel's
// back-pressure and switching sound off, with the road built on its own over a table of sessions; then,
// through the coordinator, a broken route and the remembered sound approvals with the prompt's choices.

#include "support/HostHarness.hpp"
#include "support/SessionFakes.hpp"

#include "host/sound/AppAudioRoad.hpp"

#include "capture/ScreenCapture.hpp"
#include "core/Texts.hpp"
#include "core/WireFields.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using testing::FakeRTCPeer;
using testing::FakeSessions;
using testing::HostHarness;
using testing::RecordingPeer;

// Two fixtures drive the same road: one stands in as its coordinator, so a test sets each answer
// through a plain member, and the other reaches the road through a started host. Both prepare a
// session alike: allow a scope, connect the capture's sound output to the road's drain, then start
// the capture. From there the tests move virtual time on the queue, and the sound packets it
// produces end up in the fake peer, which records them. The last fixture adds a stored device and
// share requests to check which sound is remembered and offered.
constexpr std::int32_t player = 700;
constexpr std::uint32_t playerWindow = 40;

// The road alone: the simulated computer's window and sound, sessions in a table, and the coordinator's
// answers given here (the screen may be shared, nothing is missing, no panel sound).
class AppAudioRoadAlone : public ::testing::Test, public AppAudioRoad::Coordinator {
protected:
    void SetUp() override {
        h.plugInDisplay("Main", 1, 640, 360);
        h.openWindow(playerWindow, player, 320, 240);
        h.computer.captureKit->setManualPictures(true);
    }

    bool screenAvailable() const override { return true; }
    void lock() override { ++locks; }
    void refreshPermissions() override {}
    bool permissionMissing() const override { return false; }
    // An empty holder means that nobody holds input, the state each test starts in.
    std::optional<PeerID> inputPeer() const override { return holder; }
    // Not a fixed answer like its neighbours: the scope is checked against the simulated window
    // owners and displays, so it can go stale when a test changes those.
    bool scopeIsCurrent(const AppAudioScope& scope) const override {
        return scope.isCurrent(*h.computer.windowOwners, *h.computer.displays);
    }
    void updateSharedPanels() override {}
    bool panelAudio(const HostSession&) const override { return panelSound; }
    bool independentPanelAudio(const HostSession&) const override { return independentSound; }

    // A publishing first panel on the player's window whose sound the viewer may hear, with a running
    // capture that carries the sound.
    std::shared_ptr<HostSession> soundSession(std::shared_ptr<SessionPeer> peer) {
        auto source = h.windowSource(playerWindow);
        auto session =
            sessions.add(std::move(peer), std::make_shared<RemoteInput>(source, std::nullopt), WorkspacePanel::primary);
        session->sound().allow(AppAudioScope::application(playerWindow, player, "Editor"));
        ScreenCapture::Services services{h.queue, *h.computer.captureKit, *h.computer.videoEncoders, nullptr,
                                         h.computer.audio.get()};
        ScreenCapture::Callbacks callbacks;
        // The session holds the capture and the capture holds this callback, so a strong pointer
        // here would form a cycle and neither would ever be freed.
        std::weak_ptr<HostSession> weak = session;
        // The capture only signals that sound is waiting; drain then takes the packets and sends
        // them. A signal that comes after the session has gone does nothing.
        callbacks.appAudioOutput = [this, weak] {
            if (auto s = weak.lock()) road.drain(s);
        };
        callbacks.output = [](EncodedFrame) {};
        session->capture().use(ScreenCapture::make(services, source, {}, callbacks));
        // Starting is a task on the queue. Running the queue until idle finishes it without the
        // test waiting in real time, and the task must outlive that run so its result can be read.
        auto task = spawn(h.queue, session->capture().current()->start());
        h.queue.runUntilIdle();
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and would
        // not compile in a function that returns a session.
        EXPECT_TRUE(task.isFinished() && !task.error());
        return session;
    }

    void listen(const std::shared_ptr<HostSession>& session, const Json& extra = Json::object()) {
        Json message{{"type", "listenAppAudio"}, {"enabled", true}};
        // Fields in extra are added to the message, and one with the same name replaces the
        // default, so a test can supply an epoch or a hand-off epoch.
        message.update(extra);
        road.updateListener(session, wire::Message(message));
    }

    HostHarness h;  // only its simulated computer: no Host is made
    FakeSessions sessions;
    int locks = 0;
    bool panelSound = false, independentSound = false;
    std::optional<PeerID> holder;  // who holds input
    // Declared last because members are built in order and destroyed in reverse: the queue and the
    // session table it is given already exist when it is built, and outlive it.
    AppAudioRoad road{h.queue, sessions, *this};
};

TEST_F(AppAudioRoadAlone, WebRTCFramesCountOnAcrossEpochsAndWaitForTheChannel) {
    RTCWorkspaceOffer offer;
    offer.supportsAppAudio = true;
    auto peer = std::make_shared<FakeRTCPeer>(offer);
    auto session = soundSession(peer);
    h.computer.audio->play(player, 1000);

    listen(session, {{"epoch", "00000000-0000-0000-0000-000000000000"}});
    EXPECT_FALSE(session->sound().listening()) << "the all-zero epoch names no stream";
    const auto first = Uuid::random();
    // The same epoch is sent twice, first with the channel closed and then open. The refusal must
    // leave nothing behind that would block the later request.
    peer->audioChannelOpen = false;
    listen(session, {{"epoch", first.uuidString()}});
    EXPECT_FALSE(session->sound().listening()) << "the viewer's sound channel is not open";
    peer->audioChannelOpen = true;
    listen(session, {{"epoch", first.uuidString()}});
    ASSERT_TRUE(session->sound().listening());
    // Packets are 20 ms long, so 0.1 s holds five. Asking for at least four leaves room for one
    // lost around the start.
    h.queue.advance(0.1);
    ASSERT_GE(peer->audio.size(), 4u);
    EXPECT_EQ(peer->audio.front().sequence, 1u);
    EXPECT_EQ(peer->audio.front().epoch, first);
    // 20 ms at 48 kHz is 960 sample frames; with two channels of two bytes each that makes 960 * 4
    // = 3840 bytes.
    EXPECT_EQ(peer->audio.front().pcm.size(), 3840u);

    // A channel with bytes still buffered: nothing is taken from the capture's queue meanwhile.
    peer->audioWritable = false;
    // This count is also the index of the first frame sent after the channel opens again, which
    // the checks at the end rely on.
    const auto sent = peer->audio.size();
    // Three packet lengths pass, so sound does build up while the channel refuses it.
    h.queue.advance(0.06);
    EXPECT_EQ(peer->audio.size(), sent);
    // This check removes a packet that the viewer will never get. The sequence still has no gap
    // below, since frames are numbered when they are sent and not when they are captured.
    ASSERT_TRUE(session->capture().current()->takeAppAudioPacket()) << "the packets wait in the capture";

    // A new epoch: the sequence goes on where it was.
    peer->audioWritable = true;
    const auto second = Uuid::random();
    // The new epoch is given before time moves on, so even the first frame after the pause carries
    // it.
    listen(session, {{"epoch", second.uuidString()}});
    h.queue.advance(0.04);
    ASSERT_GT(peer->audio.size(), sent);
    EXPECT_EQ(peer->audio[sent].epoch, second);
    // With five frames sent before the pause, for example, audio[5] must have sequence 6: a new
    // epoch does not start again at 1.
    EXPECT_EQ(peer->audio[sent].sequence, peer->audio[sent - 1].sequence + 1);
}

// Which session may stream: the first panel's state gates every panel; a further panel needs panel
// sound, and input unless its sound is independent.
TEST_F(AppAudioRoadAlone, WhoMayStream) {
    // Each case changes the state of two freshly added sessions and gives the expected answer for
    // both.
    struct Case {
        const char* name;
        std::function<void(HostSession& first, HostSession& further)> arrange;
        bool first, further;
    };
    const std::vector<Case> cases = {
        {"no panel sound: only the first panel", [](HostSession&, HostSession&) {}, true, false},
        {"panel sound, input on the first panel",
         [this](HostSession& first, HostSession&) {
             panelSound = true;
             // Input is matched by the peer's id, so holding it on one panel excludes the other
             // unless panel sound is independent.
             holder = first.peer()->id();
         },
         true, false},
        {"panel sound, input on the further panel",
         [this](HostSession&, HostSession& further) {
             panelSound = true;
             holder = further.peer()->id();
         },
         false, true},
        {"independent panel sound needs no input",
         [this](HostSession&, HostSession&) { panelSound = independentSound = true; }, true, true},
        {"the first panel does not publish",
         [](HostSession& first, HostSession&) { first.readiness().stopPublishing(); }, false, false},
        {"the hand-off is not acknowledged",
         [](HostSession& first, HostSession&) {
             // The hand-off is replaced as a whole: its revision, requested state and pending
             // release are copied, and only the acknowledgement becomes false, so nothing else can
             // explain the refusal.
             const InputHandoff was = first.inputHandoff();
             first.inputHandoff() = InputHandoff(was.revision(), was.requestedEnabled(), was.releasePending(), false);
         },
         false, false},
        {"the further panel does not publish",
         [this](HostSession&, HostSession& further) {
             // Both kinds of panel sound are switched on first. The case before last of this kind
             // let both panels stream, so the refusal here comes from the further panel not
             // publishing.
             panelSound = independentSound = true;
             further.readiness().stopPublishing();
         },
         true, false},
    };
    for (const auto& c : cases) {
        // The cases share one fixture, so the flags, the input holder and the session table are
        // cleared before each; otherwise panel sound from one case would leak into the next.
        panelSound = independentSound = false;
        holder.reset();
        sessions.first.reset();
        sessions.additional.clear();
        auto source = h.windowSource(playerWindow);
        // Neither session gets a scope or a capture, yet some cases expect true: canStream answers
        // whether a panel may stream, not whether it has sound to send.
        auto first = sessions.add(std::make_shared<RecordingPeer>(), std::make_shared<RemoteInput>(source, std::nullopt));
        auto further = sessions.add(std::make_shared<RecordingPeer>(), std::make_shared<RemoteInput>(source, std::nullopt),
                                    WorkspacePanel::second);
        // Runs only once both sessions exist, because some cases read the id of a session's peer.
        c.arrange(*first, *further);
        EXPECT_EQ(road.canStream(first), c.first) << c.name;
        EXPECT_EQ(road.canStream(further), c.further) << c.name;
    }
}

TEST_F(AppAudioRoadAlone, SwitchingSoundOff) {
    auto peer = std::make_shared<RecordingPeer>();
    auto session = soundSession(peer);
    // The cached "ready" gets all three sound fields next to an ordinary one, so the check below
    // can tell removing the sound from discarding the message.
    session->readiness().cacheReady(
        session->capture().revision(),
        Json{{"type", "ready"}, {"width", 320}, {"appAudio", true}, {"appAudioScope", "system"}, {"appAudioAutoListen", true}});
    // The same scope is allowed again, this time as remembered, so that switching off has that
    // mark to clear as well.
    session->sound().allow(*session->sound().scope(), true);

    // The second argument asks for the viewer to be told, which is where the "appAudio" message
    // checked below comes from.
    road.disable(session, true);
    EXPECT_FALSE(session->sound().scope());
    EXPECT_FALSE(session->sound().usesRemembered());
    EXPECT_EQ(session->readiness().ready()->message, (Json{{"type", "ready"}, {"width", 320}}));
    // The capture itself is still in place; only its sound has been taken away.
    EXPECT_FALSE(session->capture().current()->capturesAppAudio());
    EXPECT_EQ(peer->sent.back(), (Json{{"type", "appAudio"}, {"enabled", false}}));

    // Without a scope nothing at all happens, even when told to notify.
    const auto messages = peer->sent.size();
    road.disable(session, true);
    EXPECT_EQ(peer->sent.size(), messages);
    listen(session);
    EXPECT_FALSE(session->sound().listening()) << "no scope, no listening";
}

// One session is enough here: the test follows which "listenAppAudio" messages change its state
// and which are ignored.
TEST_F(AppAudioRoadAlone, ListeningMovesToOnePanelAtATime) {
    auto peer = std::make_shared<RecordingPeer>();
    auto session = soundSession(peer);
    listen(session, {{"handoffEpoch", 3}});
    EXPECT_FALSE(session->sound().listening()) << "a hand-off epoch the first panel never gave";
    listen(session);
    EXPECT_TRUE(session->sound().listening());
    // The number 0 is not read as false. The message is ignored, so a malformed request cannot
    // stop sound that is already playing.
    road.updateListener(session, wire::Message(Json{{"type", "listenAppAudio"}, {"enabled", 0}}));
    EXPECT_TRUE(session->sound().listening()) << "\"enabled\" must be a Boolean";
    road.updateListener(session, wire::Message(Json{{"type", "listenAppAudio"}, {"enabled", false}}));
    EXPECT_FALSE(session->sound().listening());
}

// ---- Through the coordinator -------------------------------------------------------------------------

class AppAudioRoadTest : public ::testing::Test {
protected:
    // The window opens after the host has started, so the sources must be listed again at the end
    // before a test can select it.
    void SetUp() override {
        h.plugInDisplay("Main", 1, 640, 360);
        h.start();
        h.openWindow(playerWindow, player, 320, 240);
        h.computer.captureKit->setManualPictures(true);
        list();
    }

    // The dashboard's picker offers what is listed now.
    void list() {
        h.host->sources().refresh();
        // The refresh finishes on the queue, so the new list can be relied on only after the queue
        // has run.
        h.queue.runUntilIdle();
    }

    // A publishing first panel on the player's window whose sound the viewer may hear, with a running
    // capture that carries the sound.
    std::shared_ptr<Host::Session> soundSession(std::shared_ptr<SessionPeer> peer) {
        auto session = h.addSession(std::move(peer), h.windowSource(playerWindow));
        session->sound().allow(AppAudioScope::application(playerWindow, player, "Editor"));
        ScreenCapture::Services services{h.queue, *h.computer.captureKit, *h.computer.videoEncoders, nullptr,
                                         h.computer.audio.get()};
        ScreenCapture::Callbacks callbacks;
        std::weak_ptr<Host::Session> weak = session;
        callbacks.appAudioOutput = [this, weak] {
            // Here the road belongs to the host, so draining goes through the same object the
            // coordinator uses.
            if (auto s = weak.lock()) h.host->appAudio().drain(s);
        };
        callbacks.output = [](EncodedFrame) {};
        session->capture().use(ScreenCapture::make(services, h.windowSource(playerWindow), {}, callbacks));
        auto task = spawn(h.queue, session->capture().current()->start());
        h.queue.runUntilIdle();
        EXPECT_TRUE(task.isFinished() && !task.error());
        return session;
    }

    HostHarness h;
};

TEST_F(AppAudioRoadTest, ABrokenRouteWithdrawsTheSoundOfThePanelsThatRodeOnIt) {
    RTCWorkspaceOffer offer;
    offer.supportsAppAudio = true;
    struct Case {
        const char* name;
        bool firstPanelsRoute;
        bool firstLosesSound;
    };
    // The further panel loses its sound in both cases, by its own route or by the first panel's;
    // only the first panel's result differs.
    const Case cases[] = {
        {"the first panel's route carries every panel", true, true},
        {"a further panel's route carries only its own", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New peers for each case, because a closed sound channel or a recorded message from the
        // case before would spoil the checks.
        auto first = std::make_shared<FakeRTCPeer>(offer);
        auto second = std::make_shared<FakeRTCPeer>(offer);
        auto firstSession = h.addSession(first, h.windowSource(playerWindow));
        auto secondSession = h.addSession(second, h.windowSource(playerWindow), WorkspacePanel::second);
        for (const auto& s : {firstSession, secondSession})
            s->sound().allow(AppAudioScope::application(playerWindow, player, "Editor"));

        h.host->routeInvalidated(*(c.firstPanelsRoute ? first : second));
        // The scope and the sound channel must go together: a panel that keeps its scope also
        // keeps its channel open.
        EXPECT_EQ(!firstSession->sound().scope(), c.firstLosesSound);
        EXPECT_EQ(first->audioChannelClosed, c.firstLosesSound);
        EXPECT_FALSE(secondSession->sound().scope());
        EXPECT_TRUE(second->audioChannelClosed);
        EXPECT_TRUE(first->recorder.sent.empty() && second->recorder.sent.empty()) << "nothing said to the viewer";
    }
}

// ---- Remembered sound and the prompt ---------------------------------------------------------------

class RememberedSoundTest : public AppAudioRoadTest {
protected:
    void SetUp() override {
        // The base set-up comes first because it starts the host that the device is then stored
        // in.
        AppAudioRoadTest::SetUp();
        device = HostHarness::device();
        // Storing the device puts it in the published list, whose first entry later tests read for
        // its remembered sound.
        h.host->persist(std::vector{device});
    }

    // A share request of the device from a viewer that takes sound and listens by itself.
    std::shared_ptr<FakeRTCPeer> request(bool autoListen = true) {
        RTCWorkspaceOffer offer;
        offer.supportsAppAudio = true;
        offer.supportsAppAudioAutoListen = autoListen;
        auto peer = std::make_shared<FakeRTCPeer>(offer);
        h.presentApproval(peer, Approval::Share{device});
        return peer;
    }

    RegisteredDevice device = HostHarness::device();
};

TEST_F(RememberedSoundTest, ThePromptOffersTheApplicationsSound) {
    request();
    EXPECT_FALSE(h.host->soundApprovals().appAudioApprovalName()) << "nothing picked yet";
    h.host->sources().select(h.windowSource(playerWindow).id());
    EXPECT_EQ(h.host->soundApprovals().appAudioApprovalName(), "Editor");
    EXPECT_TRUE(h.host->soundApprovals().canRememberApplicationAudio());
    EXPECT_FALSE(h.host->soundApprovals().systemAudioApprovalAvailable()) << "a window brings no system sound";

    // Only the automatic listening differs from the first request, so that alone takes away the
    // offer to remember.
    request(false);
    EXPECT_FALSE(h.host->soundApprovals().canRememberApplicationAudio()) << "a viewer that does not listen by itself";
}

TEST_F(RememberedSoundTest, ARememberedApplicationCoversItsOtherWindowsUnderItsCurrentName) {
    // The approval is stored under the application's identifier with an outdated name. The label
    // below must read "Editor", so the identifier does the matching and the name shown comes from
    // the running application.
    ASSERT_TRUE(h.host->soundApprovals().storeRememberedAudio(DeviceAudioApproval::application("dev.example.editor", "Old Name"), device));
    // A second window of the same process, while the approval itself names no window.
    h.openWindow(41, player, 200, 100);
    list();
    request();
    h.host->sources().select(h.windowSource(41).id());
    EXPECT_EQ(h.host->soundApprovals().rememberedAudioApprovalLabel(), std::string("Editor") + texts::applicationSoundSuffix);

    // Another application's window: not covered.
    platform::CaptureKit::Window other = *h.computer.content->window(41);
    // Copying window 41 keeps everything but the id and the owner, so only the different
    // application can explain the missing label.
    other.windowID = 42;
    other.owningApplication = platform::CaptureKit::RunningApplication{800, "Viewer", "dev.example.viewer"};
    h.computer.content->putWindow(other);
    // The window's owner is kept apart from the capturable content, so the new window has to be
    // entered in both.
    h.computer.windowOwners->openWindow(42, 800);
    list();
    h.host->sources().select(h.windowSource(42).id());
    EXPECT_FALSE(h.host->soundApprovals().rememberedAudioApprovalLabel());
}

TEST_F(RememberedSoundTest, RememberingAndRevokingTheWholeComputersSound) {
    h.host->soundApprovals().rememberSystemAudio(device);
    EXPECT_EQ(*h.host->published().notice, "Phone에서 다음 연결부터 컴퓨터 전체 소리를 들을 수 있습니다.");
    ASSERT_TRUE(h.host->published().devices->front().rememberedAudio);

    auto peer = std::make_shared<RecordingPeer>();
    auto session = soundSession(peer);
    // Allowed again as remembered, which ties the running session's sound to the stored approval:
    // revoking must then end both, not just the stored one.
    session->sound().allow(*session->sound().scope(), true);
    h.host->soundApprovals().revokeRememberedAudio(device);
    EXPECT_FALSE(h.host->published().devices->front().rememberedAudio);
    EXPECT_FALSE(session->sound().scope());
    EXPECT_EQ(peer->sent.back(), (Json{{"type", "appAudio"}, {"enabled", false}}));

    // A device whose token no longer matches is not changed, and nothing is said.
    h.host->sources().select(std::nullopt);
    // Emptied after the selection changes, so that a notice left by an earlier step cannot be
    // taken for one about the refused device.
    h.probe().published().notice = "";
    RegisteredDevice stranger("DEVICE-1", "Phone", std::string(64, 'b'));
    // The refusal shows in the return value alone; the accepted approval in the earlier test
    // returns true from the same call.
    EXPECT_FALSE(h.host->soundApprovals().storeRememberedAudio(DeviceAudioApproval::system(), stranger));
    EXPECT_EQ(*h.host->published().notice, "");
}

}  // namespace
}  // namespace quendrift
