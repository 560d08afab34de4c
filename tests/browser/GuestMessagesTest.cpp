// A live guest's messages and frames with the fake guest peer on the virtual clock: the answer's size
// limit, which peer's messages count, what the agent may send in which picture state, the pacing of the
// guest's pointer and marks, and the frames that reach the guest's video.

#include "BrowserShareRig.hpp"

#include "browser/Texts.hpp"
#include "platform/PixelBuffer.hpp"

#include <gtest/gtest.h>

namespace quendrift::testing {
namespace {

namespace texts = browser_texts;

// The smallest useful offer: one receive-only video section and one data channel section with its
// port. It has to pass the share's offer check, or no guest would ever be shown as waiting.
const std::string offer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=recvonly\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\n";

// The two frame IDs differ only in their last character, so a check that compared just a part of
// them would let marks for the wrong frame through.
const std::string frameA = "0a1b2c3d-0000-4000-8000-00000000000a";
const std::string frameB = "0a1b2c3d-0000-4000-8000-00000000000b";

// The default picture is a few characters of valid base64, which is enough because the share
// checks the text's form and length. Tests of those limits pass their own text.
Json freeze(const std::string& frame, std::string jpeg = "/9j/4AAQ") {
    return Json{{"type", "freeze"}, {"frame", frame}, {"jpeg", std::move(jpeg)}};
}

// What the real peer does with its answer operation: a failure closes it at once.
Task<void> negotiate(std::shared_ptr<FakeGuestPeer> peer, BrowserShare::GuestPeers::Answer answer, std::string sdp) {
    try {
        co_await answer(std::move(sdp));
    } catch (...) {
        // The exception ends here, so the spawned task finishes normally and the tests see the
        // failure through the closed peer and the share's status.
        peer->close(true);
    }
}

// A rig whose guest is already live when the test body starts. The callback is set before the
// guest connects, so no message is missed. It captures this object's address, so a LiveGuest must
// stay where it was built and not be copied or moved.
struct LiveGuest : BrowserShareRig {
    LiveGuest() {
        share->onMessage = [this](const Json& message) { received.push_back(message); };
        guestLive(offer);
    }
    // The peer is looked up anew on each call, so it is the one the share made last.
    FakeGuestPeer& peer() { return *peers->peer; }
    std::vector<Json> received;
};

TEST(GuestPeer, TheAnswerGoesUpTo49152BytesAndOneMoreEndsTheShare) {
    // The limit is 48 * 1024 = 49,152 bytes. Both sizes run the same steps on a new rig, so one
    // byte alone decides the outcome.
    for (std::size_t size : {std::size_t(49'152), std::size_t(49'153)}) {
        SCOPED_TRACE(size);
        BrowserShareRig rig;
        rig.guestWaits(offer);
        rig.share->approve();
        // The approval's work runs from the queue. Without this pass the peer and its answer
        // operation would not be there for the next line.
        rig.pass(0);
        spawn(rig.queue(), negotiate(rig.peers->peer, rig.peers->answer, std::string(size, 'a')));
        rig.settle();
        if (size == 49'152) {
            EXPECT_EQ(rig.server().guestAnswer(rig.room(), rig.guestToken())->size(), size);
            EXPECT_EQ(rig.status(), texts::connecting);
            EXPECT_FALSE(rig.peers->peer->closed());
        } else {
            // The oversized answer is stopped on the agent's side: no request is sent, and the
            // failure closes the peer, which in turn ends the share.
            EXPECT_TRUE(rig.sentTo("/answer").empty());
            EXPECT_TRUE(rig.peers->peer->closed());
            EXPECT_EQ(rig.status(), texts::peerClosed);
            EXPECT_EQ(rig.closedCalls, 1);
        }
    }
}

TEST(GuestPeer, AnAnswerTheRoomCallsClosedEndsTheShare) {
    BrowserShareRig rig;
    rig.guestWaits(offer);
    rig.share->approve();
    rig.pass(0);
    // The scripted reply has status 200, so the transport sees a success. The share has to read
    // the state in the body to notice that the room is gone.
    rig.server().script(FakeSignalServer::Fault::reply(200, R"({"state":"closed"})", {{"Content-Type", "application/json"}}),
                        "/collab/v1/rooms/" + rig.room() + "/answer");
    spawn(rig.queue(), negotiate(rig.peers->peer, rig.peers->answer, "v=0"));
    rig.settle();
    EXPECT_EQ(rig.status(), texts::peerClosed);
}

TEST(GuestPeer, OpenedGoesLiveOnlyOverAVerifiedRoute) {
    BrowserShareRig rig;
    rig.guestWaits(offer);
    rig.share->approve();
    rig.pass(0);
    // The first opening comes while the route is still being checked and must leave the share
    // connecting. The second, with a verified route, goes live, so an early opening does not spoil
    // a later one.
    rig.peers->peer->route = RTCHostPeer::DirectRouteAvailability::checking;
    rig.peers->peer->opened();
    EXPECT_FALSE(*rig.share->published().live);
    EXPECT_EQ(rig.status(), texts::connecting);
    rig.peers->peer->route = RTCHostPeer::DirectRouteAvailability::verified;
    rig.peers->peer->opened();
    EXPECT_TRUE(*rig.share->published().live);
    EXPECT_EQ(rig.status(), texts::live);
}

TEST(GuestMessages, OnlyTheCurrentLivePeersMessagesReachTheCoordinator) {
    BrowserShareRig rig;
    std::vector<Json> received;
    rig.share->onMessage = [&](const Json& message) { received.push_back(message); };
    const Json pointer{{"type", "pointer"}, {"x", 0.5}, {"y", 0.25}};
    rig.guestWaits(offer);
    rig.share->approve();
    rig.pass(0);
    // The fake factory's peer pointer moves on when the next guest is approved, so the old peer is
    // kept here to send from later.
    auto first = rig.peers->peer;
    first->receive(pointer);
    EXPECT_TRUE(received.empty()) << "before live";
    first->opened();
    first->receive(pointer);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], pointer);

    // The guest leaves and a new one comes: the old peer's callback does nothing.
    rig.share->stop();
    rig.pass(0.1);
    first->receive(pointer);
    // The rooms are noted before the restart, so that the new room can be found as the one ID not
    // in this list.
    const auto before = rig.server().rooms();
    rig.share->start();
    rig.pass(0);
    std::string room;
    for (const auto& id : rig.server().rooms())
        if (std::find(before.begin(), before.end(), id) == before.end()) room = id;
    ASSERT_FALSE(room.empty());
    rig.server().guestJoin(room, *rig.server().guestToken(room), "둘째", offer);
    // The share finds a joined guest by asking the room, so the clock has to move before there is
    // anybody to approve.
    rig.pass(0.4);
    rig.share->approve();
    rig.pass(0);
    rig.peers->peer->opened();
    // If the share had reused the old peer, the checks that follow would compare it with itself
    // and prove nothing.
    ASSERT_NE(rig.peers->peer, first);
    rig.pass(0.1);
    // A share is live again at this point, so the message is dropped because of the peer it comes
    // from, not because of the share's state.
    first->receive(pointer);
    EXPECT_EQ(received.size(), 1u);
    rig.peers->peer->receive(pointer);
    EXPECT_EQ(received.size(), 2u);
}

TEST(GuestMessages, WhatTheAgentMaySendInEachPictureState) {
    LiveGuest rig;
    // Each case gives the picture state it needs and whether the message may go out. The size
    // cases of 48,000 and 48,004 characters are both multiples of four and so well-formed base64,
    // which leaves the length as the only reason for the refusal.
    struct Case {
        const char* name;
        Json message;
        bool frozenBefore;
        bool sent;
    } cases[] = {
        {"pointer while live", Json{{"type", "pointer"}, {"x", 0}, {"y", 1}}, false, true},
        {"pointer while frozen", Json{{"type", "pointer"}, {"x", 0.5}, {"y", 0.5}}, true, false},
        {"pointer with an extra key", Json{{"type", "pointer"}, {"x", 0.5}, {"y", 0.5}, {"z", 1}}, false, false},
        {"pointer off the picture", Json{{"type", "pointer"}, {"x", 1.01}, {"y", 0.5}}, false, false},
        {"pointer with a Boolean", Json{{"type", "pointer"}, {"x", true}, {"y", 0.5}}, false, false},
        {"mark while live", Json{{"type", "mark"}, {"frame", frameA}, {"x", 0.5}, {"y", 0.5}}, false, false},
        {"mark on the frozen frame", Json{{"type", "mark"}, {"frame", frameA}, {"x", 0.5}, {"y", 0.5}}, true, true},
        {"mark on another frame", Json{{"type", "mark"}, {"frame", frameB}, {"x", 0.5}, {"y", 0.5}}, true, false},
        {"live with a key", Json{{"type", "live"}, {"frame", frameA}}, true, false},
        {"clear with a key", Json{{"type", "clear"}, {"all", true}}, false, false},
        {"clear", Json{{"type", "clear"}}, false, true},
        {"freeze with a 65-character frame", freeze(std::string(65, 'a')), false, false},
        {"freeze with a 64-character frame", freeze(std::string(64, 'a')), false, true},
        {"freeze with an empty picture", freeze(frameA, ""), false, false},
        {"freeze with 48,000 characters", freeze(frameA, std::string(48'000, 'A')), false, true},
        {"freeze with 48,004 characters", freeze(frameA, std::string(48'004, 'A')), false, false},
        {"freeze with what is not base64", freeze(frameA, "not base64!"), false, false},
        {"freeze with an extra key", Json{{"type", "freeze"}, {"frame", frameA}, {"jpeg", "AAAA"}, {"x", 1}}, false, false},
        {"an unknown type", Json{{"type", "callInvite"}, {"url", "https://x/"}}, false, false},
        {"no type", Json{{"x", 0.5}, {"y", 0.5}}, false, false},
        {"empty", Json::object(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one rig, so a freeze that was sent stays in force for the next case. The
        // state is switched only when it differs: after the accepted 64-character frame, for
        // instance, the next case first sends "live". A needed freeze is put on frameA, which is
        // why the mark on frameB is refused.
        if (c.frozenBefore != rig.share->frozenFrame().has_value()) {
            ASSERT_TRUE(rig.share->send(c.frozenBefore ? freeze(frameA) : Json{{"type", "live"}}));
        }
        // Messages sent to set up the state are removed, so the count below covers the case's own
        // message alone.
        rig.peer().sent.clear();
        EXPECT_EQ(rig.share->send(c.message), c.sent);
        EXPECT_EQ(rig.peer().sent.size(), c.sent ? 1u : 0u);
    }

    // What goes out is rebuilt with exactly its keys; a freeze freezes and "live" unfreezes.
    ASSERT_TRUE(rig.share->send(Json{{"type", "live"}}));
    ASSERT_TRUE(rig.share->send(Json{{"type", "pointer"}, {"y", 0.75}, {"x", 0.25}}));
    EXPECT_EQ(rig.peer().sent.back(), (Json{{"type", "pointer"}, {"x", 0.25}, {"y", 0.75}}));
    ASSERT_TRUE(rig.share->send(freeze(frameB)));
    EXPECT_EQ(rig.share->frozenFrame(), frameB);
    // Coordinates 1 and 0 lie on the picture's edge and still count as inside it.
    ASSERT_TRUE(rig.share->send(Json{{"type", "mark"}, {"frame", frameB}, {"x", 1}, {"y", 0}}));
    EXPECT_EQ(rig.peer().sent.back(), (Json{{"type", "mark"}, {"frame", frameB}, {"x", 1.0}, {"y", 0.0}}));

    // A send the channel refuses changes nothing.
    rig.peer().channelOpen = false;
    // The frozen frame may change only after the channel took the message. Otherwise the agent
    // would treat the picture as live while the guest still sees the frozen one.
    EXPECT_FALSE(rig.share->send(Json{{"type", "live"}}));
    EXPECT_EQ(rig.share->frozenFrame(), frameB);
    rig.peer().channelOpen = true;

    // Nothing goes once the route is no longer proven.
    rig.peer().route = RTCHostPeer::DirectRouteAvailability::checking;
    // The channel is open again here, so the route alone blocks the exchange. A plain "clear" was
    // accepted in the table above, which rules out the message itself as the cause.
    EXPECT_FALSE(rig.share->canExchange());
    EXPECT_FALSE(rig.share->send(Json{{"type", "clear"}}));
}

TEST(GuestMessages, TheGuestsPointerAndMarksArePacedAndChecked) {
    LiveGuest rig;
    auto pointer = [](double x) { return Json{{"type", "pointer"}, {"x", x}, {"y", 0.5}}; };
    rig.peer().receive(pointer(0.1));
    rig.pass(0.010);
    rig.peer().receive(pointer(0.2));  // 10 ms after the first: dropped
    rig.pass(0.010);
    rig.peer().receive(pointer(1.2));  // off the picture: dropped, and it takes no slot
    // The off-picture pointer came at this same moment. Had it been counted for the pacing, this
    // one would be dropped as too soon.
    rig.peer().receive(pointer(0.3));  // 20 ms after the first
    ASSERT_EQ(rig.received.size(), 2u);
    EXPECT_EQ(rig.received[0], pointer(0.1));
    EXPECT_EQ(rig.received[1], pointer(0.3));
    // The wait clears the pacing, so the next three messages are dropped for their content or the
    // picture's state and not for their timing.
    rig.pass(0.1);
    rig.peer().receive(Json{{"type", "pointer"}, {"x", 0.5}, {"y", 0.5}, {"extra", 1}});
    rig.peer().receive(Json{{"type", "mark"}, {"frame", frameA}, {"x", 0.5}, {"y", 0.5}});  // while live
    rig.peer().receive(Json{{"type", "freeze"}, {"frame", frameA}});
    EXPECT_EQ(rig.received.size(), 2u);

    ASSERT_TRUE(rig.share->send(freeze(frameA)));
    auto mark = [](const std::string& frame, double x) { return Json{{"type", "mark"}, {"frame", frame}, {"x", x}, {"y", 0.5}}; };
    rig.peer().receive(pointer(0.4));  // while frozen
    rig.peer().receive(mark(frameA, 0.1));
    rig.pass(0.05);
    rig.peer().receive(mark(frameA, 0.2));  // too soon
    // This makes 81 ms since the accepted mark but only 31 ms since the dropped one. The mark
    // below gets through, so the interval runs from the last accepted mark.
    rig.pass(0.031);
    rig.peer().receive(mark(frameA, 0.3));
    // A second freeze replaces the frozen frame directly, with no "live" in between, and marks for
    // the earlier frame become stale.
    ASSERT_TRUE(rig.share->send(freeze(frameB)));
    rig.pass(0.1);
    rig.peer().receive(mark(frameA, 0.4));  // an older frozen frame
    rig.peer().receive(mark(frameB, 0.5));
    // Five in all: the two pointers from the live part and three marks. The pointer sent while
    // frozen is not among them.
    ASSERT_EQ(rig.received.size(), 5u);
    EXPECT_EQ(rig.received[2], mark(frameA, 0.1));
    EXPECT_EQ(rig.received[3], mark(frameA, 0.3));
    EXPECT_EQ(rig.received[4], mark(frameB, 0.5));

    // After the share closed nothing reaches the coordinator.
    rig.share->stop();
    rig.peer().receive(mark(frameB, 0.6));
    EXPECT_EQ(rig.received.size(), 5u);
}

TEST(GuestMessages, FramesFlowOnlyWhileLiveAndUnfrozen) {
    BrowserShareRig rig;
    // An empty buffer will do, because the fake peer records only the number given with each
    // frame.
    auto pixels = platform::PixelBufferRef();
    rig.guestWaits(offer);
    rig.share->approve();
    rig.pass(0);
    rig.share->frame(pixels, 1);  // connecting
    rig.peers->peer->opened();
    rig.share->frame(pixels, 2);
    ASSERT_TRUE(rig.share->send(freeze(frameA)));
    rig.share->frame(pixels, 3);
    ASSERT_TRUE(rig.share->send(Json{{"type", "live"}}));
    rig.share->frame(pixels, 4);
    rig.share->stop();
    rig.share->frame(pixels, 5);
    // Frame 1 came while connecting, 3 while frozen and 5 after the stop. They are dropped and not
    // queued, as neither 1 nor 3 turns up once frames flow again.
    EXPECT_EQ(rig.peers->peer->frames, (std::vector<std::int64_t>{2, 4}));
}

}  // namespace
}  // namespace quendrift::testing
