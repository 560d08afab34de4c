// The LAN video sender and the viewer's acknowledgements, over a real Peer on an in-memory stream; then
// the road alone, over a table of sessions and the coordinator's answers given by the test.

#include "host/ShareRig.hpp"

#include "host/video/VideoDelivery.hpp"
#include "host/limits.hpp"
#include "support/SessionFakes.hpp"

#include <cmath>

namespace quendrift {
namespace {

using testing::RecordingPeer;
using testing::FakeRTCPeer;
using testing::FakeSessions;
using testing::ShareRig;
using testing::TestViewer;

// Reads a video packet's header: sequence, timestamp, key flag.
struct VideoHeader {
    std::uint32_t sequence = 0;
    std::uint64_t timestamp = 0;
    bool key = false;
    static VideoHeader of(const TestViewer::Packet& packet) {
        VideoHeader h;
        const auto& b = packet.body;
        // The numbers arrive most significant byte first: bytes 0, 0, 1, 2 give 258. The at()
        // throws on a packet shorter than the 13 header bytes, so a truncated packet fails the
        // test instead of being read past its end.
        for (int i = 0; i < 4; ++i) h.sequence = h.sequence << 8 | b.at(std::size_t(i));
        for (int i = 4; i < 12; ++i) h.timestamp = h.timestamp << 8 | b.at(std::size_t(i));
        h.key = b.at(12) == 1;
        return h;
    }
};

// One LAN viewer sharing the main display.
struct LanShare : ShareRig {
    std::unique_ptr<LanViewer> lan;
    std::shared_ptr<Host::Session> s;

    // Brings one viewer to the point where its session publishes, starting the host on the first
    // use. The ASSERT leaves this helper but not the test that called it, so a failed start shows
    // up as further failures after it.
    void share(bool acknowledges = false, Host::Session::LanRequest request = {}) {
        if (!host) startWithDisplay();
        lan = lanViewer(acknowledges);
        s = session(lan->peer, displaySource(display), WorkspacePanel::primary, std::nullopt, request);
        prepare(s);
        ASSERT_TRUE(s->readiness().publishing());
    }
    // Counts for the newest encoder session alone; after a format change the count starts again
    // with the new encoder.
    std::size_t submissions() const {
        auto all = computer.encoders->sessions();
        return all.empty() ? 0 : all.back().submissions.size();
    }
    // A frame made by hand for the session's generation, `age` microseconds old.
    EncodedFrame frame(bool key, std::uint64_t age = 0) const {
        // Seconds are rounded to whole nanoseconds before the division to microseconds, so 1.25 s
        // becomes 1,250,000. The subtraction of the age is unsigned: the clock must already stand
        // at least that many microseconds past zero or the timestamp wraps.
        const auto now = std::uint64_t(std::llround(queue.now() * 1e9)) / 1000;
        EncodedFrame frame{{}, now - age, key, s->videoFlow().generation(), std::nullopt};
        frame.setBytes(Bytes{0, 0, 0, 1, 0x65, 1, 2, 3});
        return frame;
    }
    // Has a side effect: running the queue completes the pending writes. A test that depends on
    // writes still pending must check them before it calls this.
    std::size_t sent() {
        queue.runUntilIdle();
        return lan->video().size();
    }
};

// The rig is a separate base so that tests with a table of cases can make a fresh LanShare for
// each case; those tests leave the fixture's own rig unstarted.
struct VideoSend : ::testing::Test, LanShare {};

TEST_F(VideoSend, FramesReachTheViewerNumberedAndTheAcknowledgementsKeepThemComing) {
    share(true);
    // Twelve pictures are twice the credit of six, so the second half goes out only if the
    // acknowledgements gave credit back.
    for (int i = 0; i < 12; ++i) {
        picture();
        lan->acknowledgeAll();
        // Lets the acknowledgement travel and be handled before the next picture is made.
        queue.runUntilIdle();
    }
    auto packets = lan->video();
    ASSERT_EQ(packets.size(), 12u) << "the viewer's acks return the credit";
    for (std::size_t i = 0; i < packets.size(); ++i) {
        auto header = VideoHeader::of(packets[i]);
        // The numbering of a new session starts at 1, not 0.
        EXPECT_EQ(header.sequence, i + 1);
        EXPECT_EQ(header.key, i == 0);
    }
    EXPECT_EQ(s->videoFlow().inFlight(), 0u);
    EXPECT_EQ(s->videoFlow().writing(), 0);
}

TEST_F(VideoSend, WithoutAcknowledgementsSixFramesAreInFlightAndTheStreamWaits) {
    share(false);
    for (int i = 0; i < 12; ++i) picture();
    EXPECT_EQ(lan->video().size(), std::size_t(ScreenCapture::encodeCreditLimit));
    EXPECT_EQ(s->videoFlow().inFlight(), std::size_t(ScreenCapture::encodeCreditLimit));
    // One acknowledgement of the fourth frame releases four frames of credit.
    host->videoDelivery().acknowledge(4, s);
    for (int i = 0; i < 4; ++i) picture();
    // Frames 5 and 6 stay in flight after the acknowledgement of 4, so four of the six credits are
    // free and the total is 6 + 4 = 10.
    EXPECT_EQ(lan->video().size(), std::size_t(ScreenCapture::encodeCreditLimit + 4));
}

TEST_F(VideoSend, EveryDroppedFrameReturnsItsCreditSoTheStreamNeverFreezes) {
    struct Case {
        const char* name;
        std::function<void(LanShare&)> drop;
    };
    const std::vector<Case> cases = {
        {"waiting to resynchronise", [](LanShare& t) {
             // Marks a frame as dropped, after which frames are held back until the flow recovers;
             // the frame sent next is never acknowledged, so the flow never counts as drained.
             t.s->videoFlow().dropForCongestion();
             t.s->videoFlow().send(t.queue.now());  // keeps the recovery from starting
         }},
        {"an old generation", [](LanShare& t) { t.s->videoFlow().restartAtKeyFrame(); }},
        {"a connection that is ending", [](LanShare& t) { t.lan->peer->finish(Json{{"type", "ended"}}); }},
        {"not publishing", [](LanShare& t) { t.s->readiness().stopPublishing(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig for each case, since the drops leave their session ending, not publishing or
        // out of step.
        LanShare t;
        t.share(false);
        c.drop(t);
        // None of these pictures is acknowledged. Ten is more than the credit of six, so the
        // encoder can reach ten submissions only if a dropped frame hands its credit back at once.
        for (int i = 0; i < 10; ++i) t.picture();
        EXPECT_EQ(t.submissions(), 10u) << "the encoder kept getting credit back";
        EXPECT_TRUE(t.lan->video().empty());
    }
}

TEST_F(VideoSend, CongestionDropsAThirdFrameAndTheStreamResumesWithAKeyFrameOfANewGeneration) {
    share(false);
    // Step 2 with its last move 2 s ago is past the 1.5 s spacing, so the congestion below also
    // lowers the bitrate, to step 1.
    s->videoFlow().bitrate() = BitrateLadder(2, queue.now() - 2);  // a step down of the bitrate is due
    // The writes complete only when the queue runs.
    host->videoDelivery().send(frame(true), s);
    host->videoDelivery().send(frame(false), s);
    ASSERT_EQ(s->videoFlow().writing(), 2) << "one write pending still sends";

    const auto generation = s->videoFlow().generation();
    // The queue has not run since the first two sends, so this frame meets two pending writes. The
    // drop marks the flow, asks for a key frame and sends the quality message, but leaves the
    // generation as it is until the recovery.
    host->videoDelivery().send(frame(true), s);
    EXPECT_EQ(sent(), 2u) << "two writes pending drop even a key frame";
    EXPECT_TRUE(s->videoFlow().forcingKeyFrame());
    EXPECT_TRUE(s->videoFlow().droppedFrame());
    auto quality = lan->messages().back();
    EXPECT_EQ(quality, (Json{{"type", "quality"}, {"bitrate", hostLimits::mobileRates[1]}}));

    // Once the viewer acknowledged everything and the writes completed, a key frame of a new generation.
    ASSERT_EQ(s->videoFlow().writing(), 0);
    // Acknowledging 2 releases 1 as well. With nothing in flight and no write pending, the
    // acknowledgement itself starts the recovery; no further call is needed.
    host->videoDelivery().acknowledge(2, s);
    EXPECT_FALSE(s->videoFlow().droppedFrame());
    EXPECT_EQ(s->videoFlow().generation(), generation + 1);
    // The helper stamps the generation current at this moment, so the frame already belongs to the
    // new one and is refused purely for not being a key frame.
    host->videoDelivery().send(frame(false), s);
    EXPECT_EQ(sent(), 2u) << "not a key frame";
    host->videoDelivery().send(frame(true), s);
    EXPECT_EQ(sent(), 3u);
    // The request for a key frame stands until one has gone out; the refused frame before it did
    // not clear it.
    EXPECT_FALSE(s->videoFlow().forcingKeyFrame());
}

TEST_F(VideoSend, LaggingFramesAreDroppedOnlyWhileTwoPanelsPublishAndNeverOnADesktopProfile) {
    struct Case {
        const char* name;
        bool desktop, twoPanels;
        // In microseconds. The limit is exclusive: 250,000 still goes out and 250,001 is dropped.
        std::uint64_t age;
        bool sent;
    };
    const Case cases[] = {
        {"exactly a quarter second old", false, true, 250'000, true},
        {"a microsecond older", false, true, 250'001, false},
        {"older, one panel", false, false, 900'000, true},
        {"older, desktop profile", true, true, 900'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LanShare t;
        VideoProfile profile = VideoProfile::mobile;
        profile.desktop = c.desktop;
        t.share(false, {profile, false});
        if (c.twoPanels) {
            auto other = std::make_shared<RecordingPeer>();
            // The second panel needs no capture or picture of its own; that its session publishes
            // is enough to make the lag count.
            t.session(other, t.displaySource(t.display), WorkspacePanel::second)->readiness().startPublishing();
        }
        t.host->videoDelivery().send(t.frame(true, c.age), t.s);
        EXPECT_EQ(t.sent(), c.sent ? 1u : 0u);
        if (c.desktop) {
            // The count above ran the queue, so no write is pending here. These five stay pending
            // together, where a mobile stream would drop its third, and the sixth still goes: 1 +
            // 5 + 1 = 7.
            for (int i = 0; i < 5; ++i) t.host->videoDelivery().send(t.frame(false), t.s);
            EXPECT_EQ(t.s->videoFlow().writing(), 5);
            t.host->videoDelivery().send(t.frame(false), t.s);
            EXPECT_EQ(t.sent(), 7u) << "a desktop stream is paced by acknowledgements, not dropped";
        }
    }
}

TEST_F(VideoSend, TheSequenceWrapsAndAWindowsFramesAreRememberedByTimestamp) {
    startWithDisplay();
    openWindow(40, 700);
    lan = lanViewer();
    s = session(lan->peer, windowSource(40));
    // Replaced before the capture is prepared, so the first picture takes its number from this
    // flow. The number is raised before use: 0xFFFFFFFF + 1 wraps to 0 in 32 bits.
    s->videoFlow() = SessionVideoFlow(queue.now(), 0xFFFFFFFF);  // the last frame's number before the wrap
    prepare(s);
    picture(Source::window(40));
    auto packets = lan->video();
    ASSERT_EQ(packets.size(), 1u);
    auto header = VideoHeader::of(packets[0]);
    EXPECT_EQ(header.sequence, 0u);
    EXPECT_EQ(s->videoFlow().inFlightSequences(), std::vector<std::uint32_t>{0});
    EXPECT_EQ(s->windowInput().frames().size(), 1u);
    // The timestamp from the packet header is what identifies the frame when input comes back, so
    // it is passed here in JSON as the viewer would name it.
    const Json tagged = header.timestamp;
    ASSERT_TRUE(s->windowInput().snapshot());
    EXPECT_TRUE(s->windowInput().frames().permits(&tagged, WindowInputFrames::IdentityPolicy::taggedOrLegacy,
                                             *s->windowInput().snapshot(), false));
}

TEST_F(VideoSend, AWindowShareFollowsItsWindowFrameByFrame) {
    startWithDisplay();
    openWindow(40, 700, 800, 600);
    lan = lanViewer(true);
    s = session(lan->peer, windowSource(40));
    prepare(s);
    EXPECT_EQ(lan->messages().at(0)["windowPosition"], "timestamp-v1");
    struct Step {
        const char* name;
        // Each step is compared with the one before it: going from (10, 10) to (300, 200) at the
        // same size is no layout change, while a width of 640 after 800 is one.
        Rect frame;
        bool layoutChanged;
    } steps[] = {
        {"where it opened", {{10, 10}, {800, 600}}, false},
        {"moved", {{300, 200}, {800, 600}}, false},
        {"resized", {{300, 200}, {640, 600}}, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // This is a copy; the simulated window moves only when it is put back, and that must
        // happen before the picture that should follow it.
        auto window = *computer.content->window(40);
        window.frame = step.frame;
        computer.content->putWindow(window);
        picture(Source::window(40));
        lan->acknowledgeAll();
        queue.runUntilIdle();
        ASSERT_TRUE(s->windowInput().snapshot());
        EXPECT_EQ(s->windowInput().snapshot()->geometry.window, step.frame) << "the input maps onto the window as it is";
        EXPECT_EQ(s->windowInput().positionChanged(), step.layoutChanged);
        // The viewer's tap on the frame it was shown is admitted while that frame's geometry holds.
        const Json shown = VideoHeader::of(lan->video().back()).timestamp;
        // The tap names the newest frame, delivered after the window was changed, so it is
        // admitted even in the resized step, where the position counts as changed.
        EXPECT_TRUE(s->windowInput().frames().permits(&shown, WindowInputFrames::IdentityPolicy::taggedOrLegacy,
                                                 *s->windowInput().snapshot(), s->windowInput().positionChanged()));
    }
}

TEST_F(VideoSend, TheReplayKeyFrameActsOnlyOnTheCaptureItWasMadeFor) {
    share(true);
    picture();
    // The closure is bound to the capture in use now. It is kept and called twice, before and
    // after that capture is replaced.
    auto replay = host->videoDelivery().replayKeyFrame(s);
    replay();
    queue.runUntilIdle();
    auto all = computer.encoders->sessions();
    // One picture was made, so the second submission can come only from the closure.
    ASSERT_EQ(all.back().submissions.size(), 2u) << "the newest picture again";
    EXPECT_TRUE(all.back().submissions[1].forceKeyFrame);

    s->capture().beginFormatChange();
    prepare(s);  // a new capture
    picture();   // with its own first key frame
    replay();
    queue.runUntilIdle();
    all = computer.encoders->sessions();
    // The new capture has its own encoder session, so the last entry now counts from zero: one
    // picture, and nothing added by the old closure.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all.back().submissions.size(), 1u) << "the replaced capture's closure asks for nothing";
}

// The road alone: no Host, no capture; sessions in a table and the coordinator's answers set by each case.
struct DeliveryRig : VideoDelivery::Coordinator {
    DeliveryRig() { display = h.plugInDisplay("Main", 1, 640, 360); }

    bool screenAvailable() const override { return available; }
    bool screenBlocked() const override { return blocked; }
    // Counts the call and ends nothing, so a case can look at the session and its flow after a
    // lock.
    void lock() override { ++locks; }
    bool verifyInputPermissionForVideo() override { return permitted; }
    bool validateSourceMapping(const std::shared_ptr<HostSession>& session) override {
        // Recorded before the answer is given, so a refused panel is listed too and the list shows
        // where the checks stopped.
        validated.push_back(session->panel());
        return !changedDisplay.contains(session->panel());
    }
    void refreshWindowGeometry(const std::shared_ptr<HostSession>&) override {}
    void observeWorkspacePressure(double) override { ++pressure; }
    void changeDesktopFormatIfDrained(const std::shared_ptr<HostSession>&) override {}

    // Puts a session straight into the table, with the source and panel a case needs and no
    // handshake.
    std::shared_ptr<HostSession> add(std::shared_ptr<SessionPeer> peer, WorkspacePanel panel) {
        return sessions.add(std::move(peer), std::make_shared<RemoteInput>(h.displaySource(display), std::nullopt),
                            panel, true, "DEVICE-1", h.queue.now());
    }

    testing::HostHarness h;  // only its simulated computer and queue: no Host is made
    platform::DisplayID display = 0;
    FakeSessions sessions;
    bool available = true, blocked = false, permitted = true;
    std::set<WorkspacePanel> changedDisplay;  // whose approved display is no longer the same
    std::vector<WorkspacePanel> validated;
    int locks = 0, pressure = 0;
    // Must stay the last member: it is built from the queue, the sessions and the rig itself,
    // which have to exist first, and this pointer is let go before them.
    std::shared_ptr<VideoDelivery> road = VideoDelivery::make(h.queue, sessions, *this);
};

struct VideoDeliveryAlone : ::testing::Test, DeliveryRig {};

TEST_F(VideoDeliveryAlone, APictureGoesOutOnlyWhileTheScreenThePermissionAndBothPanelsDisplaysHold) {
    struct Case {
        const char* name;
        std::function<void(DeliveryRig&)> arrange;
        bool additional;  // the picture is the second panel's
        bool goes;
        int locks;
        // The panels asked about, in order. An empty list means the screen or permission check
        // refused first; {primary} for a second panel's picture means the first panel's refusal
        // ended the checks.
        std::vector<WorkspacePanel> validated;
    };
    const auto primary = WorkspacePanel::primary, second = WorkspacePanel::second;
    const std::vector<Case> cases = {
        {"all holds, first panel", [](auto&) {}, false, true, 0, {primary}},
        {"all holds, second panel: the first panel's display is checked first", [](auto&) {}, true, true, 0,
         {primary, second}},
        {"the screen is gone", [](auto& t) { t.available = false; }, false, false, 1, {}},
        {"the input permission is gone", [](auto& t) { t.permitted = false; }, true, false, 0, {}},
        {"the first panel's display changed", [](auto& t) { t.changedDisplay.insert(WorkspacePanel::primary); },
         true, false, 0, {primary}},
        {"the second panel's own display changed", [](auto& t) { t.changedDisplay.insert(WorkspacePanel::second); },
         true, false, 0, {primary, second}},
        {"a second panel without a first", [](auto& t) { t.sessions.first.reset(); }, true, false, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeliveryRig t;
        // Both panels are present in each case, so {primary} for a first panel's picture also
        // shows that the second panel's display is not consulted for it.
        t.add(std::make_shared<RecordingPeer>(), primary);
        auto other = t.add(std::make_shared<RecordingPeer>(), second);
        c.arrange(t);
        // The case that removes the first session asks about the second panel, so the session
        // passed on is never null.
        auto session = c.additional ? other : t.sessions.first;
        EXPECT_EQ(t.road->frameMayGoOut(session), c.goes);
        EXPECT_EQ(t.locks, c.locks);
        EXPECT_EQ(t.validated, c.validated);
    }
}

TEST_F(VideoDeliveryAlone, AnAcknowledgementReleasesCreditOnlyWhenItsPanelMayStillAct) {
    struct Case {
        const char* name;
        std::function<void(DeliveryRig&, FakeRTCPeer&)> arrange;
        bool released;
        int locks;
    };
    const std::vector<Case> cases = {
        {"all holds", [](auto&, auto&) {}, true, 0},
        {"a screen blocker is set", [](auto& t, auto&) { t.blocked = true; }, false, 1},
        {"the screen is gone", [](auto& t, auto&) { t.available = false; }, false, 1},
        {"the first panel's display changed", [](auto& t, auto&) { t.changedDisplay.insert(WorkspacePanel::primary); },
         false, 0},
        {"the second panel's direct route is no longer verified",
         [](auto&, auto& peer) { peer.route = RTCHostPeer::DirectRouteAvailability::unavailable; }, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeliveryRig t;
        auto firstPeer = std::make_shared<FakeRTCPeer>();
        auto secondPeer = std::make_shared<FakeRTCPeer>();
        t.add(firstPeer, WorkspacePanel::primary);
        auto second = t.add(secondPeer, WorkspacePanel::second);
        auto& flow = second->videoFlow();
        flow.send(t.h.queue.now());
        // The acknowledgement names the second of two frames, so an admitted one empties the flow
        // (0) and a refused one leaves both (2); there is no result in between.
        const auto sequence = flow.send(t.h.queue.now());
        // The conditions change after the frames went out, as they would for a viewer whose
        // acknowledgement is still on its way.
        c.arrange(t, *secondPeer);
        t.road->acknowledge(sequence, second);
        EXPECT_EQ(flow.inFlight(), c.released ? 0u : 2u);
        EXPECT_EQ(t.locks, c.locks);
    }
}

TEST_F(VideoDeliveryAlone, ADueStepDownTellsTheViewerAndADroppedFrameRestartsAtAKeyFrameOnceDrained) {
    auto peer = std::make_shared<RecordingPeer>();
    auto s = add(peer, WorkspacePanel::primary);
    s->videoFlow().bitrate() = BitrateLadder(2, h.queue.now() - 2);  // a step down is due
    // Does two things: reports the pressure to the coordinator and, as the spacing allows it,
    // takes the step down and tells the viewer.
    road->captureBackpressure(s);
    EXPECT_EQ(pressure, 1);
    ASSERT_EQ(peer->sent.size(), 1u);
    EXPECT_EQ(peer->sent[0], (Json{{"type", "quality"}, {"bitrate", hostLimits::mobileRates[1]}}));
    // The step just taken restarted the spacing and the virtual clock has not moved, so 0 s have
    // passed and no second message follows.
    road->adjustRate(s, true);
    EXPECT_EQ(peer->sent.size(), 1u) << "the next step is not due yet";

    auto& flow = s->videoFlow();
    const auto sequence = flow.send(h.queue.now());
    flow.dropForCongestion();
    const auto generation = flow.generation();
    // Asking directly changes nothing while the sent frame is unacknowledged; its write is pending
    // as well.
    road->recoverDroppedFrame(s);
    EXPECT_EQ(flow.generation(), generation) << "a frame is still in flight";
    // The write completes first, so the acknowledgement finds the flow drained when it releases
    // the last frame and recovers it in the same call.
    flow.writeCompleted();
    road->acknowledge(sequence, s);
    EXPECT_FALSE(flow.droppedFrame());
    EXPECT_EQ(flow.generation(), generation + 1);
    EXPECT_TRUE(flow.forcingKeyFrame());
}

}  // namespace
}  // namespace quendrift
