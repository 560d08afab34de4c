/*
 * Drives one browser share through its public calls and checks the status text it publishes, the
 * requests it sends and how often it reports its end. A test usually brings the share to a stage
 * with the rig, makes the fake server, the fake peer or the clock misbehave, then lets virtual
 * time pass and looks at the outcome. Time moves just when a test moves it, so limits can be
 * checked to a fraction of a second. While the server holds a reply back, a test has to step the
 * queue itself, because the rig's settle() and pass() wait until no request is in flight.
 */
#include "BrowserShareRig.hpp"

#include "browser/Texts.hpp"
#include "core/QuendriftError.hpp"

#include "support/LogRecorder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace quendrift::testing {
namespace {

namespace texts = browser_texts;
using Fault = FakeSignalServer::Fault;

// The guest's SDP offer: it receives video and opens a data channel. Cases in EachEndShowsItsText
// look up "o=- 1 2" and "a=recvonly" in it and replace them, so both pieces have to stay in the
// text exactly as written.
const std::string offer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=recvonly\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\n";

// Repeats one character n times, for rooms and tokens of an exact length. It does not check that
// the character is a hex digit.
std::string hex(std::size_t n, char c = 'a') { return std::string(n, c); }

// Nothing the agent sent, nor anything it logged, holds the guest's token.
void expectGuestTokenKept(const BrowserShareRig& rig, const std::string& token, const LogRecorder& log) {
    // guestToken() gives an empty string when the server knows no token, and find("") matches at 0
    // in any text, so without this check each search below would fail for the wrong reason. ASSERT
    // leaves just this helper; the calling test goes on.
    ASSERT_EQ(token.size(), 64u);
    for (const auto& sent : rig.clients->sent) {
        EXPECT_EQ(sent.request.target.find(token), std::string::npos) << sent.request.target;
        EXPECT_EQ(sent.request.body.find(token), std::string::npos) << sent.request.body;
        for (const auto& [name, value] : sent.request.headers) EXPECT_EQ(value.find(token), std::string::npos) << name;
    }
    // The same search over what the server received, where the bearer credential can be compared
    // by itself.
    for (const auto& request : rig.signal.server.journal()) {
        EXPECT_EQ(request.target.find(token), std::string::npos);
        EXPECT_NE(request.bearer, token);
        EXPECT_EQ(request.body.find(token), std::string::npos);
    }
    EXPECT_FALSE(log.contains(token));
}

TEST(BrowserShare, InvitesApprovesAnswersKeepsTheLeaseAndClosesOnce) {
    // Declared before the rig, so it is already there when the share is made and outlives the
    // rig's teardown.
    LogRecorder log;
    BrowserShareRig rig;
    EXPECT_EQ(rig.status(), texts::ready);

    rig.share->start();
    // The status changes inside start() itself, before the queue has run anything.
    EXPECT_EQ(rig.status(), texts::creatingRoom);
    rig.pass(0);
    ASSERT_EQ(rig.status(), texts::waitingForGuest);
    const std::string room = rig.room(), token = rig.guestToken();
    // The room and token stand after the '#'. A browser keeps that part of an address to itself
    // and does not send it in the HTTP request for the page.
    EXPECT_EQ(*rig.share->published().invite, "https://127.0.0.1:" + std::to_string(rig.server().port()) +
                                                  "/collab/#" + room + "." + token);

    auto attempt = rig.server().guestJoin(room, token, "손님", offer);
    ASSERT_TRUE(attempt);
    // The share learns of the guest by reading the room, so the join shows up after the next poll;
    // 0.4 seconds is enough for one.
    rig.pass(0.4);
    EXPECT_EQ(rig.status(), texts::guestPending);
    EXPECT_EQ(*rig.share->published().guestName, "손님");
    rig.pass(2);  // the same guest on every read changes nothing
    EXPECT_EQ(rig.status(), texts::guestPending);

    rig.share->approve();
    EXPECT_EQ(rig.status(), texts::approving);
    rig.share->approve();  // a second approval while the first is out does nothing
    rig.pass(0);
    // The time the approval left, not the time of its reply. The first heartbeat is measured from
    // it.
    const double approvedAt = rig.sentTo("/approve").at(0).at;
    EXPECT_EQ(rig.sentTo("/approve").size(), 1u);
    EXPECT_EQ(Json::parse(rig.sentTo("/approve")[0].request.body), (Json{{"attempt", *attempt}}));
    EXPECT_EQ(rig.status(), texts::connecting);
    EXPECT_FALSE(rig.share->published().invite->has_value());
    EXPECT_EQ(*rig.share->published().guestName, "손님");
    ASSERT_EQ(rig.peers->offers, std::vector<std::string>{offer});
    ASSERT_TRUE(rig.peers->peer);
    EXPECT_EQ(rig.peers->peer->prepared, (std::pair{1280, 720}));
    ASSERT_EQ(rig.peers->ice.size(), 1u);
    EXPECT_EQ(rig.peers->ice[0].urls, std::vector<std::string>{"stun:127.0.0.1:3478"});

    // The peer hands its answer over; it reaches the guest.
    auto answered = spawn(rig.queue(), rig.peers->answer("v=0 the answer"));
    // The answer goes out as a request in a coroutine, so the task finishes after the queue has
    // run and the server's reply is in. result() would rethrow a failure.
    rig.settle();
    ASSERT_TRUE(answered.isFinished());
    EXPECT_NO_THROW(answered.result());
    EXPECT_EQ(rig.server().guestAnswer(room, token), "v=0 the answer");
    EXPECT_EQ(Json::parse(rig.sentTo("/answer").at(0).request.body),
              (Json{{"attempt", *attempt}, {"answer", "v=0 the answer"}}));

    rig.peers->peer->opened();
    EXPECT_TRUE(*rig.share->published().live);
    EXPECT_EQ(rig.status(), texts::live);

    rig.pass(30);  // far past the first lease: heartbeats keep it
    EXPECT_EQ(rig.status(), texts::live);
    auto heartbeats = rig.sentTo("/heartbeat");
    // Heartbeats are at most 1.8 seconds apart, so 30 seconds hold at least 16 of them (16 x 1.8 =
    // 28.8). Asking for 15 leaves one to spare.
    ASSERT_GE(heartbeats.size(), 15u);
    EXPECT_GE(heartbeats[0].at - approvedAt, 1.4);
    // A heartbeat falls due after 1.4 seconds but leaves with a poll, which can be up to 0.4
    // seconds later. The 1e-9 absorbs rounding in the summed clock times.
    EXPECT_LE(heartbeats[0].at - approvedAt, 1.4 + 0.4 + 1e-9) << "with the first poll that is due";
    for (std::size_t i = 0; i < heartbeats.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Json::parse(heartbeats[i].request.body), (Json{{"attempt", *attempt}}));
        if (i > 0) {
            EXPECT_GE(heartbeats[i].at - heartbeats[i - 1].at, 1.4);
            EXPECT_LE(heartbeats[i].at - heartbeats[i - 1].at, 1.4 + 0.4 + 1e-9);
        }
    }
    // Matching on the room as the end of the target picks out the reads, since approve, answer,
    // heartbeat and close add a further path part.
    EXPECT_TRUE(rig.sentTo(room).size() > 0) << "the room was read before the approval";

    rig.share->stop();
    // The second stop() must neither send another close nor call onClosed again; the counts below
    // would show either.
    rig.share->stop();
    EXPECT_EQ(rig.status(), texts::stopped);
    EXPECT_FALSE(*rig.share->published().live);
    EXPECT_FALSE(rig.share->published().guestName->has_value());
    EXPECT_TRUE(rig.peers->peer->closed());
    EXPECT_TRUE(rig.peers->peer->closedImmediately);
    // Counted after stop() but before the queue runs. The close request leaves on the next run, so
    // it is the one request added to this number.
    const auto before = rig.clients->sent.size();
    rig.pass(5);
    EXPECT_EQ(rig.clients->sent.size(), before + 1) << "only the close, then nothing";
    EXPECT_EQ(rig.sentTo("/close").size(), 1u);
    EXPECT_EQ(rig.sentTo("/close")[0].request.body, "{}");
    EXPECT_TRUE(rig.server().roomClosed(room));
    EXPECT_EQ(rig.closedCalls, 1);
    EXPECT_EQ(rig.status(), texts::stopped);
    expectGuestTokenKept(rig, token, log);
}

TEST(BrowserShare, StopAndStartTwiceDoNothingMore) {
    BrowserShareRig rig;
    // Stopping a share that never started is no end: the status stays ready and onClosed is not
    // called.
    rig.share->stop();
    EXPECT_EQ(rig.status(), texts::ready);
    EXPECT_EQ(rig.closedCalls, 0);
    rig.share->start();
    rig.share->start();
    rig.pass(0);
    EXPECT_EQ(rig.sentTo("/rooms").size(), 1u) << "one room";
    rig.share->approve();  // no guest yet
    rig.pass(1);
    EXPECT_TRUE(rig.sentTo("/approve").empty());

    // A closed share starts again with a new room; nothing of the old run comes back.
    rig.share->stop();
    rig.share->start();
    rig.pass(0);
    EXPECT_EQ(rig.server().rooms().size(), 2u);
    EXPECT_EQ(rig.status(), texts::waitingForGuest);
    // The single call belongs to the stop between the two runs; starting again adds none.
    EXPECT_EQ(rig.closedCalls, 1);
}

TEST(BrowserShare, ADroppedShareEndsItsLoopsAndSendsNothing) {
    BrowserShareRig rig;
    rig.guestWaits(offer);
    const auto sent = rig.clients->sent.size();
    std::weak_ptr<BrowserShare> weak = rig.share;
    rig.share.reset();
    // The polling loops run as tasks on the queue. If one of them held a strong reference across a
    // wait, the share would live on here and keep polling.
    EXPECT_TRUE(weak.expired()) << "nothing but the coordinator holds the share";
    // Five seconds would have room for a dozen polls at 0.4 seconds. Dropping the share does not
    // send a close either, unlike stop().
    rig.pass(5);
    EXPECT_EQ(rig.clients->sent.size(), sent);
    EXPECT_EQ(rig.closedCalls, 0);
}

TEST(BrowserShare, ARoomMadeAfterTheShareStoppedIsClosed) {
    BrowserShareRig rig;
    rig.server().hold("/collab/v1/rooms");
    rig.share->start();
    // The creation's reply is held, so settle() would wait for it in vain. Running the queue until
    // idle sends the request, and waitForHeld() confirms that it has reached the server.
    rig.queue().runUntilIdle();
    ASSERT_TRUE(rig.server().waitForHeld(1));
    rig.share->stop();
    EXPECT_EQ(rig.status(), texts::stopped);
    EXPECT_TRUE(rig.sentTo("/close").empty()) << "no room yet";
    rig.server().releaseHeld();
    rig.pass(1);
    ASSERT_EQ(rig.server().rooms().size(), 1u);
    // The share learns the room's name after it has stopped. It still has to close that room, but
    // must not show an invitation or report its end a second time.
    EXPECT_TRUE(rig.server().roomClosed(rig.room()));
    EXPECT_EQ(rig.sentTo("/close").size(), 1u);
    EXPECT_EQ(rig.status(), texts::stopped);
    EXPECT_FALSE(rig.share->published().invite->has_value());
    EXPECT_EQ(rig.closedCalls, 1);
}

TEST(BrowserShare, ARoomTheServerClosedIsNotClosedAgain) {
    BrowserShareRig rig;
    rig.share->start();
    rig.pass(0);
    // The room ends on the server's side, and the next read tells the share. A close request would
    // then be pointless, so none may follow.
    rig.server().setRoom(rig.room(), Json{{"state", "closed"}});
    rig.pass(0.4);
    EXPECT_EQ(rig.status(), texts::guestLeft);
    rig.pass(2);
    EXPECT_TRUE(rig.sentTo("/close").empty());
    EXPECT_EQ(rig.closedCalls, 1);
}

TEST(BrowserShare, RefusedCreateRepliesCloseNothingTheyName) {
    // expiresAt is in milliseconds since the epoch, so it is built from the wall clock although
    // the rig runs on virtual time. (now + 600) * 1000 lies ten minutes ahead, (now - 1) * 1000
    // one second back.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string owner = hex(64, 'b'), guest = hex(64, 'c');
    auto reply = [&](Json body) { return body.dump(); };
    // Apart from the empty body, each case spoils one field and keeps the others acceptable, so a
    // refusal can be traced to that field.
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"an empty body", ""},
        {"a 31-character room", reply({{"room", hex(31)}, {"ownerToken", owner}, {"guestToken", guest}, {"expiresAt", (now + 600) * 1000}})},
        {"a 33-character room", reply({{"room", hex(33)}, {"ownerToken", owner}, {"guestToken", guest}, {"expiresAt", (now + 600) * 1000}})},
        {"an upper-case room", reply({{"room", hex(32, 'A')}, {"ownerToken", owner}, {"guestToken", guest}, {"expiresAt", (now + 600) * 1000}})},
        {"a short owner token", reply({{"room", hex(32)}, {"ownerToken", hex(63, 'b')}, {"guestToken", guest}, {"expiresAt", (now + 600) * 1000}})},
        {"a guest token equal to the owner's", reply({{"room", hex(32)}, {"ownerToken", owner}, {"guestToken", owner}, {"expiresAt", (now + 600) * 1000}})},
        {"expiry true", reply({{"room", hex(32)}, {"ownerToken", owner}, {"guestToken", guest}, {"expiresAt", true}})},
        {"expiry as a string", reply({{"room", hex(32)}, {"ownerToken", owner}, {"guestToken", guest}, {"expiresAt", "1"}})},
        {"no expiry", reply({{"room", hex(32)}, {"ownerToken", owner}, {"guestToken", guest}})},
        {"expired", reply({{"room", hex(32)}, {"ownerToken", owner}, {"guestToken", guest}, {"expiresAt", (now - 1) * 1000}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BrowserShareRig rig;
        // The reply has status 200, so the refusal has to come from the body and not from the HTTP
        // status.
        rig.server().script(Fault::reply(200, c.body), "/collab/v1/rooms");
        rig.share->start();
        rig.pass(1);
        EXPECT_EQ(rig.status(), texts::connectionLost);
        // Some of these bodies hold a well-formed room and owner token. A single request proves
        // that the share did not send a close with them.
        EXPECT_EQ(rig.clients->sent.size(), 1u) << "nothing but the creation";
        EXPECT_EQ(rig.closedCalls, 1);
    }
}

TEST(BrowserShare, TheInvitationLastsAtMostTwoMinutes) {
    BrowserShareRig rig;
    rig.share->start();
    rig.pass(0);  // the server grants ten minutes
    // Together with the next step this brackets the limit: still waiting at 119.8 seconds, expired
    // at 120.2, long before the ten minutes the server granted.
    rig.pass(119.8);
    EXPECT_EQ(rig.status(), texts::waitingForGuest);
    rig.pass(0.4);
    EXPECT_EQ(rig.status(), texts::invitationExpired);
    EXPECT_EQ(rig.sentTo("/close").size(), 1u);

    // Approval after the invitation ran out ends the share as expired instead.
    BrowserShareRig late;
    late.guestWaits(offer);
    // stall() moves the clock without running the timers that fall due, so the share's own expiry
    // check has not happened yet. approve() has to compare the time itself, and the status is
    // checked before the queue runs again.
    late.queue().stall(121);  // nothing has run since
    late.share->approve();
    EXPECT_EQ(late.status(), texts::invitationExpired);
    late.pass(0);
    EXPECT_TRUE(late.sentTo("/approve").empty());
}

TEST(BrowserShare, AnApprovedGuestThatNeverConnectsIsGivenUp) {
    BrowserShareRig rig;
    rig.guestWaits(offer);
    rig.share->approve();
    // The peer is made but never opened. Heartbeats keep the lease alive meanwhile, so what ends
    // the share between 49.8 and 50.2 seconds is the limit on connecting.
    rig.pass(49.8);
    EXPECT_EQ(rig.status(), texts::connecting);
    rig.pass(0.4);
    EXPECT_EQ(rig.status(), texts::peerClosed);
    EXPECT_TRUE(rig.peers->peer->closed());
    EXPECT_EQ(rig.sentTo("/close").size(), 1u);
}

TEST(BrowserShare, AHangingHeartbeatLetsTheLeaseRunOut) {
    BrowserShareRig rig;
    rig.guestWaits(offer);
    rig.share->approve();
    rig.pass(0);
    const double approvedAt = rig.sentTo("/approve").at(0).at;
    rig.peers->peer->opened();
    rig.server().hold("/collab/v1/rooms/" + rig.room() + "/heartbeat");
    // The clock moves on while the heartbeat's reply is parked.
    rig.queue().advance(1.9);
    ASSERT_TRUE(rig.server().waitForHeld(1));
    // Puts the clock at 9.99 seconds after the approval, just inside the ten-second lease that the
    // approval gave.
    rig.queue().advance(approvedAt + 10 - rig.queue().now() - 0.01);
    rig.queue().runUntilIdle();
    EXPECT_EQ(rig.status(), texts::live);
    EXPECT_TRUE(rig.share->canExchange());
    // Past the lease, before the check that ends the share: nothing goes to the guest any more.
    rig.queue().stall(0.02);
    EXPECT_FALSE(rig.share->canExchange());
    EXPECT_FALSE(rig.share->send(Json{{"type", "clear"}}));
    // Reaches 10.15 seconds and runs the timers, so the share has to notice the lapsed lease
    // within 0.15 seconds.
    rig.queue().advance(0.14);
    EXPECT_EQ(rig.status(), texts::leaseExpired);
    // The late reply must not bring the share back. It also has to be released before pass(),
    // which waits for requests in flight.
    rig.server().releaseHeld();
    rig.pass(1);
    EXPECT_EQ(rig.sentTo("/close").size(), 1u);
    EXPECT_EQ(rig.closedCalls, 1);
}

TEST(BrowserShare, AHeartbeatsLeaseCountsFromWhenItWasSentNotFromItsReply) {
    BrowserShareRig rig;
    rig.guestWaits(offer);
    rig.share->approve();
    rig.pass(0);
    rig.peers->peer->opened();
    const std::string heartbeat = "/collab/v1/rooms/" + rig.room() + "/heartbeat";
    rig.server().hold(heartbeat);
    rig.queue().advance(1.9);
    ASSERT_TRUE(rig.server().waitForHeld(1));
    const double sent = rig.sentTo("/heartbeat").at(0).at;
    // Its reply comes seven seconds after it left; the reply of the next one never comes.
    rig.queue().advance(7);
    // The new hold is set before the first reply is let go, so that the next heartbeat is parked
    // as well and cannot renew the lease.
    rig.server().hold(heartbeat);
    rig.server().releaseHeld();
    // Waits for the real reply while the virtual clock stands still, so the network's own delay
    // adds nothing to the times compared below.
    ASSERT_TRUE(rig.queue().runUntil([&] { return rig.clients->inFlight == 0; }));
    // Steps of 0.05 seconds, two seconds at most, stop soon after the second heartbeat leaves.
    // That is longer than the 1.8 seconds between heartbeats, yet ends before the lease under test
    // runs out.
    for (int i = 0; i < 40 && rig.sentTo("/heartbeat").size() < 2; ++i) rig.queue().advance(0.05);
    ASSERT_EQ(rig.sentTo("/heartbeat").size(), 2u);
    ASSERT_TRUE(rig.server().waitForHeld(1));
    EXPECT_EQ(rig.status(), texts::live);
    // This is 9.99 seconds after the first heartbeat left, at least 11.39 after the approval, so
    // that heartbeat did renew the lease. Counted from its reply, the lease would last about seven
    // seconds more and the final check would still find the share live.
    rig.queue().advance(sent + 10 - rig.queue().now() - 0.01);
    EXPECT_EQ(rig.status(), texts::live);
    rig.queue().advance(0.16);
    EXPECT_EQ(rig.status(), texts::leaseExpired);
}

TEST(BrowserShare, AReadThatReturnsDuringTheApprovalIsIgnored) {
    BrowserShareRig rig;
    rig.guestWaits(offer);
    // A read that would end the share ("open" while a guest is shown) is out when the user approves.
    rig.server().setRoom(rig.room(), Json{{"state", "open"}});
    rig.server().hold("/collab/v1/rooms/" + rig.room());
    rig.queue().advance(0.4);
    ASSERT_TRUE(rig.server().waitForHeld(1));
    rig.share->approve();
    // Lets the approval start while the old read is still parked. Its "open" reply is released
    // afterwards and so reaches a share that has moved on.
    rig.queue().runUntilIdle();
    rig.server().releaseHeld();
    rig.pass(0);
    EXPECT_EQ(rig.status(), texts::connecting);
}

// Every way a share ends, with the text it shows and whether the server hears of it.
TEST(BrowserShare, EachEndShowsItsText) {
    // act brings a fresh rig to the point of ending and may leave the last step to the loop below.
    // roomClosed says whether the share must send a close: not when no room was made, nor when the
    // server closed it first.
    struct Case {
        const char* name;
        std::function<void(BrowserShareRig&)> act;
        const char* text;
        bool roomClosed;
    };
    // Stops at an approved guest whose peer exists but has not opened, so the status is still
    // connecting.
    auto approved = [](BrowserShareRig& rig) {
        rig.guestWaits(offer);
        rig.share->approve();
        rig.pass(0);
    };
    const Case cases[] = {
        {"stop", [](BrowserShareRig& rig) { rig.guestWaits(offer); rig.share->stop(); }, texts::stopped, true},
        {"creation fails", [](BrowserShareRig& rig) {
             rig.server().script(Fault::reply(500), "/collab/v1/rooms");
             rig.share->start();
         }, texts::connectionLost, false},
        {"a read fails", [](BrowserShareRig& rig) {
             rig.share->start();
             rig.pass(0);
             rig.server().script(Fault::reply(503), "/collab/v1/rooms/" + rig.room());
         }, texts::connectionLost, true},
        {"an unknown state", [](BrowserShareRig& rig) {
             rig.share->start();
             rig.pass(0);
             rig.server().setRoom(rig.room(), Json{{"state", "approved"}});
         }, texts::connectionLost, true},
        {"another guest than the one shown", [](BrowserShareRig& rig) {
             rig.guestWaits(offer);
             // Starts from the server's own reply and changes the name alone, so nothing else can
             // explain the mismatch.
             Json read = *rig.server().room(rig.room());
             read["name"] = "다른 손님";
             rig.server().setRoom(rig.room(), read);
         }, texts::connectionLost, true},
        {"another offer from the guest shown", [](BrowserShareRig& rig) {
             rig.guestWaits(offer);
             Json read = *rig.server().room(rig.room());
             std::string changed = offer;
             // The 7 characters "o=- 1 2" become "o=- 1 3", a new session version in the origin
             // line. The guest's name stays the same, so the offer text by itself has to be
             // compared.
             changed.replace(changed.find("o=- 1 2"), 7, "o=- 1 3");
             read["offer"] = changed;
             rig.server().setRoom(rig.room(), read);
         }, texts::connectionLost, true},
        {"a guest whose offer sends video", [](BrowserShareRig& rig) {
             std::string sending = offer;
             sending.replace(sending.find("a=recvonly"), 10, "a=sendrecv");
             rig.guestWaits(sending);
         }, texts::unsupportedGuest, true},
        {"a guest with a zero-width joiner in the name", [](BrowserShareRig& rig) {
             rig.share->start();
             rig.pass(0);
             // The three bytes are U+200D in UTF-8. The literal is split because a hex escape
             // takes all hex digits that follow, and the b would become part of it.
             rig.server().guestJoin(rig.room(), rig.guestToken(), "a\xe2\x80\x8d" "b", offer);
         }, texts::unsupportedGuest, true},
        {"a guest asking for a relay", [](BrowserShareRig& rig) {
             // The list also has a usable stun address, but one turn address in it is enough to
             // refuse the guest.
             rig.server().setIceServers(Json::parse(R"([{"urls":["stun:127.0.0.1:3478","turn:127.0.0.1:3478"]}])"));
             rig.guestWaits(offer);
         }, texts::unsupportedGuest, true},
        {"the server closed the room", [](BrowserShareRig& rig) {
             rig.guestWaits(offer);
             rig.server().setRoom(rig.room(), Json{{"state", "closed"}});
         }, texts::guestLeft, false},
        {"approval refused", [](BrowserShareRig& rig) {
             rig.guestWaits(offer);
             // The HTTP status is 200, so the share has to read the state in the reply; anything
             // but an approval counts as a failure.
             rig.server().script(Fault::reply(200, R"({"state":"pending"})"), "/collab/v1/rooms/" + rig.room() + "/approve");
             rig.share->approve();
         }, texts::approvalFailed, true},
        {"approval fails", [](BrowserShareRig& rig) {
             rig.guestWaits(offer);
             rig.server().script(Fault::reply(403), "/collab/v1/rooms/" + rig.room() + "/approve");
             rig.share->approve();
         }, texts::approvalFailed, true},
        {"a heartbeat not approved", [&](BrowserShareRig& rig) {
             approved(rig);
             rig.server().script(Fault::reply(200, R"({"state":"closed"})"), "/collab/v1/rooms/" + rig.room() + "/heartbeat");
         }, texts::connectionLost, true},
        {"a heartbeat with an empty reply", [&](BrowserShareRig& rig) {
             approved(rig);
             rig.server().script(Fault::reply(200), "/collab/v1/rooms/" + rig.room() + "/heartbeat");
         }, texts::connectionLost, true},
        {"the guest's peer closed", [&](BrowserShareRig& rig) {
             approved(rig);
             rig.peers->peer->close(true);
         }, texts::peerClosed, true},
        {"the answer refused", [&](BrowserShareRig& rig) {
             approved(rig);
             rig.server().script(Fault::reply(200, R"({"state":"closed"})"), "/collab/v1/rooms/" + rig.room() + "/answer");
             // Peer and answer are passed to the coroutine as parameters, which it copies into its
             // own frame. Captures would live in the temporary lambda, which is gone by the time
             // the coroutine resumes after its wait.
             auto peer = rig.peers->peer;
             auto answer = rig.peers->answer;
             // As the real peer: a failed answer closes it.
             spawn(rig.queue(), [](auto answer, auto peer) -> Task<void> {
                 try {
                     co_await answer("v=0");
                 } catch (...) {
                     peer->close(true);
                 }
             }(answer, peer));
         }, texts::peerClosed, true},
        {"the route changed while live", [&](BrowserShareRig& rig) {
             approved(rig);
             rig.peers->peer->onRouteInvalidated(*rig.peers->peer);  // before live: ignored
             EXPECT_EQ(rig.status(), texts::connecting);
             rig.peers->peer->opened();
             rig.peers->peer->onRouteInvalidated(*rig.peers->peer);
         }, texts::routeChanged, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BrowserShareRig rig;
        c.act(rig);
        // Two seconds cover several polls and the first heartbeat, which comes 1.8 seconds after
        // the approval at the latest. The heartbeat cases depend on that.
        rig.pass(2);
        EXPECT_EQ(rig.status(), c.text);
        EXPECT_EQ(rig.closedCalls, 1);
        EXPECT_EQ(rig.sentTo("/close").size(), c.roomClosed ? 1u : 0u);
        EXPECT_FALSE(*rig.share->published().live);
        EXPECT_FALSE(rig.share->published().invite->has_value());
        EXPECT_FALSE(rig.share->published().guestName->has_value());
        // No peer is made before an approval succeeds, so the cases that end earlier have none to
        // check.
        if (rig.peers->peer) {
            EXPECT_TRUE(rig.peers->peer->closed());
        }
    }
}

TEST(BrowserShare, ABadProfileOrPictureSizeEndsAtOnceAndSendsNothing) {
    // The accepted sizes sit on the limits: 16 and 4096 work on either side, while a width of 15
    // or a height of 4097 is refused.
    struct Case {
        int width, height;
        bool badProfile;
        bool starts;
    } cases[] = {
        {15, 720, false, false}, {1280, 4097, false, false}, {16, 4096, false, true}, {4096, 16, false, true},
        {1280, 720, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << (c.badProfile ? " bad profile" : ""));
        std::optional<RelayProfile> profile;
        // Without a bad profile the optional stays empty and the rig uses the fake server's own.
        // The bad one has to be refused before any request, so nothing needs to listen at its
        // address.
        if (c.badProfile) profile = RelayProfile{"https://127.0.0.1:9", hex(64, 'A'), "", false};
        BrowserShareRig rig(c.width, c.height, profile);
        rig.share->start();
        rig.pass(1);
        if (c.starts) {
            EXPECT_EQ(rig.status(), texts::waitingForGuest);
        } else {
            EXPECT_EQ(rig.status(), texts::invalidSetup);
            EXPECT_TRUE(rig.clients->sent.empty());
            // The rig sets onClosed after the share is made, so this call can be counted just
            // because the refusal is reported from start() on, not while the share is constructed.
            EXPECT_EQ(rig.closedCalls, 1);
        }
    }
}

TEST(BrowserShare, AnAnswerTooLongOrTooLateIsNotSent) {
    BrowserShareRig rig;
    rig.guestWaits(offer);
    rig.share->approve();
    rig.pass(0);
    // One character over the limit of 49,152 (48 x 1024). The failure reaches the caller as an
    // exception and leaves the share running, since the longest allowed answer is sent right after
    // it.
    auto tooLong = spawn(rig.queue(), rig.peers->answer(std::string(49'153, 'a')));
    rig.settle();
    ASSERT_TRUE(tooLong.isFinished());
    EXPECT_THROW(tooLong.result(), QuendriftError);
    EXPECT_TRUE(rig.sentTo("/answer").empty());
    auto longest = spawn(rig.queue(), rig.peers->answer(std::string(49'152, 'a')));
    rig.settle();
    EXPECT_NO_THROW(longest.result());
    EXPECT_EQ(rig.sentTo("/answer").size(), 1u);

    rig.share->stop();
    // The fake still holds the answer callback after the stop, as a slow peer might. Calling it
    // then has to throw and send nothing, so the count stays at one.
    auto late = spawn(rig.queue(), rig.peers->answer("v=0"));
    rig.settle();
    EXPECT_THROW(late.result(), QuendriftError);
    EXPECT_EQ(rig.sentTo("/answer").size(), 1u);
}

}  // namespace
}  // namespace quendrift::testing
