// The control messages of a running share, through the Host's dispatch: acknowledgements, the
// heartbeat, key-frame requests and the viewer's disconnect.

#include "host/ShareRig.hpp"

#include "host/share/Texts.hpp"

namespace quendrift {
namespace {

using testing::ShareRig;

// Each test starts with a LAN viewer whose share is already publishing, sends it JSON messages and
// then reads the outcome from the session, the host and the viewer's end of the connection.
struct SessionMessages : ::testing::Test, ShareRig {
    std::unique_ptr<LanViewer> lan;
    // Held here as well as by the host, so a test can still read the session after the share has
    // ended.
    std::shared_ptr<Host::Session> s;

    void SetUp() override {
        startWithDisplay();
        lan = lanViewer(true);
        s = session(lan->peer, displaySource(display));
        prepare(s);
        // A fatal failure in SetUp keeps the test body from running, so no test sends messages to
        // a share that never started publishing.
        ASSERT_TRUE(s->readiness().publishing());
    }
    // Runs the queue until it is idle, so the message's effects can be checked as soon as this
    // returns.
    void send(const Json& message) {
        lan->viewer->send(message);
        queue.runUntilIdle();
    }
};

TEST_F(SessionMessages, APingKeepsTheViewerAndIsAnswered) {
    queue.advance(1.5);
    send({{"type", "ping"}, {"time", 1234}, {"keyboardVersion", 1}, {"remoteVersion", 1}, {"ownerCall", 1}});
    EXPECT_EQ(s->liveness().lastSignal(), queue.now());
    EXPECT_EQ(lan->messages().back(), (Json{{"type", "pong"}, {"time", 1234}, {"keyboard", "physical-v1"},
                                            {"workspaceReduced", false}, {"remoteVersion", 1}}));
    EXPECT_TRUE(*host->published().ownerCallViewerAvailable);

    // Pinging viewers keep their share past the 10 s a silent one is given.
    for (int i = 0; i < 8; ++i) {
        // Eight steps of 2 s make 16 s, well past the limit, yet no gap between two pings exceeds
        // 2 s.
        queue.advance(2);
        send({{"type", "ping"}, {"time", 1.5}});
    }
    EXPECT_TRUE(host->isActive(s));
    EXPECT_EQ(lan->messages().back()["time"], 0) << "a time that is not an integer reads as 0";
    queue.advance(12);
    EXPECT_FALSE(host->isActive(s)) << "silent for longer than 10 s";
}

TEST_F(SessionMessages, KeyFrameRequestsCloserThanAQuarterSecondAreIgnored) {
    // The first request of each pair starts a generation; the second adds another only after more
    // than 0.25 s, so a gap of exactly 0.25 s still gives 1.
    struct Case {
        double gap;
        std::uint64_t generations;
    } cases[] = {{0.2, 1}, {0.25, 1}, {0.3, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gap);
        // Moves clear of the previous case's last request, which would otherwise swallow this
        // case's first one.
        queue.advance(1);
        const auto before = s->videoFlow().generation();
        send({{"type", "keyframe"}});
        queue.advance(c.gap);
        send({{"type", "keyframe"}});
        EXPECT_EQ(s->videoFlow().generation() - before, c.generations);
        EXPECT_TRUE(s->videoFlow().forcingKeyFrame());
    }
}

TEST_F(SessionMessages, ADisconnectEndsTheShareAndAUserOneBlocksTheResume) {
    for (Json initiated : {Json(true), Json(1)}) {
        SCOPED_TRACE(initiated.dump());
        // The first pass uses the share from SetUp; its disconnect ends that share, so the second
        // pass needs a new one.
        if (!host->session()) {
            lan = lanViewer(true);
            s = session(lan->peer, displaySource(display));
            prepare(s);
        }
        // Clears the block left by the first pass, which would make the number 1 seem to block the
        // resume too.
        host->sessionResume() = SessionResume();
        send({{"type", "disconnect"}, {"userInitiated", initiated}});
        EXPECT_FALSE(host->session());
        EXPECT_EQ(*host->published().notice, texts::share::viewerDisconnected);
        // An immediate end: a LAN viewer's connection closes at once, without a last message.
        EXPECT_EQ(lan->viewer->end(), testing::TestViewer::End::reset);
        EXPECT_EQ(host->sessionResume().blockedBy(s->device().id(), true).has_value(), initiated.is_boolean())
            << "only the JSON true blocks the resume";
    }
}

TEST(SessionMessagesLocked, AnAckWithoutAUsableSequenceIsIgnoredUnlessTheScreenIsUnavailable) {
    for (bool locked : {false, true}) {
        SCOPED_TRACE(locked);
        ShareRig t;
        t.startWithDisplay();
        auto lan = t.lanViewer(true);
        auto s = t.session(lan->peer, t.displaySource(t.display));
        t.prepare(s);
        // Puts one picture in flight, so an acknowledgement wrongly accepted would show as a
        // changed count.
        t.picture();
        // The console reports the lock; its notification has not arrived yet.
        if (locked) t.computer.session->setConsoleSession(platform::SessionMonitor::ConsoleSession{true, true, true});
        // 4294967296 is 2^32, one more than an unsigned 32-bit sequence can hold.
        lan->viewer->send({{"type", "ack"}, {"sequence", 4294967296}});
        t.queue.runUntilIdle();
        EXPECT_EQ(t.host->isActive(s), !locked);
        EXPECT_EQ(s->videoFlow().inFlight(), 1u) << "nothing acknowledged";
        EXPECT_EQ(lan->viewer->end(), locked ? testing::TestViewer::End::reset : testing::TestViewer::End::open)
            << "closed at once for a lock";
    }
}

TEST_F(SessionMessages, ATypeWithoutAPlaceInASessionClosesTheConnectionAtOnce) {
    // "connect" opens a conversation, but here the session is already running.
    send({{"type", "connect"}, {"version", 1}});
    EXPECT_TRUE(lan->peer->closed());
    EXPECT_EQ(lan->viewer->end(), testing::TestViewer::End::reset);
}

}  // namespace
}  // namespace quendrift
