// The Peer over an in-memory connection, in virtual time.

#include "transport/Peer.hpp"

#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/MemoryConnection.hpp"
#include "support/EncodedFrames.hpp"
#include "support/TestViewer.hpp"
#include "transport/limits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quendrift {
namespace {

using Ending = sim::MemoryConnection::Ending;
using testing::TestViewer;

// Takes the text as it is, so a case can send a body that is not valid JSON.
Bytes controlBody(std::string_view text) { return toBytes(text); }

// {"a":[[[…]]]}: an object holding `arrays` nested arrays.
std::string nested(std::size_t arrays) { return "{\"a\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}"; }

// A JSON object whose text is exactly `bytes` long.
std::string objectOfSize(std::size_t bytes) { return "{\"p\":\"" + std::string(bytes - 8, 'x') + "\"}"; }

// A started-or-not peer on an in-memory pair, with a recorder standing in for the coordinator and a
// test viewer on the other end.
struct PeerRig {
    // Declaration order matters: the pair is built on the queue, and the peer and viewer on both.
    // The peer's callbacks capture this rig's address, so a rig must not be copied or moved once
    // built.
    sim::ManualQueue queue;
    sim::MemoryConnection::Pair pair = sim::MemoryConnection::makePair(queue);

    std::vector<Json> messages;
    std::vector<int> turnOfMessage;  // which main-queue turn delivered each message
    int turn = 0;
    // Whether the agent had a read outstanding when the handler ran; shows that no new data is
    // requested while parsed messages still wait.
    std::vector<bool> readPendingAtMessage;
    int closes = 0;
    // Looked up at each message, so a test can set it after the peer has started. Left empty,
    // messages are only recorded.
    std::function<void(Peer&)> onEachMessage;  // what the coordinator does with a message, per test

    std::shared_ptr<Peer> peer = Peer::make(
        queue, pair.agent,
        [this](const std::shared_ptr<Peer>& peer, const Json& message) {
            messages.push_back(message);
            turnOfMessage.push_back(turn);
            readPendingAtMessage.push_back(pair.agent->receivePending());
            // Eight messages in one turn post eight increments, so `turn` does not count turns one
            // by one. Its values are meant to be compared for equal or later, not subtracted.
            queue.post([this] { ++turn; });  // runs after the turn that delivered this message
            if (onEachMessage) onEachMessage(*peer);
        },
        [this](const std::shared_ptr<Peer>&) { ++closes; });
    TestViewer viewer{queue, pair.viewer};

    // Starts the peer and lets it issue its first read. Draining the queue does not move virtual
    // time, so deadlines still count from zero afterwards. A failed ASSERT here returns from this
    // function only; the calling test goes on.
    void startPeer() {
        peer->start();
        queue.runUntilIdle();
        ASSERT_TRUE(pair.agent->started());
        ASSERT_TRUE(pair.agent->receivePending());
    }
};

// GoogleTest builds a new fixture for each test, so each gets its own queue, connection and peer.
// Tests that loop over cases needing a new connection build their own instead.
class PeerTest : public ::testing::Test, protected PeerRig {};

TEST_F(PeerTest, DeliversControlMessagesAndSendsReplies) {
    startPeer();
    viewer.send({{"type", "status"}, {"id", "a"}});
    queue.runUntilIdle();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], (Json{{"type", "status"}, {"id", "a"}}));

    peer->json({{"type", "pong"}});
    queue.runUntilIdle();
    ASSERT_EQ(viewer.packets().size(), 1u);
    EXPECT_EQ(viewer.packets()[0].type, 1);
    EXPECT_EQ(viewer.packets()[0].json(), (Json{{"type", "pong"}}));
    EXPECT_FALSE(peer->closed());
}

TEST_F(PeerTest, ReassemblesAPacketThatArrivesInPieces) {
    startPeer();
    Bytes packet = TestViewer::frame({{"type", "ping"}});
    // Cuts inside the four-byte length. The next five bytes complete the length and add the type
    // and two bytes of the body; the last piece brings the rest.
    viewer.sendRaw(ByteView(packet).first(2));
    // Draining between the sends makes the pieces arrive separately rather than as one read.
    queue.runUntilIdle();
    viewer.sendRaw(ByteView(packet).subspan(2, 5));
    queue.runUntilIdle();
    EXPECT_TRUE(messages.empty());
    viewer.sendRaw(ByteView(packet).subspan(7));
    queue.runUntilIdle();
    EXPECT_EQ(messages, (std::vector<Json>{{{"type", "ping"}}}));
}

// `delivered` and `ending` are separate because an incomplete packet delivers nothing and yet
// leaves the connection open, waiting for more.
struct FramingCase {
    const char* name;
    Bytes bytes;
    bool delivered;
    Ending ending;  // of the agent's end afterwards
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of a dump of
// the struct's bytes.
void PrintTo(const FramingCase& c, std::ostream* out) { *out << c.name; }


// PeerTest already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class PeerFraming : public PeerTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(PeerFraming, AcceptsOnlyControlObjectsOfAllowedLength) {
    startPeer();
    viewer.sendRaw(GetParam().bytes);
    queue.runUntilIdle();
    EXPECT_EQ(messages.size(), GetParam().delivered ? 1u : 0u);
    EXPECT_EQ(pair.agent->ending(), GetParam().ending);
    EXPECT_EQ(peer->closed(), GetParam().ending != Ending::open);
    // A refusal must reach the owner exactly once, and a connection left open must not report a
    // close.
    EXPECT_EQ(closes, GetParam().ending != Ending::open ? 1 : 0);
    if (GetParam().ending == Ending::reset) {
        EXPECT_EQ(viewer.end(), TestViewer::End::reset);
        EXPECT_TRUE(viewer.packets().empty());  // nothing is sent before an abort
    }
}

// The length field counts the type byte and the body. The shortest object "{}" gives 1 + 2 = 3, so
// a length of 2 can never be valid. A body of 16,383 bytes gives 16,384 (0x4000), the largest
// accepted; 0x4001 is one too many. Depth counts the outer object too: nested(511) is 512 levels
// and passes, nested(512) is 513 and is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeerFraming,
    ::testing::Values(
        FramingCase{"ShortestObject", TestViewer::frame(1, controlBody("{}")), true, Ending::open},
        FramingCase{"LargestPacket", TestViewer::frame(1, controlBody(objectOfSize(16'383))), true, Ending::open},
        FramingCase{"Nested512Deep", TestViewer::frame(1, controlBody(nested(511))), true, Ending::open},
        // Deeper nesting is refused: copying such a value would overflow the stack.
        FramingCase{"Nested513Deep", TestViewer::frame(1, controlBody(nested(512))), false, Ending::reset},
        FramingCase{"Nested8000Deep", TestViewer::frame(1, controlBody(nested(7'999))), false, Ending::reset},
        FramingCase{"LengthTwo", Bytes{0, 0, 0, 2}, false, Ending::reset},  // refused from the length alone
        FramingCase{"LengthZero", Bytes{0, 0, 0, 0}, false, Ending::reset},
        // Refused from its length field alone, before its body arrives.
        FramingCase{"LengthOverLimit", Bytes{0, 0, 0x40, 0x01, 1, '{'}, false, Ending::reset},
        FramingCase{"VideoFromViewer", TestViewer::frame(2, controlBody("{}")), false, Ending::reset},
        FramingCase{"AudioFromViewer", TestViewer::frame(3, controlBody("{}")), false, Ending::reset},
        FramingCase{"JsonArray", TestViewer::frame(1, controlBody("[{}]")), false, Ending::reset},
        FramingCase{"JsonString", TestViewer::frame(1, controlBody("\"ok\"")), false, Ending::reset},
        FramingCase{"NotJson", TestViewer::frame(1, controlBody("{x}")), false, Ending::reset},
        FramingCase{"TrailingText", TestViewer::frame(1, controlBody("{} {}")), false, Ending::reset},
        FramingCase{"InvalidUtf8", TestViewer::frame(1, controlBody("{\"a\":\"\xff\"}")), false, Ending::reset},
        FramingCase{"IncompletePacket", Bytes{0, 0, 0, 10, 1, '{'}, false, Ending::open}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeerTest, HandlesEightMessagesPerTurnAndReadsAgainOnlyAfterTheRest) {
    startPeer();
    Bytes nine;
    for (int i = 0; i < 9; ++i) {
        Bytes packet = TestViewer::frame({{"n", i}});
        nine.insert(nine.end(), packet.begin(), packet.end());
    }
    // Sent in one piece so that the nine messages come from a single read and the limit per turn
    // is what splits them.
    viewer.sendRaw(nine);
    queue.runUntilIdle();

    ASSERT_EQ(messages.size(), 9u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(messages[i]["n"], i);
    for (int i = 1; i < 8; ++i) EXPECT_EQ(turnOfMessage[i], turnOfMessage[0]);
    EXPECT_GT(turnOfMessage[8], turnOfMessage[7]);  // the ninth waited for a later turn
    // No read is outstanding during any of the nine messages, so a viewer cannot pile up new data
    // while earlier messages wait to be handled.
    for (bool pending : readPendingAtMessage) EXPECT_FALSE(pending);
    EXPECT_TRUE(pair.agent->receivePending());
    EXPECT_EQ(pair.agent->receivesIssued(), 2u);  // the first read and the one after the ninth message
}

TEST_F(PeerTest, EndOfStreamDeliversCompleteMessagesThenClosesGracefully) {
    startPeer();
    Bytes bytes = TestViewer::frame({{"n", 1}});
    Bytes second = TestViewer::frame({{"n", 2}});
    Bytes third = TestViewer::frame({{"n", 3}});
    bytes.insert(bytes.end(), second.begin(), second.end());
    // Six bytes of the third packet: its length, its type and one byte of body. Cut off by the end
    // of the stream, it is dropped without counting as a framing error, hence the graceful ending.
    bytes.insert(bytes.end(), third.begin(), third.begin() + 6);
    viewer.sendRaw(bytes);
    viewer.close();
    queue.runUntilIdle();
    EXPECT_EQ(messages, (std::vector<Json>{{{"n", 1}}, {{"n", 2}}}));
    EXPECT_TRUE(peer->closed());
    EXPECT_EQ(pair.agent->ending(), Ending::graceful);
    EXPECT_EQ(closes, 1);
}

// Four messages arrive together and the handler ends the peer on the first, so the other three
// must be dropped although already received. After finish the ending is still open because the
// clock is not advanced and the grace period has not run out.
TEST(Peer, ClosesWhenTheHandlerFinishesOrClosesMidBatch) {
    struct Case {
        const char* name;
        std::function<void(Peer&)> action;
        std::size_t delivered;
        Ending ending;
    };
    for (auto& [name, action, delivered, ending] : std::vector<Case>{
             {"finish", [](Peer& p) { p.finish({{"type", "error"}}); }, 1u, Ending::open},
             {"close", [](Peer& p) { p.close(); }, 1u, Ending::graceful},
             {"abort", [](Peer& p) { p.close(true); }, 1u, Ending::reset},
         }) {
        SCOPED_TRACE(name);
        sim::ManualQueue queue;
        auto pair = sim::MemoryConnection::makePair(queue);
        std::size_t count = 0;
        // The close handler is null here, and the close and abort rows do close the peer, so a
        // missing handler has to be tolerated.
        auto peer = Peer::make(
            queue, pair.agent,
            [&, action = action](const std::shared_ptr<Peer>& p, const Json&) {
                ++count;
                action(*p);
            },
            nullptr);
        peer->start();
        queue.runUntilIdle();
        Bytes four;
        for (int i = 0; i < 4; ++i) {
            Bytes packet = TestViewer::frame({{"n", i}});
            four.insert(four.end(), packet.begin(), packet.end());
        }
        pair.viewer->send(four, false, nullptr);
        queue.runUntilIdle();
        EXPECT_EQ(count, delivered);
        EXPECT_EQ(pair.agent->ending(), ending);
        EXPECT_FALSE(pair.agent->receivePending());  // no further read
    }
}

// The callback captures the outer pointer before the peer exists and clears the inner one when it
// closes. That also breaks the cycle of peer, callback and pointer. The peer must stay usable
// until its own closing code has returned. The rig's own peer is never started here, so it does
// not read from the shared connection.
TEST_F(PeerTest, OwnerMayReleaseThePeerWhenItCloses) {
    // The coordinator drops its table entry in onClose, often the last reference.
    auto held = std::make_shared<std::shared_ptr<Peer>>();
    *held = Peer::make(queue, pair.agent, nullptr, [held](const std::shared_ptr<Peer>&) { held->reset(); });
    (*held)->start();
    queue.runUntilIdle();
    // A length of 1 leaves no room for a body, so the peer refuses the packet and closes by
    // itself.
    viewer.sendRaw(Bytes{0, 0, 0, 1, 1});
    queue.runUntilIdle();
    EXPECT_EQ(*held, nullptr);
    EXPECT_EQ(pair.agent->ending(), Ending::reset);
}

TEST_F(PeerTest, SilentViewerIsClosedEightSecondsAfterStart) {
    startPeer();
    // Stops just short of the deadline and then reaches it, so a timer that fires early fails as
    // surely as one that fires late.
    queue.advance(lanLimits::startDeadline - 0.01);
    EXPECT_FALSE(peer->closed());
    queue.advance(0.01);
    EXPECT_TRUE(peer->closed());
    EXPECT_EQ(pair.agent->ending(), Ending::graceful);
    EXPECT_EQ(viewer.end(), TestViewer::End::endOfStream);
    EXPECT_EQ(closes, 1);
}

// A viewer that sends and never reads must not make the agent hold what it answers without end.
TEST(Peer, AViewerThatStopsReadingIsResetOnceItsBacklogPassesTheBound) {
    const std::string padding(1 << 20, 'x');  // each answer is a little over 1 MiB
    // The quotient rounds down, so one more is the first count whose padding alone exceeds the
    // bound. If the bound were 2.5 MiB this would be 3, as two answers hold only about 2 MiB.
    const std::size_t answersToPass = lanLimits::maxSendBacklog / padding.size() + 1;
    for (bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "reading viewer" : "viewer that stopped reading");
        PeerRig rig;
        rig.startPeer();
        rig.onEachMessage = [&](Peer& peer) { peer.json({{"type", "pong"}, {"padding", padding}}); };
        if (!reads) rig.viewer.stopReading();
        std::size_t pings = 0;
        // The peer of a reading viewer never closes, so the count needs a cap. Eight extra pings
        // take its total traffic well past the bound, which shows that only unsent data is
        // counted.
        while (!rig.peer->closed() && pings < answersToPass + 8) {
            rig.viewer.send({{"type", "ping"}});
            // Drained after each ping so that a reading viewer takes the answer before the next
            // one is queued.
            rig.queue.runUntilIdle();
            ++pings;
        }
        if (reads) {
            EXPECT_FALSE(rig.peer->closed()) << "what the viewer takes never counts";
            continue;
        }
        EXPECT_TRUE(rig.peer->closed());
        // The reset must come with the very answer that crosses the bound, neither earlier nor
        // some pings later.
        EXPECT_EQ(pings, answersToPass);
        EXPECT_EQ(rig.pair.agent->ending(), Ending::reset);
        EXPECT_EQ(rig.closes, 1);
    }
}

TEST_F(PeerTest, HandshakeDeadlineEndsOnlyAConnectionThatNeverBecameReady) {
    startPeer();  // the in-memory connection is ready at once
    // This needs a handshake deadline that ends before the start deadline; otherwise the silent
    // viewer would be closed for that reason and the check would fail.
    queue.advance(lanLimits::handshakeDeadline + 0.01);
    EXPECT_FALSE(peer->closed());
}

TEST_F(PeerTest, DeadlineReplacesTheStartDeadline) {
    startPeer();
    queue.advance(5);
    // Counted from this call: 5 + 10 = 15 seconds, well past the start deadline. The peer being
    // open at 14.99 shows that the earlier timer was replaced, not merely joined.
    peer->deadline(10);
    queue.advance(9.99);
    EXPECT_FALSE(peer->closed());
    queue.advance(0.01);
    EXPECT_TRUE(peer->closed());
    EXPECT_EQ(closes, 1);
}

TEST_F(PeerTest, FinishSendsTheLastMessageAndRefusesEverythingAfter) {
    startPeer();
    // Audio is accepted first, so the refusal below comes from finish and not from a viewer
    // without audio.
    peer->acceptAbilities({.appAudio = true});
    peer->finish({{"type", "ended"}, {"code", "ended"}});
    EXPECT_TRUE(peer->ending());

    int videoDone = 0, audioDone = 0;
    peer->json({{"type", "late"}});
    // After finish the two media paths differ: the video completion is never run, as the last
    // check on `videoDone` shows, while the audio completion runs before the call returns. Code
    // waiting for a video completion must not rely on one here.
    peer->video(1, testing::encodedFrame(Bytes{0, 0, 0, 1}, 2, true), [&] { ++videoDone; });
    peer->appAudio(Bytes(lanLimits::appAudioPacketBytes), [&] { ++audioDone; });
    EXPECT_EQ(audioDone, 1);  // at once
    viewer.send({{"type", "ping"}});
    queue.runUntilIdle();

    ASSERT_EQ(viewer.packets().size(), 1u);
    EXPECT_EQ(viewer.packets()[0].json(), (Json{{"type", "ended"}, {"code", "ended"}}));
    // Finish ends only the sending side. The viewer sees the end of the stream at once, while the
    // peer itself stays open until the grace period has passed.
    EXPECT_TRUE(pair.agent->sentFinal());
    EXPECT_EQ(viewer.end(), TestViewer::End::endOfStream);
    EXPECT_TRUE(messages.empty());  // the ping is not read
    EXPECT_FALSE(pair.agent->receivePending());
    EXPECT_FALSE(peer->closed());

    queue.advance(lanLimits::finishGrace);
    EXPECT_TRUE(peer->closed());
    EXPECT_EQ(pair.agent->ending(), Ending::graceful);
    EXPECT_EQ(videoDone, 0);
    EXPECT_EQ(closes, 1);

    peer->finish({{"type", "again"}});  // closed: nothing
    queue.runUntilIdle();
    EXPECT_EQ(viewer.packets().size(), 1u);
}

// A viewer that keeps pinging while its last message goes out must not hold the connection open: the
// coordinator re-arms the deadline for every ping it still handles.
TEST_F(PeerTest, ADeadlineArmedAfterFinishNeverPostponesTheClose) {
    startPeer();
    peer->finish({{"type", "ended"}});
    peer->deadline(10);
    // These steps straddle the grace period, which ends at 0.75 seconds. Had the later deadline
    // replaced it, the peer would still be open until 10.
    queue.advance(0.74);
    EXPECT_FALSE(peer->closed());
    queue.advance(0.01);
    EXPECT_TRUE(peer->closed());
}

TEST_F(PeerTest, FailedFinalSendClosesAtOnce) {
    startPeer();
    // Set before finish so that the final message itself fails. The clock is never advanced in
    // this test, so the close cannot come from the grace timer.
    pair.agent->failSends(platform::NetworkError{"broken pipe"});
    peer->finish({{"type", "ended"}});
    queue.runUntilIdle();
    EXPECT_TRUE(peer->closed());
    EXPECT_EQ(closes, 1);
}

// A message that holds bytes of another encoding still reaches the viewer, as valid JSON with U+FFFD
// in their place: a "paired" after the device was saved must never be lost to a computer name.
TEST_F(PeerTest, InvalidUtf8IsSentReplacedNeverDropped) {
    startPeer();
    // Two stray bytes, each replaced on its own by the three bytes of U+FFFD, with the valid text
    // around them kept. The \xc3 below starts a two-byte character that never ends and becomes a
    // single U+FFFD. Both json and finish must do this.
    peer->json({{"type", "status"}, {"name", std::string("Caf\xe9 \xff")}});
    peer->finish({{"type", "paired"}, {"name", std::string("\xc3")}});
    queue.runUntilIdle();
    EXPECT_TRUE(peer->ending());
    ASSERT_EQ(viewer.packets().size(), 2u);
    EXPECT_EQ(viewer.packets()[0].json(), (Json{{"type", "status"}, {"name", "Caf\xEF\xBF\xBD \xEF\xBF\xBD"}}));
    EXPECT_EQ(viewer.packets()[1].json(), (Json{{"type", "paired"}, {"name", "\xEF\xBF\xBD"}}));
}

TEST_F(PeerTest, VideoPacketLayout) {
    startPeer();
    int done = 0;
    // Distinct bytes in both numbers expose a wrong byte order or field order. The body is the
    // first argument in 4 bytes, the frame's number in 8, both big-endian, then a flag byte and
    // the data: a header of 13 bytes.
    peer->video(0x01020304, testing::encodedFrame(Bytes{0xaa, 0xbb}, 0x1122334455667788, true), [&] { ++done; });
    // An empty frame is still sent, as the header alone.
    peer->video(5, testing::encodedFrame(Bytes{}, 6, false), [&] { ++done; });
    EXPECT_EQ(done, 0);  // completions run once the connection processed the sends
    queue.runUntilIdle();
    EXPECT_EQ(done, 2);
    ASSERT_EQ(viewer.packets().size(), 2u);
    EXPECT_EQ(viewer.packets()[0].type, 2);
    EXPECT_EQ(viewer.packets()[0].body, (Bytes{1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 1, 0xaa, 0xbb}));
    EXPECT_EQ(viewer.packets()[1].body, (Bytes{0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 6, 0}));
}

// A frame handed over whole becomes the packet in its own memory (the header goes into its headroom);
// a frame the caller keeps is copied, and stays as it was.
TEST_F(PeerTest, VideoFramesHandedOverAreSentWithoutACopy) {
    startPeer();
    auto handedOver = testing::encodedFrame(Bytes(50'000, 0x42), 9, true);
    // Noted before the move, because afterwards the frame no longer owns the buffer.
    const std::uint8_t* memory = handedOver.buffer.data();
    peer->video(1, std::move(handedOver), nullptr);
    // Passed as a const lvalue, so the peer may not write its header into this buffer and has to
    // build the packet in another one.
    const auto kept = testing::encodedFrame(Bytes{0, 0, 0, 1, 0x41}, 10, false);
    peer->video(2, kept, nullptr);
    queue.runUntilIdle();
    const auto& sent = pair.agent->sentBuffers();
    ASSERT_EQ(sent.size(), 2u);
    // The same address shows two things: nothing was copied, and the packet begins where the
    // buffer begins, with the header filling the space before the frame.
    EXPECT_EQ(sent[0], memory);
    EXPECT_NE(sent[1], kept.buffer.data());
    EXPECT_EQ(Bytes(kept.bytes().begin(), kept.bytes().end()), (Bytes{0, 0, 0, 1, 0x41}));
    ASSERT_EQ(viewer.packets().size(), 2u);
    EXPECT_EQ(viewer.packets()[0].body.size(), 13u + 50'000u);
    EXPECT_EQ(viewer.packets()[0].body[13], 0x42);
    EXPECT_EQ(viewer.packets()[1].body, (Bytes{0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 1, 0x41}));
}

TEST_F(PeerTest, AppAudioOnlyForWholePacketsToViewersThatTakeThem) {
    startPeer();
    struct Case {
        const char* name;
        bool supported;
        std::size_t bytes;
        bool sent;
    };
    for (auto& [name, supported, bytes, sent] : std::vector<Case>{
             {"one packet", true, 3840, true},
             {"one byte short", true, 3839, false},
             {"one byte over", true, 3841, false},
             {"viewer takes no audio", false, 3840, false},
         }) {
        SCOPED_TRACE(name);
        peer->acceptAbilities({.appAudio = supported});
        // All rows share one viewer, whose packets add up, so each row compares with the count
        // before it. The abilities are set anew per row, and the last row takes audio support away
        // again.
        std::size_t before = viewer.packets().size();
        int done = 0;
        peer->appAudio(Bytes(bytes, 7), [&] { ++done; });
        // The completion runs exactly once either way: inside the call when the packet is refused,
        // and only after the queue has run when it is sent. A sender that waits for it before the
        // next packet is therefore never left hanging.
        EXPECT_EQ(done, sent ? 0 : 1);  // refused: at once
        queue.runUntilIdle();
        EXPECT_EQ(done, 1);
        ASSERT_EQ(viewer.packets().size(), before + (sent ? 1 : 0));
        if (sent) {
            EXPECT_EQ(viewer.packets().back().type, 3);
            EXPECT_EQ(viewer.packets().back().body, Bytes(3840, 7));
        }
    }
}

// The first close decides how the connection ends: an abort after a graceful close changes
// nothing, nor does the reverse. Failures of the connection, of a read or of a send end gracefully
// on the agent's side, and so does a connection that falls back to waiting.
TEST(Peer, EveryWayToCloseReportsOnce) {
    struct Case {
        const char* name;
        std::function<void(PeerRig&)> cause;
        Ending ending;
    };
    for (auto& [name, cause, ending] : std::vector<Case>{
             {"close twice", [](PeerRig& t) { t.peer->close(); t.peer->close(true); }, Ending::graceful},
             {"abort", [](PeerRig& t) { t.peer->close(true); t.peer->close(); }, Ending::reset},
             {"connection failed",
              [](PeerRig& t) { t.pair.agent->report(platform::Connection::State::failed, platform::NetworkError{"x"}); },
              Ending::graceful},
             {"connection waiting", [](PeerRig& t) { t.pair.agent->report(platform::Connection::State::waiting); },
              Ending::graceful},
             {"read error", [](PeerRig& t) { t.viewer.abort(); }, Ending::graceful},
             {"send error",
              [](PeerRig& t) {
                  t.pair.agent->failSends(platform::NetworkError{"broken pipe"});
                  t.peer->json({{"type", "pong"}});
              },
              Ending::graceful},
         }) {
        SCOPED_TRACE(name);
        // A closed peer cannot be used again, so each cause gets its own rig.
        PeerRig t;
        t.startPeer();
        cause(t);
        t.queue.runUntilIdle();
        EXPECT_TRUE(t.peer->closed());
        EXPECT_EQ(t.pair.agent->ending(), ending);
        EXPECT_EQ(t.closes, 1);
        t.queue.advance(lanLimits::startDeadline);  // the cancelled deadline does not close again
        EXPECT_EQ(t.closes, 1);
    }
}

TEST_F(PeerTest, RoundTripIsSampledAtEachDeadlineOfDesktopPeers) {
    startPeer();
    peer->deadline(10);
    // Called twice because the first deadline only opens an interval. If this peer were measured
    // at all, the second call would ask for a sample.
    peer->deadline(10);
    queue.runUntilIdle();
    EXPECT_EQ(pair.agent->roundTripRequests(), 0u);  // mobile video: no measurement

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::optional<double> sample;
        double kept;
    };
    // Samples from 0.0001 up to 10 seconds are kept, both of those values included. Smaller,
    // larger, missing and non-finite samples leave the earlier 0.02 in place.
    for (auto [sample, kept] : std::vector<Case>{
             {10.0, 10.0}, {0.0001, 0.0001}, {0.00005, 0.02}, {12.0, 0.02}, {std::nullopt, 0.02}, {nan, 0.02}, {inf, 0.02}}) {
        SCOPED_TRACE(sample ? std::to_string(*sample) : "none");
        PeerRig t;
        t.startPeer();
        ViewerAbilities desktop;
        desktop.videoProfile.desktop = true;
        t.peer->acceptAbilities(desktop);
        t.peer->deadline(10);  // opens the first interval: nothing to collect yet
        t.queue.runUntilIdle();
        EXPECT_EQ(t.pair.agent->roundTripRequests(), 0u);
        // A good first sample, so that a rejected second one has a known value to fall back on.
        t.pair.agent->setRoundTrip(0.02);
        t.peer->deadline(10);
        t.queue.runUntilIdle();
        EXPECT_EQ(t.peer->transportRTT(), 0.02);
        t.pair.agent->setRoundTrip(sample);
        t.peer->deadline(10);
        t.queue.runUntilIdle();
        // Three deadlines make two requests, since the first has no finished interval to measure.
        EXPECT_EQ(t.pair.agent->roundTripRequests(), 2u);
        // NaN never compares equal, even to itself, so a stored NaN would fail here too.
        EXPECT_EQ(t.peer->transportRTT(), kept);
    }
}

}  // namespace
}  // namespace quendrift
