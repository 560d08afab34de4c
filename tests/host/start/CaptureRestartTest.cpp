// A new capture under a running share: a lost capture made again, the desktop format change, and the
// window-geometry check of input events.

#include "host/ShareRig.hpp"

#include "capture/Texts.hpp"
#include "host/video/VideoDelivery.hpp"

namespace quendrift {
namespace {

using platform::CaptureKitError;
using testing::RecordingPeer;
using testing::ShareRig;

// The tail "gone" must match the text given to each CaptureKitError below, because the ended
// message is checked as this prefix plus the error's own text.
const std::string lostText = std::string(texts::captureStoppedPrefix) + "gone";

// Runs two panels: the primary on the first display, and a second one on an own display, whose
// capture the tests take away. The viewer belongs to the second panel only, so its recorded
// messages show what that panel's user is told. SetUp leaves both sessions publishing; lose() then
// reports a loss, and advancing the queue lets the delayed restart run.
struct LostCapture : ::testing::Test, ShareRig {
    platform::DisplayID own = 0;
    std::shared_ptr<RecordingPeer> viewer = std::make_shared<RecordingPeer>();
    std::shared_ptr<Host::Session> panel;

    void SetUp() override {
        startWithDisplay();
        own = ownDisplay(7, {1920, 0});
        // The primary session is only marked as publishing, not prepared. Its peer is not kept,
        // since no test here reads what it receives.
        session(std::make_shared<RecordingPeer>(), displaySource(display))->readiness().startPublishing();
        // The epoch ties the session to this particular making of the own display. If the display
        // is made again, the epoch no longer fits and the capture is not restarted.
        panel = session(viewer, displaySource(own), WorkspacePanel::second, liveEpoch(own));
        prepare(panel);
        ASSERT_TRUE(panel->readiness().publishing());
    }
    void lose(Source source) {
        // Reports the loss and runs the work that is already due. The clock is not advanced here,
        // so a restart that waits 0.3 s is still to come when this returns.
        computer.captureKit->stopStreams(source, CaptureKitError(CaptureKitError::sourceUnavailable, "gone"));
        queue.runUntilIdle();
    }
    // Lets time pass while the viewers keep pinging, as live viewers do.
    void idle(double seconds) {
        // Time moves in whole steps of one second, so idle(11) takes 11 steps and a fraction is
        // rounded up: idle(2.5) would advance 3 s. Each session is signalled before each step, so
        // none goes silent for longer than a second.
        for (double passed = 0; passed < seconds; passed += 1) {
            for (const auto& each : host->sessions()) each->liveness().signalled(queue.now());
            queue.advance(1);
        }
    }
    std::vector<std::string> types() const {
        std::vector<std::string> out;
        for (const auto& m : viewer->sent) out.push_back(m["type"]);
        return out;
    }
};

// Each round takes 0.3 s for the restart and 2 s after it, so the fourth loss comes 6.9 s after
// the first. That is still the same burst, and the count runs 1, 2, 3 without starting over.
TEST_F(LostCapture, ThreeLossesInABurstAreRestartedAndTheFourthEndsThePanel) {
    for (int restart = 1; restart <= 3; ++restart) {
        SCOPED_TRACE(restart);
        const auto before = panel->capture().current();
        lose(Source::display(own));
        EXPECT_EQ(panel->displays().captureRestarts(), restart);
        EXPECT_EQ(panel->capture().current(), before) << "the restart waits 0.3 s";
        queue.advance(0.3);
        EXPECT_NE(panel->capture().current(), before);
        EXPECT_TRUE(panel->readiness().publishing());
        // A restart is announced as a format change; the viewer does not get a second ready
        // message.
        EXPECT_EQ(viewer->sent.back()["type"], "format");
        queue.advance(2);
    }
    // No time is advanced after this loss: the panel ends at once instead of waiting 0.3 s for
    // another restart.
    lose(Source::display(own));
    EXPECT_FALSE(host->isActive(panel));
    ASSERT_TRUE(viewer->finished);
    EXPECT_EQ(*viewer->finished, (Json{{"type", "ended"}, {"message", lostText}, {"code", "source"}}));
    EXPECT_TRUE(host->session()) << "only the panel ends";
}

TEST_F(LostCapture, ALossLongAfterTheLastRestartStartsANewBurst) {
    // Three losses within 0.9 s use up the restarts of one burst, so another loss soon after would
    // end the panel, as in the test above.
    for (int i = 0; i < 3; ++i) {
        lose(Source::display(own));
        queue.advance(0.3);
    }
    EXPECT_EQ(panel->displays().captureRestarts(), 3);
    // Passing the time with idle() keeps both sessions signalled, so the long quiet spell is
    // tested apart from viewers falling silent.
    idle(11);
    lose(Source::display(own));
    // The count is 1 and not 4: the quiet time closed the old burst, and this loss is the first of
    // a new one.
    EXPECT_EQ(panel->displays().captureRestarts(), 1);
    queue.advance(0.3);
    EXPECT_TRUE(host->isActive(panel));
    // One ready message from SetUp, then one format message for each of the four restarts, three
    // in the first burst and one in the second.
    EXPECT_EQ(types(), (std::vector<std::string>{"ready", "format", "format", "format", "format"}));
}

TEST(LostCaptureCredit, AcknowledgementsOfTheLostCapturesFramesReturnNoCreditToTheNewOne) {
    ShareRig rig;
    rig.startWithDisplay();
    auto own = rig.ownDisplay(7, {1920, 0});
    rig.session(std::make_shared<RecordingPeer>(), rig.displaySource(rig.display))->readiness().startPublishing();
    auto lan = rig.lanViewer();  // acknowledges only when told
    auto panel = rig.session(lan->peer, rig.displaySource(own), WorkspacePanel::second, rig.liveEpoch(own));
    rig.prepare(panel);
    ASSERT_TRUE(panel->readiness().publishing());
    // Four pictures stay below the credit limit of 6, so all of them go out and remain in flight
    // until somebody acknowledges them.
    for (int i = 0; i < 4; ++i) rig.picture(ShareRig::Source::display(own));
    ASSERT_EQ(panel->videoFlow().inFlight(), 4u);
    // Copied before the loss, because the restart empties the in-flight list and the late answers
    // below need the old numbers.
    const auto old = panel->videoFlow().inFlightSequences();

    const auto lost = panel->capture().current();
    rig.computer.captureKit->stopStreams(ShareRig::Source::display(own),
                                         CaptureKitError(CaptureKitError::sourceUnavailable, "gone"));
    rig.queue.runUntilIdle();
    rig.queue.advance(0.3);  // the restart
    ASSERT_NE(panel->capture().current(), lost);
    EXPECT_EQ(panel->videoFlow().inFlight(), 0u) << "the lost capture's frames hold no credit of the new one";

    // Twelve pictures are offered but nothing is acknowledged, so the new capture stops at its
    // limit with 6 frames in flight.
    for (int i = 0; i < 12; ++i) rig.picture(ShareRig::Source::display(own));
    const auto sent = lan->video().size();
    EXPECT_EQ(panel->videoFlow().inFlight(), std::size_t(ScreenCapture::encodeCreditLimit));
    for (auto sequence : old) rig.host->videoDelivery().acknowledge(sequence, panel);  // late answers for the lost capture
    // If the four old acknowledgements had freed credit, some of these pictures would be sent and
    // the video count would rise above the number noted before.
    for (int i = 0; i < 4; ++i) rig.picture(ShareRig::Source::display(own));
    EXPECT_EQ(lan->video().size(), sent) << "the new capture stays within its credit of 6";
}

TEST_F(LostCapture, ARestartThatFindsTheDisplayChangedDoesNothingMore) {
    lose(Source::display(own));
    // The display is replaced during the 0.3 s wait, when the restart is already scheduled. The
    // restart therefore has to look at the source again when it runs, not only when the loss is
    // reported.
    remakeWorkspaceDisplay(own);  // made again meanwhile
    const auto lost = panel->capture().current();
    queue.advance(0.3);
    EXPECT_EQ(panel->capture().current(), lost) << "no new capture";
    EXPECT_FALSE(host->isActive(panel)) << "the source check ended the panel";
}

// Only a second panel on an own display with the right epoch is restarted, as the fixture tests
// show. Each row here changes one of those conditions and expects the panel to end on the first
// loss.
TEST(LostCaptureRefused, EndsThePanelWithTheCapturesText) {
    struct Case {
        const char* name;
        WorkspacePanel panel;
        // The enumerators belong to Case although the enum has no name, so the table and the
        // switch can write Case::own.
        enum { own, physical, window } source;
        bool newEpoch;
    };
    const Case cases[] = {
        {"the primary panel", WorkspacePanel::primary, Case::own, false},
        {"a physical display", WorkspacePanel::second, Case::physical, false},
        {"a window", WorkspacePanel::second, Case::window, false},
        {"an own display made again", WorkspacePanel::second, Case::own, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShareRig t;
        t.startWithDisplay();
        auto own = t.ownDisplay(7, {1920, 0});
        auto side = t.plugInDisplay("Side", 3);
        t.openWindow(40, 700);
        // An additional panel needs a publishing primary session beside it. In the primary row the
        // session under test takes that place itself.
        if (c.panel != WorkspacePanel::primary)
            t.session(std::make_shared<RecordingPeer>(), t.displaySource(t.display))->readiness().startPublishing();
        auto viewer = std::make_shared<RecordingPeer>();
        std::shared_ptr<Host::Session> s;
        // Right for both rows with an own display; the other two branches replace it with the
        // source they share.
        ShareRig::Source lost = ShareRig::Source::display(own);
        switch (c.source) {
            case Case::own: s = t.session(viewer, t.displaySource(own), c.panel, t.liveEpoch(own)); break;
            case Case::physical:
                s = t.session(viewer, t.displaySource(side), c.panel);
                lost = ShareRig::Source::display(side);
                break;
            case Case::window:
                s = t.session(viewer, t.windowSource(40), c.panel);
                lost = ShareRig::Source::window(40);
                break;
        }
        t.prepare(s);
        ASSERT_TRUE(s->readiness().publishing());
        t.computer.captureKit->stopStreams(lost, CaptureKitError(CaptureKitError::sourceUnavailable, "gone"));
        // The display is made again before the queue runs, so the queued handling of the loss
        // already meets the new epoch. In the restart test above, the change comes only after the
        // loss was counted.
        if (c.newEpoch) t.remakeWorkspaceDisplay(own);
        t.queue.runUntilIdle();
        // Zero shows that the loss was refused outright, not that a restart was tried and failed.
        EXPECT_EQ(s->displays().captureRestarts(), 0);
        EXPECT_FALSE(t.host->isActive(s));
        ASSERT_TRUE(viewer->finished);
        EXPECT_EQ(*viewer->finished, (Json{{"type", "ended"}, {"message", lostText}, {"code", "source"}}));
    }
}

TEST_F(LostCapture, LateCallbacksOfAReplacedCaptureDoNotAct) {
    const auto old = panel->capture().current();
    // A format change followed by a new preparation gives the panel a second capture of the same
    // display, while the panel itself goes on.
    panel->capture().beginFormatChange();
    prepare(panel);
    ASSERT_NE(panel->capture().current(), old);
    // The old capture's stream now reports its end; the session has moved on to another capture.
    computer.captureKit->stopStreams(Source::display(own), CaptureKitError(CaptureKitError::sourceUnavailable, "gone"));
    queue.runUntilIdle();
    // Streams are stopped by source, and both captures had the same one. A count of 2 would mean
    // that the replaced capture's callback had acted as well.
    EXPECT_EQ(panel->displays().captureRestarts(), 1) << "only the current capture's loss counts";
    queue.advance(0.3);
    EXPECT_TRUE(host->isActive(panel));
}

// ---- Desktop format change -------------------------------------------------------------------------

TEST(DesktopFormatChange, WaitsForTheFramesInFlightThenAnnouncesTheNewFormatAndAKeyFrame) {
    ShareRig t;
    t.startWithDisplay();
    auto lan = t.lanViewer();
    auto s = t.session(lan->peer, t.displaySource(t.display));
    t.prepare(s);
    t.picture();
    ASSERT_EQ(lan->video().size(), 1u);

    // This only notes the wanted height. The change itself waits until no frame is in flight and
    // no write is pending, so pendingHeight() tells whether it has happened yet.
    s->capture().awaitHeight(720);
    t.host->changeDesktopFormatIfDrained(s);
    EXPECT_TRUE(s->capture().pendingHeight()) << "one frame is still in flight";

    // A second frame goes out and is acknowledged before its write has completed: the pending write
    // holds the change back.
    EncodedFrame frame{{}, 5, false, s->videoFlow().generation(), std::nullopt};
    frame.setBytes(Bytes{0, 0, 0, 1, 0x41, 1});
    t.host->videoDelivery().send(std::move(frame), s);
    ASSERT_EQ(s->videoFlow().writing(), 1);
    // Acknowledging frame 2 also covers frame 1, which was never answered by itself, so the
    // in-flight count drops from 2 to 0.
    t.host->videoDelivery().acknowledge(2, s);
    EXPECT_EQ(s->videoFlow().inFlight(), 0u);
    EXPECT_TRUE(s->capture().pendingHeight()) << "a write is pending";

    const auto generation = s->videoFlow().generation();
    const auto revision = s->capture().revision();
    // The test does not ask for the change again: the end of the last write is enough to set it
    // going.
    t.queue.runUntilIdle();  // the write completes
    EXPECT_FALSE(s->capture().pendingHeight());
    EXPECT_NE(s->capture().revision(), revision);
    EXPECT_EQ(s->videoFlow().bitrate().index(), 2);
    EXPECT_TRUE(s->readiness().publishing());
    auto messages = lan->messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1]["type"], "format");
    // The width follows from the height at the same shape: 1920 × 720 / 1080 = 1280.
    EXPECT_EQ(messages[1]["width"], 1280);
    EXPECT_EQ(messages[1]["height"], 720);
    EXPECT_EQ(s->videoFlow().generation(), generation + 1);

    t.picture();
    auto video = lan->video();
    // The first picture, the hand-made frame and the first picture in the new format.
    ASSERT_EQ(video.size(), 3u);
    EXPECT_EQ(video[2].body.at(12), 1) << "a key frame first";
    // The new height gets an encoder session of its own, added after the one that encoded at the
    // old size.
    EXPECT_EQ(t.computer.encoders->sessions().size(), 2u);
    EXPECT_EQ(t.computer.encoders->sessions().back().specification.height, 720);
}

// ---- Window geometry of input events ---------------------------------------------------------------

TEST(WindowGeometryCheck, AnUntaggedEventIsRefusedOnceAfterALayoutChangeWhateverTheFramePathRead) {
    ShareRig t;
    t.startWithDisplay();
    t.openWindow(40, 700, 800, 600);
    auto lan = t.lanViewer();
    auto s = t.session(lan->peer, t.windowSource(40));
    t.prepare(s);
    // The check accepts events only from the peer that holds input, so this viewer must hold it
    // before any other condition can be tested.
    t.host->panelInput().setInputPeer(lan->peer->id());
    t.picture(ShareRig::Source::window(40));
    ASSERT_TRUE(s->windowInput().snapshot());
    EXPECT_TRUE(t.host->windowGeometryCheck(s, *s->windowInput().snapshot(), false)());

    // The window is resized; the frame path reads the change first.
    auto window = *t.computer.content->window(40);
    window.frame.size = {900, 600};
    t.computer.content->putWindow(window);
    t.picture(ShareRig::Source::window(40));
    // The frame path has already stored the new geometry, so comparing snapshots alone would show
    // the input check no difference. The mark that stays set is what carries the change over to
    // it.
    ASSERT_TRUE(s->windowInput().positionChanged()) << "the frame path saw the change";
    auto current = *s->windowInput().snapshot();
    // The snapshot passed in is the current one, so the refusal comes from the change mark. An
    // untagged event cannot say which layout it was aimed at, so one is refused; that uses up the
    // mark, and the next is accepted.
    EXPECT_FALSE(t.host->windowGeometryCheck(s, current, false)()) << "the input check sees it too";
    EXPECT_TRUE(t.host->windowGeometryCheck(s, current, false)());
    EXPECT_TRUE(t.host->windowGeometryCheck(s, current, true)());

    struct Case {
        const char* name;
        std::function<void()> change;
    } refusals[] = {
        {"another viewer holds input", [&] { t.host->panelInput().setInputPeer(Uuid::random()); }},
        {"not publishing", [&] { s->readiness().stopPublishing(); }},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_FALSE(t.host->windowGeometryCheck(s, current, true)());
    }
}

}  // namespace
}  // namespace quendrift
