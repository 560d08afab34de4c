// What moves between a viewer's panels while they run: the input hand-off and its acknowledgement, the
// panel a pointer event goes to, the sound that one panel at a time is heard from, the view shortcut and
// the strict Boolean of viewer messages. The hand-off and the pointer's panel are the PanelInput road's,
// built here on its own over a table of sessions; the rest reaches the Host's dispatch as a viewer sends
// it.

#include "support/HostHarness.hpp"
#include "support/SessionFakes.hpp"

#include "core/WireFields.hpp"
#include "host/panels/PanelInput.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using testing::FakeRTCPeer;
using testing::FakeSessions;
using testing::HostHarness;
using testing::RecordingInput;
using testing::RecordingPeer;

// Drives hand-offs, pointer choice, sound and the view shortcut with hand-made JSON messages, then
// reads the sessions' state and what the recording peers were sent. PanelRoad is itself the
// coordinator and calls the road directly, while Panels and PanelSound send through the host and
// drain its queue, so answers can be checked right after a send. Revisions tie the hand-off
// together: a request, its answer and the epoch that input carries later share one number. Several
// table tests run their cases over the same sessions, so they set or clear per case what an
// earlier one could leave behind.
Json handoff(std::int64_t revision, const Json& enabled) {
    return Json{{"type", "handoffInput"}, {"revision", revision}, {"enabled", enabled}};
}
// Tests compare a sent answer with this as a whole, so an extra or missing field fails just as a
// wrong revision does.
Json ack(std::int64_t revision, bool enabled) {
    return Json{{"type", "handoffAck"}, {"revision", revision}, {"enabled", enabled}};
}
// Other message types are skipped and the sending order is kept, so the size counts answers alone
// and back() is the latest one.
std::vector<Json> acks(const RecordingPeer& peer) {
    std::vector<Json> out;
    for (const auto& message : peer.sent)
        if (message.value("type", "") == "handoffAck") out.push_back(message);
    return out;
}

// The road over a simulated computer's displays, answering its questions itself.
class PanelRoad : public ::testing::Test, public PanelInput::Coordinator {
protected:
    // The displays must exist before a session is shared, because inputFor looks its display up
    // and dereferences the result.
    void SetUp() override {
        main = plug("Main", 1, 1920, 1080);
        side = plug("Side", 2, 1280, 720);
    }

    bool permissionsGranted() override { return granted; }
    void endBrowserShare() override { ++browserEnds; }
    void handOffSound(const std::shared_ptr<HostSession>& session) override { soundHandedOff.push_back(session); }
    // Every display counts as current, so no case of this fixture is decided by an outdated one.
    bool displayIsCurrent(const std::shared_ptr<HostSession>&) override { return true; }
    // Reads the simulated pointer at each call; a test that sets it to nullopt stands for a
    // pointer that cannot be read.
    std::optional<Point> cursor() const override { return computer.displays->cursorLocation(); }

    platform::DisplayID plug(const std::string& name, std::uint32_t serial, int width, int height) {
        return computer.plugInDisplay(
            sim::SimDisplaySystem::monitor(name, serial, {sim::SimDisplaySystem::mode(width, height)}));
    }
    // The mapping is read when the input is made, from the displays plugged in at that moment. It
    // needs no session, so a test can also use it just to learn a display's bounds.
    std::shared_ptr<RecordingInput> inputFor(platform::DisplayID display) const {
        CaptureSource source(*computer.content->display(display));
        return std::make_shared<RecordingInput>(
            source, RemoteInput::DisplayMapping::read(display, *computer.displays, ownedMirror));
    }
    // A publishing session of `panel` on `display` with a recording input.
    std::shared_ptr<HostSession> share(std::shared_ptr<SessionPeer> peer, platform::DisplayID display,
                                       WorkspacePanel panel = WorkspacePanel::primary,
                                       const std::string& device = "DEVICE-1") {
        return sessions.add(std::move(peer), inputFor(display), panel, true, device, queue.now());
    }
    // The cast is unchecked. It holds because share gives each session a RecordingInput; a session
    // made in another way must not be passed here.
    static RecordingInput& input(const std::shared_ptr<HostSession>& session) {
        return static_cast<RecordingInput&>(*session->input());
    }
    // The viewer's message arrives on its session (none: a connection without a session).
    void send(const std::shared_ptr<SessionPeer>& peer, const Json& message) {
        // Peers are matched by identity. A message from a peer that was never shared reaches no
        // session and the call returns quietly, so share it first.
        for (const auto& session : sessions.sessions())
            if (session->peer() == peer) road.handoff(session, wire::Message(message));
    }

    // Members are built in this order: the computer needs the queue, and the road further down
    // needs the sessions, so neither pair may be swapped.
    sim::ManualQueue queue{1000};
    sim::SimPlatform computer{queue};
    DisplayMirroring::OwnedMirrorSource ownedMirror;
    FakeSessions sessions;
    bool granted = true;
    int browserEnds = 0;
    std::vector<std::shared_ptr<HostSession>> soundHandedOff;
    PanelInput road{sessions, *this};
    platform::DisplayID main = 0, side = 0;
};

// ---- Input hand-off ---------------------------------------------------------------------------------

TEST_F(PanelRoad, AHandOffReleasesEveryHeldButtonBeforeItIsAcknowledged) {
    auto peer = std::make_shared<RecordingPeer>();
    auto primary = share(peer, main);
    auto panel = share(std::make_shared<RecordingPeer>(), side, WorkspacePanel::second);
    input(primary).held = true;
    input(panel).held = true;
    // Each release notes how many answers the viewer had at that moment. Two zeros prove both that
    // each input was released once and that neither release came after the answer.
    std::vector<std::size_t> acksAtRelease;
    for (const auto& session : {primary, panel})
        input(session).onRelease = [&] { acksAtRelease.push_back(acks(*peer).size()); };

    send(peer, handoff(1, false));
    EXPECT_EQ(acksAtRelease, (std::vector<std::size_t>{0, 0})) << "both panels' buttons go up before the answer";
    EXPECT_FALSE(input(primary).held);
    EXPECT_FALSE(input(panel).held);
    EXPECT_EQ(acks(*peer), std::vector<Json>{ack(1, false)});
    EXPECT_EQ(primary->inputHandoff().revision(), 1);
    EXPECT_FALSE(primary->inputHandoff().requestedEnabled());
    EXPECT_TRUE(primary->inputHandoff().acknowledged());
    // No release is outstanding, so the second half starts from a settled hand-off.
    EXPECT_FALSE(primary->inputHandoff().releasePending());
    EXPECT_EQ(browserEnds, 1) << "input leaving the viewer ends a browser guest watching through it";

    // A button-up that cannot be made holds the answer back; the viewer's repeat tries again.
    input(panel).held = true;
    input(panel).releaseFails = true;
    // This revision is newer and asks for input to come back, yet the held button of the other
    // panel still has to go up first. The count stays at the one answer from revision 1.
    send(peer, handoff(2, true));
    EXPECT_EQ(acks(*peer).size(), 1u);
    EXPECT_TRUE(primary->inputHandoff().releasePending());
    // While a release is pending, input is refused even though the viewer has asked for it to be
    // enabled.
    EXPECT_FALSE(primary->inputHandoff().allows(nullptr));
    input(panel).releaseFails = false;
    // Revision 2 is already known here, so this passes only because a repeat runs the release
    // again instead of being dropped as old.
    send(peer, handoff(2, true));
    EXPECT_EQ(acks(*peer).back(), ack(2, true));
    EXPECT_FALSE(input(panel).held);
    EXPECT_EQ(browserEnds, 1) << "input coming back ends nothing";
    // The epoch is the revision just acknowledged. It is a named value because allows takes a
    // pointer, where null means that no epoch was given.
    const Json epoch = 2;
    EXPECT_TRUE(primary->inputHandoff().allows(&epoch));
}

TEST_F(PanelRoad, OnlyAWellFormedNewerOrRepeatedHandOffOfTheFirstPanelIsAnswered) {
    auto peer = std::make_shared<RecordingPeer>();
    auto primary = share(peer, main);
    auto panelPeer = std::make_shared<RecordingPeer>();
    share(panelPeer, side, WorkspacePanel::second);
    // Revision 3, enabled, is the state each case below is measured against: 2 is older, 4 is
    // newer and 3 is a repeat only when it also says enabled.
    send(peer, handoff(3, true));
    ASSERT_EQ(acks(*peer).size(), 1u);

    struct Case {
        const char* name;
        std::shared_ptr<RecordingPeer> from;
        Json message;
        // Empty when the request must go unanswered.
        std::optional<Json> answer;
        bool permitted = true;  // both permissions granted
    };
    // The faulty requests with revision 4 must not use that number up or change the state. The
    // valid repeat comes last, and so also shows that the refusals before it left the hand-off
    // working.
    const Case cases[] = {
        {"\"enabled\" as a number", peer, handoff(4, 1), std::nullopt},
        {"a revision with a fraction", peer, {{"type", "handoffInput"}, {"revision", 4.5}, {"enabled", true}}, std::nullopt},
        {"revision 0", peer, handoff(0, false), std::nullopt},
        {"an older revision", peer, handoff(2, true), std::nullopt},
        {"the same revision, the other way", peer, handoff(3, false), std::nullopt},
        {"from another panel", panelPeer, handoff(9, false), std::nullopt},
        {"while a permission is missing", peer, handoff(4, false), std::nullopt, false},
        {"the same request again", peer, handoff(3, true), ack(3, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for each case, so the missing permission of one does not reach the next.
        granted = c.permitted;
        // Counted on the peer that sent the request, since an answer to the second panel would not
        // show up on the first panel's peer.
        const auto before = acks(*c.from).size();
        send(c.from, c.message);
        auto after = acks(*c.from);
        if (c.answer) {
            ASSERT_EQ(after.size(), before + 1);
            EXPECT_EQ(after.back(), *c.answer);
        } else {
            EXPECT_EQ(after.size(), before);
        }
        // Checked after each case, whoever sent it: a refused request leaves no trace, so the 9
        // from the second panel is not taken over either.
        EXPECT_EQ(primary->inputHandoff().revision(), 3);
        EXPECT_TRUE(primary->inputHandoff().requestedEnabled());
    }
}

TEST_F(PanelRoad, AWebRTCHandOffIsAcknowledgedOnlyOnceTheAnswerCouldGo) {
    auto peer = std::make_shared<FakeRTCPeer>();
    auto primary = share(peer, main);
    // The answer cannot be sent now, although nothing stands in the way of the release.
    peer->controlOpen = false;
    send(peer, handoff(1, false));
    EXPECT_FALSE(primary->inputHandoff().acknowledged());
    // Tells the two reasons for a missing answer apart: the buttons are done with, and only the
    // sending is left.
    EXPECT_FALSE(primary->inputHandoff().releasePending());
    peer->controlOpen = true;
    // The same revision again is enough to get the answer out; the viewer need not count up.
    send(peer, handoff(1, false));
    EXPECT_TRUE(primary->inputHandoff().acknowledged());
    EXPECT_EQ(acks(peer->recorder), std::vector<Json>{ack(1, false)});
}

// ---- Which panel a pointer event goes to --------------------------------------------------------------

TEST_F(PanelRoad, ARelativePointerEventGoesToThePanelWhoseDisplayHoldsThePointer) {
    auto primary = share(std::make_shared<RecordingPeer>(), main);
    auto panel = share(std::make_shared<RecordingPeer>(), side, WorkspacePanel::second);
    // The bounds come from the inputs themselves, so the points below follow the simulated layout
    // instead of assuming where each display lies.
    const auto mainBounds = *primary->input()->approvedDisplayBounds();
    const auto sideBounds = *panel->input()->approvedDisplayBounds();
    const Point onMain{mainBounds.minX() + 10, mainBounds.minY() + 10};
    const Point onSide{sideBounds.minX() + 10, sideBounds.minY() + 10};
    // A move carries only a distance, so its panel must be worked out from the pointer. A position
    // is a fraction of the video it was made in, which already settles the panel.
    const Json move{{"type", "input"}, {"kind", "move"}, {"dx", 4}, {"dy", 0}};
    const Json positioned{{"type", "input"}, {"kind", "position"}, {"x", 0.5}, {"y", 0.5}};

    struct Case {
        const char* name;
        std::optional<Point> cursor;
        Json message;
        bool primaryHolds, panelHolds;
        std::shared_ptr<HostSession> expected;
    };
    // Each event arrives on the first panel. A held button decides before the pointer does: with
    // the pointer on the main display and a button held on the second panel, the second panel gets
    // the move. When the pointer is unreadable or at -5000, -5000, the event stays where it
    // arrived.
    const Case cases[] = {
        {"the pointer on the other panel's display", onSide, move, false, false, panel},
        {"the pointer on its own display", onMain, move, false, false, primary},
        {"a position in the video", onSide, positioned, false, false, primary},
        {"a drag stays where it started", onSide, move, true, false, primary},
        {"a drag on the other panel takes the event", onMain, move, false, true, panel},
        {"a pointer that cannot be read", std::nullopt, move, false, false, primary},
        {"a pointer outside every display", Point{-5000, -5000}, move, false, false, primary},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        computer.displays->cursor = c.cursor;
        // Both flags are written each time, so a drag from an earlier case cannot decide a later
        // one.
        input(primary).held = c.primaryHolds;
        input(panel).held = c.panelHolds;
        EXPECT_EQ(road.pointerSession(primary, c.message), c.expected);
    }
}

TEST_F(PanelRoad, APointerEventStaysWhenNoOtherPanelMayTakeIt) {
    auto primary = share(std::make_shared<RecordingPeer>(), main);
    // No second session exists yet, so a temporary input supplies the bounds.
    const auto sideBounds = *inputFor(side)->approvedDisplayBounds();
    // The pointer sits on the second display throughout, which would move the event to a panel
    // there; each case takes away one condition for that.
    computer.displays->cursor = Point{sideBounds.minX() + 10, sideBounds.minY() + 10};
    const Json move{{"type", "input"}, {"kind", "move"}, {"dx", 4}, {"dy", 0}};

    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    // Declared ahead of the table because its functions capture this variable by reference and
    // fill it when they run.
    std::shared_ptr<HostSession> panel;
    const Case cases[] = {
        {"not publishing", [&] { panel = share(std::make_shared<RecordingPeer>(), side, WorkspacePanel::second);
                                 // Sharing makes a publishing session, so it has to be stopped
                                 // afterwards.
                                 panel->readiness().stopPublishing(); }},
        {"another device's panel", [&] { panel = share(std::make_shared<RecordingPeer>(), side, WorkspacePanel::second,
                                                       "DEVICE-2"); }},
        {"a direct-only panel whose route is not proven", [&] {
             auto rtc = std::make_shared<FakeRTCPeer>();
             rtc->route = RTCHostPeer::DirectRouteAvailability::checking;
             panel = share(rtc, side, WorkspacePanel::second);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(road.pointerSession(primary, move), primary);
        // Without this, a panel added by one case would still be a candidate in the next.
        sessions.additional.clear();
    }
}

// ---- Through the coordinator -------------------------------------------------------------------------

class Panels : public ::testing::Test {
protected:
    void SetUp() override {
        main = h.plugInDisplay("Main", 1, 1920, 1080);
        side = h.plugInDisplay("Side", 2, 1280, 720);
        h.start();
    }

    // A publishing session of `panel` on `display` with a recording input.
    std::shared_ptr<Host::Session> share(std::shared_ptr<SessionPeer> peer, platform::DisplayID display,
                                         WorkspacePanel panel = WorkspacePanel::primary,
                                         const std::string& device = "DEVICE-1") {
        auto source = h.displaySource(display);
        return h.addSession(std::move(peer), source, panel, true, device, h.recordingInputFor(source));
    }
    static RecordingInput& input(const std::shared_ptr<Host::Session>& session) {
        return static_cast<RecordingInput&>(*session->input());
    }

    // Draining the queue finishes the work the message set off, so a check right after the call
    // sees its result.
    void send(const std::shared_ptr<SessionPeer>& peer, const Json& message) {
        h.host->handle(peer, message);
        h.queue.runUntilIdle();
    }
    HostHarness h;
    platform::DisplayID main = 0, side = 0;
};

TEST_F(Panels, InputLeavingTheViewerStopsEveryPanelsSound) {
    // The first panel's viewer takes its sound back by itself; the second panel's viewer does not.
    RTCWorkspaceOffer offer;
    offer.supportsAppAudio = true;
    offer.supportsAppAudioHandoff = true;
    auto peer = std::make_shared<FakeRTCPeer>(offer);
    auto primary = share(peer, main);
    auto panelPeer = std::make_shared<RecordingPeer>();
    auto panel = share(panelPeer, side, WorkspacePanel::second);
    // Each panel gets sound for its own display and then listens with an epoch, so the checks
    // after the hand-off have a running state to see cleared.
    for (const auto& session : {primary, panel}) {
        session->sound().allow(AppAudioScope::system(session->input()->source().displayID().value()));
        session->sound().listen(std::nullopt);
        session->sound().listen(Uuid::random());
    }

    // One message from the first panel's viewer has to reach the sound of both panels.
    send(peer, handoff(1, false));
    EXPECT_TRUE(primary->sound().scope()) << "paused, still allowed";
    EXPECT_FALSE(primary->sound().listening());
    EXPECT_FALSE(primary->sound().epoch());
    EXPECT_FALSE(panel->sound().scope()) << "switched off";
    EXPECT_FALSE(panel->sound().listening());
    EXPECT_EQ(panelPeer->sent.back(), (Json{{"type", "appAudio"}, {"enabled", false}}));

    // A repeat of the same revision changes nothing about the sound.
    primary->sound().listen(std::nullopt);
    send(peer, handoff(1, false));
    EXPECT_TRUE(primary->sound().listening());
}

// ---- Sound: one panel heard at a time --------------------------------------------------------------------

class PanelSound : public Panels {
protected:
    // Two panels of one WebRTC viewer that takes sound per panel; `independent`: each panel's sound is
    // chosen by its own revision rather than by the focus.
    void make(bool independent) {
        RTCWorkspaceOffer offer;
        offer.panelCount = 4;
        offer.supportsAppAudio = true;
        offer.supportsPanelAppAudio = true;
        offer.supportsIndependentPanelAudio = independent;
        firstPeer = std::make_shared<FakeRTCPeer>(offer);
        // The two offers differ only in the panel, which makes the peers two panels of one viewer.
        offer.panel = WorkspacePanel::second;
        secondPeer = std::make_shared<FakeRTCPeer>(offer);
        first = share(firstPeer, main);
        second = share(secondPeer, side, WorkspacePanel::second);
        ASSERT_TRUE(first->workspace().identifier());
        // Sound is allowed on both from the start, so a refusal to listen in the tests comes from
        // the rule for choosing a panel.
        for (const auto& session : {first, second})
            session->sound().allow(AppAudioScope::system(session->input()->source().displayID().value()));
    }
    void listen(const std::shared_ptr<FakeRTCPeer>& peer, Json extra = Json::object()) {
        Json message{{"type", "listenAppAudio"}, {"enabled", true}, {"epoch", Uuid::random().uuidString()}};
        // Adds the revision a test is about, and would replace a key that is already there.
        message.update(extra);
        send(peer, message);
    }

    std::shared_ptr<FakeRTCPeer> firstPeer, secondPeer;
    std::shared_ptr<Host::Session> first, second;
};

TEST_F(PanelSound, IndependentPanelSoundMovesWithEachNewerRevision) {
    make(true);
    listen(firstPeer, {{"audioRevision", 1}});
    ASSERT_TRUE(first->sound().listening());
    // The first panel has used revision 1, and the count is shared by both panels, so the second
    // panel needs at least 2.
    listen(secondPeer, {{"audioRevision", 1}});
    EXPECT_FALSE(second->sound().listening()) << "a revision equal to the last accepted one";
    secondPeer->audioChannelOpen = false;
    listen(secondPeer, {{"audioRevision", 2}});
    EXPECT_FALSE(second->sound().listening()) << "its sound channel is not open";
    secondPeer->audioChannelOpen = true;
    // Revision 2 still works, so the attempt on the closed channel did not use it up.
    listen(secondPeer, {{"audioRevision", 2}});
    EXPECT_TRUE(second->sound().listening());
    EXPECT_FALSE(first->sound().listening()) << "one panel is heard at a time";
    EXPECT_FALSE(first->sound().epoch());
    // The second panel's request set this number, but the first panel's session keeps it for both.
    EXPECT_EQ(first->sound().listenRevision(), 2);
}

TEST_F(PanelSound, SharedPanelSoundFollowsTheFocus) {
    make(false);
    h.host->panelInput().setInputPeer(firstPeer->id());
    listen(firstPeer);
    ASSERT_TRUE(first->sound().listening()) << "no focus yet: the first panel's own viewer";
    // Changing the input peer alone does not move the sound; the focus has to change as well.
    h.host->panelInput().setInputPeer(secondPeer->id());
    listen(secondPeer);
    EXPECT_FALSE(second->sound().listening()) << "the focus has not moved to it";
    const Json revision = 5;
    // The focus is kept on the first panel's session. After this, sound requests are measured
    // against revision 5: 4 is refused and 5 is accepted.
    ASSERT_EQ(first->focusChange(&revision, secondPeer->id()).kind, Host::Session::FocusChange::Kind::accepted);
    listen(secondPeer, {{"focusRevision", 4}});
    EXPECT_FALSE(second->sound().listening()) << "an older focus";
    listen(secondPeer, {{"focusRevision", 5}});
    EXPECT_TRUE(second->sound().listening());
    EXPECT_FALSE(first->sound().listening());
}

// ---- The view shortcut and the strict Boolean ----------------------------------------------------------

TEST_F(Panels, TheViewShortcutGoesOnlyToAWebRTCViewerThatTakesIt) {
    struct Case {
        const char* name;
        bool webrtc, accepts, expected;
    };
    const Case cases[] = {
        {"a WebRTC viewer that takes it", true, true, true},
        {"a WebRTC viewer that does not", true, false, false},
        {"a LAN viewer", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RTCWorkspaceOffer offer;
        offer.acceptsViewShortcut = c.accepts;
        auto rtc = std::make_shared<FakeRTCPeer>(offer);
        auto lan = std::make_shared<RecordingPeer>();
        // The cast gives both branches of the conditional a common pointer type.
        share(c.webrtc ? std::shared_ptr<SessionPeer>(rtc) : lan, main);
        h.host->sendViewShortcut();
        const auto& sent = c.webrtc ? rtc->recorder.sent : lan->sent;
        // A viewer that was sent nothing has an empty list, on which back() must not be called.
        EXPECT_EQ(!sent.empty() && sent.back() == (Json{{"type", "viewShortcut"}, {"name", "recenter"}}), c.expected);
    }
}

TEST(HostBoolean, OnlyJsonTrueAndFalseAreBooleans) {
    const std::vector<std::pair<Json, std::optional<bool>>> cases = {
        {true, true}, {false, false}, {1, std::nullopt}, {0, std::nullopt}, {"true", std::nullopt},
        {nullptr, std::nullopt}, {Json::array({true}), std::nullopt}};
    for (const auto& [value, expected] : cases) EXPECT_EQ(Host::boolean(&value), expected) << value.dump();
    // A null pointer, meaning no value at all, differs from the JSON null in the table, but both
    // give no Boolean.
    EXPECT_EQ(Host::boolean(nullptr), std::nullopt);
}

}  // namespace
}  // namespace quendrift
