// The viewer's input and keyboard focus within a session, through the Host's dispatch: which viewer's
// input acts, on which panel, with which drag targets and currency test; how "focus" moves the
// keyboard between panels and is answered.

#include "host/ShareRig.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using testing::FakeRTCPeer;
using testing::HostHarness;

// Panel audio is off unless asked for, because a viewer with its own panel sound may not move the
// focus without a revision, and several tests below send such plain messages.
RTCWorkspaceOffer workspaceOffer(bool panelAudio = false) {
    RTCWorkspaceOffer offer;
    offer.workspace = "W";
    offer.supportsPanelAppAudio = panelAudio;
    return offer;
}

// Two WebRTC panels of one device's workspace, the first holding the input.
struct PanelsRig {
    // The displays are plugged in before the host starts, and the sessions are added after it, so
    // both sources exist when a session is opened on them. The side display gets its own size.
    void setUp() {
        main = h.plugInDisplay("Main", 1);
        side = h.plugInDisplay("Side", 2, 1280, 720);
        h.start();
        primary = h.addSession(first, h.displaySource(main));
        // The first session is renamed to the workspace that both offers name, while its panel
        // count and dynamic flag are carried over unchanged.
        primary->workspace() = SessionWorkspace::named("W", primary->workspace().panelCount(), primary->workspace().dynamic());
        panel = h.addSession(second, h.displaySource(side), WorkspacePanel::second);
        h.host->panelInput().setInputPeer(first->id());
    }
    // The queue is drained before this returns, so a test can check the effects of a message
    // directly after sending it.
    void send(const std::shared_ptr<FakeRTCPeer>& peer, const Json& message) {
        h.host->handle(peer, message);
        h.queue.runUntilIdle();
    }
    // The recorder belongs to the session and keeps what was applied, plus counts of releases and
    // focuses; a test can also set its held flag to pretend that a button is down.
    testing::RecordingInput& input(const std::shared_ptr<Host::Session>& s) { return HostHarness::input(*s); }
    Rect bounds(platform::DisplayID display) { return h.computer.displays->display(display)->bounds; }

    HostHarness h;
    platform::DisplayID main = 0, side = 0;
    // The peers exist from construction on, but the two sessions stay null until setUp has run.
    std::shared_ptr<FakeRTCPeer> first = std::make_shared<FakeRTCPeer>(workspaceOffer());
    std::shared_ptr<FakeRTCPeer> second = std::make_shared<FakeRTCPeer>(workspaceOffer());
    std::shared_ptr<Host::Session> primary, panel;
};

// The rig is a plain base struct, not part of the fixture, so that a table test can also build
// further rigs of its own.
struct SessionInput : ::testing::Test, PanelsRig {
    void SetUp() override { setUp(); }
};

TEST_F(SessionInput, OnlyTheViewerThatHoldsTheInputActs) {
    const Json click{{"type", "input"}, {"kind", "click"}};
    struct Case {
        const char* name;
        std::function<void(PanelsRig&)> arrange;
        bool applied;
    };
    const std::vector<Case> cases = {
        {"the holder", [](PanelsRig&) {}, true},
        {"another panel's viewer", [](PanelsRig& t) { t.h.host->panelInput().setInputPeer(t.second->id()); }, false},
        {"a hand-off at another revision",
         [](PanelsRig& t) { t.primary->inputHandoff() = InputHandoff(2, true, false, true); }, false},
        {"a viewer that has not confirmed its workspace", [](PanelsRig& t) { t.first->awaitingViewer = true; }, false},
        {"a panel that does not publish", [](PanelsRig& t) { t.primary->readiness().stopPublishing(); }, false},
        {"a lost permission", [](PanelsRig& t) { t.h.computer.permissions->setAccessibility(false); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new rig, since a lost permission or a stopped publication would
        // otherwise still hold in the next case. It is no fixture, so setUp has to be called by
        // hand.
        PanelsRig t;
        t.setUp();
        c.arrange(t);
        t.send(t.first, click);
        EXPECT_EQ(t.input(t.primary).applied.size(), c.applied ? 1u : 0u);
        if (c.applied) {
            // The click must arrive exactly as it was sent, with nothing added on the way.
            EXPECT_EQ(t.input(t.primary).applied.front().message, click);
        }
    }
}

TEST_F(SessionInput, InputOfAFurtherPanelActsOnlyWhileBothRoutesAreProven) {
    h.host->panelInput().setInputPeer(second->id());
    const Json click{{"type", "input"}, {"kind", "click"}, {"handoffEpoch", 0}};
    // It is the first panel's route that is put in doubt, not the sender's: the second panel's
    // input depends on both.
    first->route = RTCHostPeer::DirectRouteAvailability::checking;
    send(second, click);
    EXPECT_TRUE(input(panel).applied.empty());
    first->route = RTCHostPeer::DirectRouteAvailability::verified;
    send(second, click);
    // Exactly one click shows that the earlier one was dropped and not kept until the route was
    // verified; a replay would make it two.
    EXPECT_EQ(input(panel).applied.size(), 1u);
    EXPECT_EQ(h.host->panelInput().pointerPeer(), second->id());
}

// A move may continue into the other displays that are shared and reachable; keys act where the
// keyboard is and are checked again before every event they post.
TEST_F(SessionInput, AMoveMayDragIntoTheOtherSharedDisplaysAndKeysCheckThatTheyStillMayAct) {
    send(first, {{"type", "input"}, {"kind", "move"}, {"dx", 3}});
    ASSERT_EQ(input(primary).applied.size(), 1u);
    // The targets hold just the side display; the display that the move acts on is not listed
    // among them.
    EXPECT_EQ(input(primary).applied.back().application.dragTargets, std::vector{bounds(side)});

    second->route = RTCHostPeer::DirectRouteAvailability::checking;
    send(first, {{"type", "input"}, {"kind", "move"}, {"dx", 3}});
    // The move itself still has to act. Had it been dropped, back() would be the earlier move,
    // whose one target would fail this check.
    EXPECT_TRUE(input(primary).applied.back().application.dragTargets.empty()) << "a panel without its route";
    second->route = RTCHostPeer::DirectRouteAvailability::verified;

    send(first, {{"type", "input"}, {"kind", "key"}, {"key", "a"}});
    // This refers to an entry in the recorder, so send the first panel no further input while it
    // is in use. The rig's own pointer keeps the session alive past the stop below.
    const auto& key = input(primary).applied.back();
    EXPECT_TRUE(key.application.dragTargets.empty());
    // isCurrent is a question asked anew each time: the same recorded key answers differently
    // below as the host's state changes.
    EXPECT_TRUE(key.application.isCurrent());
    h.host->panelInput().setInputPeer(second->id());
    EXPECT_FALSE(key.application.isCurrent()) << "the input moved to another panel";
    // The input is handed back first, so that the last check fails because of the stop and not
    // because another panel still holds the input.
    h.host->panelInput().setInputPeer(first->id());
    h.host->stop();
    EXPECT_FALSE(key.application.isCurrent()) << "the share ended";
}

TEST_F(SessionInput, AButtonHeldOnAnotherPanelOfTheDeviceDrawsThePointerThere) {
    // The first viewer still holds the input here; only the held button sits on the other panel.
    input(panel).held = true;
    send(first, {{"type", "input"}, {"kind", "move"}, {"dx", 1}});
    EXPECT_TRUE(input(primary).applied.empty());
    ASSERT_EQ(input(panel).applied.size(), 1u);
    // Targets are counted from the panel that draws the pointer, so the main display is now the
    // other one.
    EXPECT_EQ(input(panel).applied.front().application.dragTargets, std::vector{bounds(main)});
    EXPECT_EQ(h.host->panelInput().pointerPeer(), second->id());

    // Both panels now hold a button, and the sender's own wins: the first panel's count goes from
    // zero to one.
    input(primary).held = true;
    send(first, {{"type", "input"}, {"kind", "move"}, {"dx", 1}});
    EXPECT_EQ(input(primary).applied.size(), 1u) << "a drag stays where its own button went down";
}

// While the screen is unavailable every message but a well-formed acknowledgement ends the share.
TEST_F(SessionInput, InputOnALockedScreenEndsTheShare) {
    h.computer.session->setConsoleSession(platform::SessionMonitor::ConsoleSession{true, true, true});
    send(first, {{"type", "input"}, {"kind", "click"}});
    EXPECT_TRUE(input(primary).applied.empty());
    EXPECT_FALSE(h.host->session());
    // The whole message is compared, so a change to the wording, the code or the set of fields
    // must be made here too.
    EXPECT_EQ(first->recorder.finished,
              (Json{{"type", "ended"}, {"message", "컴퓨터가 잠겨 화면 공유를 종료했습니다."}, {"code", "locked"}}));
}

// Revisions only grow and belong to their sender; a repeat from the holder is answered again; a
// viewer whose panels have their own sound must name a revision.
TEST_F(SessionInput, FocusMovesTheKeyboardAndIsAnsweredWhenAsked) {
    auto focus = [](Json revision) {
        Json message{{"type", "focus"}, {"workspaceFocusAck", true}};
        // A discarded value stands for leaving the field out. A null would not do, because it
        // would be sent as a field.
        if (!revision.is_discarded()) message["focusRevision"] = revision;
        return message;
    };
    const Json none = Json(Json::value_t::discarded);
    auto acks = [](const FakeRTCPeer& peer) {
        std::vector<Json> out;
        // The list covers everything sent to the peer so far, so the steps compare its length
        // before and after a message.
        for (const auto& m : peer.recorder.sent)
            if (m["type"] == "focusAck") out.push_back(m["focusRevision"]);
        return out;
    };
    struct Step {
        const char* name;
        bool fromSecond;
        Json revision;
        std::optional<std::int64_t> answered;  // the focusAck's revision
        bool holderIsSecond;
    };
    // The steps share one rig and build on each other, so their order matters. Revision 3 from the
    // second viewer moves the focus; the first viewer's 3 is refused because that number is taken
    // by another sender, and its 4 wins the focus back.
    const std::vector<Step> steps = {
        {"a first revision", true, 3, 3, true},
        {"the same again from the holder", true, 3, 3, true},
        {"an older one", true, 2, std::nullopt, true},
        {"the same from another viewer", false, 3, std::nullopt, true},
        {"zero", false, 0, std::nullopt, true},
        {"not an integer", false, 4.5, std::nullopt, true},
        {"none once revisions are used", false, none, std::nullopt, true},
        {"a newer one from the other viewer", false, 4, 4, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        auto& from = step.fromSecond ? second : first;
        const auto before = acks(*from).size();
        send(from, focus(step.revision));
        const auto after = acks(*from);
        if (step.answered) {
            // One more acknowledgement, not merely a matching last one: a repeat must be answered
            // again with the same number.
            ASSERT_EQ(after.size(), before + 1);
            EXPECT_EQ(after.back(), *step.answered);
        } else {
            EXPECT_EQ(after.size(), before);
        }
        EXPECT_EQ(h.host->panelInput().inputPeer(), step.holderIsSecond ? second->id() : first->id());
    }
    // The two moves are revision 3, away from this panel, and revision 4, back to it. The repeated
    // 3 is answered but adds no release here.
    EXPECT_EQ(input(primary).releases, 2) << "every accepted move lets go of held buttons";
    // The second panel was answered twice but focused once, so a repeat does not take the keyboard
    // again.
    EXPECT_EQ(input(panel).focuses, 1);
    EXPECT_EQ(input(primary).focuses, 1);
}

TEST_F(SessionInput, AMoveWithoutRevisionsIsNotAnsweredAndPanelSoundNeedsThem) {
    // This is accepted because no revision has been used in this rig yet; after the first one, a
    // focus without a number is ignored.
    send(second, {{"type", "focus"}, {"workspaceFocusAck", true}});
    EXPECT_EQ(h.host->panelInput().inputPeer(), second->id());
    EXPECT_TRUE(second->recorder.sent.empty()) << "no revision to acknowledge";

    first->offer.supportsPanelAppAudio = second->offer.supportsPanelAppAudio = true;
    panel->sound().allow(AppAudioScope::system(side));
    // Listening without a value gives the sound that follows the focus, which the last checks rely
    // on.
    panel->sound().listen(std::nullopt);
    send(first, {{"type", "focus"}});
    EXPECT_EQ(h.host->panelInput().inputPeer(), second->id()) << "panel sound: a focus must name its revision";
    // Revision 1 is enough, as the earlier move carried no number.
    send(first, {{"type", "focus"}, {"focusRevision", 1}});
    EXPECT_EQ(h.host->panelInput().inputPeer(), first->id());
    EXPECT_FALSE(panel->sound().listening()) << "sound that follows the focus stops with it";
    EXPECT_TRUE(panel->sound().scope()) << "but may be listened to again";
}

// Only the first panel's viewer reports which panels it shows, and only as distinct panel numbers of
// its workspace; other panels' reports and panels beyond it are ignored.
TEST_F(SessionInput, TheFirstPanelReportsWhichPanelsItShows) {
    // With two panels offered, 3 is the first number out of range.
    primary->workspace().offerPanels(2);
    struct Case {
        const char* name;
        bool fromFirst;
        Json visible;
        std::optional<std::set<int>> stored;
    };
    // The cases run in order on one session, and the first one stores {2} so that a refused report
    // can be told from an accepted one. A repeated 1 would shrink to {1} in a set; that {2} stays
    // shows the whole report is refused. A null clears the stored set to nothing, which differs
    // from an empty set.
    const std::vector<Case> cases = {
        {"the second panel", true, Json::array({2}), std::set{2}},
        {"a panel twice", true, Json::array({1, 1}), std::set{2}},
        {"no panel zero", true, Json::array({0}), std::set{2}},
        {"beyond the workspace", true, Json::array({3}), std::set{2}},
        {"from another panel's viewer", false, Json::array({1}), std::set{2}},
        {"both", true, Json::array({1, 2}), std::set{1, 2}},
        {"no report", true, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        send(c.fromFirst ? first : second, {{"type", "workspaceVisibility"}, {"visible", c.visible}});
        EXPECT_EQ(primary->workspace().visibility().visiblePanels, c.stored);
    }
}

// The connection details answer only the first panel's LAN viewer.
TEST(SessionPing, OnlyTheFirstPanelsLanViewerGetsTheConnectionDetails) {
    testing::ShareRig t;
    t.startWithDisplay();
    auto side = t.plugInDisplay("Side", 2);
    // The second display arrives after the start, so the queue is drained before a session is
    // opened on it.
    t.queue.runUntilIdle();
    auto first = t.lanViewer(true);
    auto second = t.lanViewer(true);
    t.session(first->peer, t.displaySource(t.display));
    t.session(second->peer, t.displaySource(side), WorkspacePanel::second);
    // Both viewers are set up alike and send the same ping, so a different answer can come only
    // from the panel.
    for (auto* viewer : {first.get(), second.get()}) {
        viewer->viewer->send({{"type", "ping"}, {"time", 5}, {"remoteVersion", 1}});
        t.queue.runUntilIdle();
    }
    ASSERT_FALSE(first->messages().empty());
    ASSERT_FALSE(second->messages().empty());
    EXPECT_EQ(first->messages().back()["remoteVersion"], 1);
    // The full comparison shows that nothing else is added, not even the remoteVersion that the
    // ping carried.
    EXPECT_EQ(second->messages().back(), (Json{{"type", "pong"}, {"time", 5}}));
}

// On a shared window a positioned event goes through the check of the frame it was aimed at; a scroll
// without an anchor is placed where the last unframed "position" pointed, and is dropped when that
// position lacked a coordinate.
TEST(WindowInput, AScrollWithoutAnAnchorTakesTheLastUnframedPosition) {
    testing::ShareRig t;
    t.startWithDisplay();
    t.openWindow(40, 700, 800, 600);
    auto lan = t.lanViewer(true);
    auto s = t.session(lan->peer, t.windowSource(40));
    // The session is prepared, given a picture of the window and acknowledged before the input is
    // handed over, so the first position below meets a window that already has a frame.
    t.prepare(s);
    t.picture(testing::ShareRig::Source::window(40));
    lan->acknowledgeAll();
    t.queue.runUntilIdle();
    t.host->panelInput().setInputPeer(lan->peer->id());
    auto& input = HostHarness::input(*s);
    // Messages start at the viewer's end of the LAN connection here, instead of being handed to
    // the host directly.
    auto send = [&](const Json& message) {
        lan->viewer->send(message);
        t.queue.runUntilIdle();
    };

    send({{"type", "input"}, {"kind", "position"}, {"x", 0.25}, {"y", 0.5}});
    ASSERT_EQ(input.applied.size(), 1u) << "an unframed position while the window fills its frame";
    EXPECT_TRUE(input.applied.back().application.windowGeometry);
    EXPECT_TRUE(input.applied.back().application.isCurrent());

    send({{"type", "input"}, {"kind", "scroll"}, {"dy", 3}});
    ASSERT_EQ(input.applied.size(), 2u);
    // The scroll was sent with dy alone; the anchors are the x and y of the position before it.
    EXPECT_EQ(input.applied.back().message,
              (Json{{"type", "input"}, {"kind", "scroll"}, {"dy", 3}, {"anchorX", 0.25}, {"anchorY", 0.5}}));

    // This position replaces the earlier one as a whole. The old y of 0.5 is not kept to complete
    // it, so the count grows by one for the position and by none for the scroll.
    send({{"type", "input"}, {"kind", "position"}, {"x", 0.1}});
    send({{"type", "input"}, {"kind", "scroll"}, {"dy", 3}});
    EXPECT_EQ(input.applied.size(), 3u) << "the position went; the scroll without its y did not";

    // A move makes the incomplete position irrelevant: both the move and the scroll are applied,
    // taking the count from three to five.
    send({{"type", "input"}, {"kind", "move"}, {"dx", 1}});
    send({{"type", "input"}, {"kind", "scroll"}, {"dy", 3}});
    ASSERT_EQ(input.applied.size(), 5u) << "after a move the scroll acts at the pointer";
    EXPECT_FALSE(input.applied.back().message.contains("anchorX"));
}

}  // namespace
}  // namespace quendrift
