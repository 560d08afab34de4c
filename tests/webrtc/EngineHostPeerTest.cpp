// The host peer from the viewer's offer to its answer and its end: when the answer leaves, refusals,
// probes and browser guests, a failed delivery, the close and the setup deadline, the video formats
// the answer leads with, and the queries that follow the route.

#include "EngineHostPeerFixture.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using namespace hostpeertests;

// Checks the moment of sending against scripted gathering. A first reflexive candidate at 1.0 s
// starts a grace of 0.5 s, so the answer leaves at 1.5 s; the second one at 1.2 s does not restart
// it, which would give 1.7 s. Without a reflexive candidate the answer waits for 7 s, or for 9.5 s
// when gathering is extended. Past 7 s, a reflexive candidate sends it without any grace.
TEST_F(HostPeerTest, AnswerLeavesAtTheFirstCheckpointThatAllowsIt) {
    using Timed = sim::InProcessEngine::Gathering::Timed;
    struct Case {
        const char* name;
        std::vector<Timed> candidates;
        // Empty means that the script never completes gathering, so a checkpoint has to send the
        // answer.
        std::optional<double> completeAt;
        bool extended;
        bool iceServers;
        // Seconds counted from prepare, not from the start of the clock, which runs on from one
        // case to the next.
        double answerAt;
    };
    const Case cases[] = {
        {"gathering completes at 2 s", {{0, hostCandidate}}, 2.0, false, true, 2.0},
        {"reflexive at 1 s, then the grace", {{0, hostCandidate}, {1.0, reflexive}, {1.2, secondReflexive}}, {}, false,
         true, 1.5},
        {"relay candidates never start the grace", {{0, hostCandidate}, {1.0, relayCandidate}}, {}, false, true, 7.0},
        {"host only: the 7 s checkpoint", {{0, hostCandidate}}, {}, false, true, 7.0},
        {"extended: a reflexive at 8 s sends it at once", {{0, hostCandidate}, {8.0, reflexive}}, {}, true, true, 8.0},
        {"extended, nothing by 9.5 s", {{0, hostCandidate}}, {}, true, true, 9.5},
        {"extended without ICE servers: 7 s", {{0, hostCandidate}}, {}, true, false, 7.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty server list takes away the reason to wait longer: the last case asks for
        // extended gathering and still answers at 7 s.
        rig.server.setIceServers(c.iceServers ? Json::array({Json{{"urls", Json::array({"stun:127.0.0.1:3478"})}}})
                                              : Json::array());
        engine->scriptNextGathering({c.candidates, c.completeAt});
        auto offerer = engine->makeOfferer();
        offerer->createDataChannel("quendrift-control");
        auto offer = workspace();
        offer.extendedDirectGathering = c.extended;
        auto peer = relayPeer(offerer->createOffer(), offer);
        const double began = rig.queue.now();
        peer->prepare(640, 480, false, [] {});
        // The two runs enclose the expected moment. For 1.5 s the answer must be absent at 1.4 and
        // present at 1.6, and the tolerance of 0.11 covers that window.
        run(c.answerAt - 0.1);
        EXPECT_FALSE(peer->answerSent()) << "too early";
        run(0.2);
        ASSERT_TRUE(peer->answerPostedAt());
        EXPECT_NEAR(*peer->answerPostedAt() - began, c.answerAt, 0.11);
        auto answer = reply();
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["type"], "answer");
        EXPECT_EQ((*answer)["directOnly"], true);
        EXPECT_FALSE(answer->contains("workspaceReadyRequest"));
        EXPECT_NE((*answer)["sdp"].get<std::string>().find(hostCandidate), std::string::npos);
        // This also holds in the case whose gathering did produce a relay candidate: it is left
        // out of the answer, in keeping with directOnly.
        EXPECT_EQ((*answer)["sdp"].get<std::string>().find("typ relay"), std::string::npos);
        // Ten more seconds pass every later checkpoint, so a second answer would be in the mailbox
        // by now; the first was taken out by the earlier read.
        run(10);
        EXPECT_FALSE(reply()) << "one answer only";
        peer->close();
    }
}

// The viewer's support for the ready request changes three things: the answer says so, link-local
// networks are turned off, and the workspace waits for the viewer's heartbeat.
TEST_F(HostPeerTest, ReadyRequestViewerIsToldSoAndNegotiatesWithoutLinkLocalNetworks) {
    auto offerer = engine->makeOfferer();
    auto offer = workspace();
    offer.supportsReadyRequest = true;
    auto peer = relayPeer(offerer->createOffer(), offer);
    peer->prepare(640, 480, false, [] {});
    run(1);
    auto answer = reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["workspaceReadyRequest"], true);
    EXPECT_TRUE(connection().configuration().disableLinkLocalNetworks);
    // TCP candidates stay allowed for a relay peer, in contrast to a browser guest.
    EXPECT_FALSE(connection().configuration().disableTcpCandidates);
    EXPECT_TRUE(peer->workspaceAwaitingViewer());
    // The first heartbeat ends the waiting and returns true. A second has nothing left to confirm
    // and returns false, so a caller can act on the change once.
    EXPECT_TRUE(peer->confirmWorkspaceViewerHeartbeat());
    EXPECT_FALSE(peer->confirmWorkspaceViewerHeartbeat());
    EXPECT_FALSE(peer->workspaceAwaitingViewer());
}

// The expected replies are compared whole, so an additional or missing field fails the test too.
// Both peers must deliver the refusal first and close afterwards.
TEST_F(HostPeerTest, RefusalsGoThroughTheMailboxAndEndThePeer) {
    struct Case {
        const char* name;
        bool iceFails;
        bool probe;
        bool videoOffer;
        Json expected;
    };
    const Case cases[] = {
        {"ICE servers cannot be fetched", true, false, true,
         Json{{"type", "error"}, {"code", "transport"}, {"message", "WebRTC 연결을 준비할 수 없습니다."}}},
        {"a probe whose answer would carry video", false, true, true, Json{{"type", "error"}, {"code", "probeInvalid"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter belongs to the fixture and would otherwise carry over from the case before.
        closes = 0;
        if (c.iceFails) rig.server.script(FakeSignalServer::Fault::reply(500, "{}"), "/v1/ice");
        sim::InProcessEngine::OffererOptions options;
        // Both offers contain video. That is normal for the first case and is the very reason for
        // the refusal in the second, where the peer is a probe.
        options.video = c.videoOffer;
        auto offerer = engine->makeOfferer(options);
        offerer->createDataChannel("quendrift-probe");
        auto peer = relayPeer(offerer->createOffer(), workspace(), c.probe, std::nullopt);
        if (c.probe)
            peer->prepareDirectProbe();
        else
            peer->prepare(640, 480, false, [] {});
        run(1);
        EXPECT_EQ(reply(), c.expected);
        // After one second the peer may still be terminating or already be closed; both are
        // accepted here, and the next second has to bring the close.
        EXPECT_TRUE(peer->terminating() || peer->closed());
        run(1);
        EXPECT_TRUE(peer->closed()) << "the last message was delivered";
        EXPECT_EQ(closes, 1);
    }
}

// For a probe, prepare does next to nothing and prepareDirectProbe does the work. The test calls
// both to show that the first makes no video source and arms no timer, and that the sink it
// returns can still be called.
TEST_F(HostPeerTest, ProbeAnswerIsDataOnlyAndSaysDirect) {
    sim::InProcessEngine::OffererOptions options;
    options.video = false;
    auto offerer = engine->makeOfferer(options);
    offerer->createDataChannel("quendrift-probe");
    auto peer = relayPeer(offerer->createOffer(), workspace(), true, std::nullopt);
    // Set by the callback given to prepare, not by the returned sink. It has to stay false through
    // the sink call and the whole life of the probe.
    bool sinkCalled = false;
    auto sink = peer->prepare(640, 480, false, [&] { sinkCalled = true; });
    EXPECT_EQ(factory->source, nullptr) << "a probe makes no video";
    EXPECT_EQ(rig.queue.pendingTimers(), 0u) << "and arms no deadline in prepare";
    sink(nullptr, 0, std::nullopt);
    peer->prepareDirectProbe();
    run(1);
    auto answer = reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["direct"], true);
    EXPECT_EQ((*answer)["sdp"].get<std::string>().find("m=video"), std::string::npos);
    EXPECT_FALSE(peer->directRouteAttempt()) << "probes carry no attempt id";
    // Together with the second before it this makes 21 s since prepareDirectProbe, just past the
    // deadline.
    run(20);
    EXPECT_TRUE(peer->closed()) << "the probe's 20 s deadline";
    EXPECT_FALSE(sinkCalled);
}

// A browser guest has no mailbox: the finished SDP is handed to the given operation, and
// answerPostedAt is set on this path as well.
TEST_F(HostPeerTest, BrowserGuestAnswersThroughItsOperationWithUdpOnly) {
    std::vector<std::string> delivered;
    auto offerer = engine->makeOfferer();
    auto peer = EngineHostPeer::browser(dependencies(), offerer->createOffer(), {},
                                        [&](std::string sdp) -> Task<void> {
                                            delivered.push_back(std::move(sdp));
                                            co_return;
                                        });
    EXPECT_FALSE(peer->supportsAppAudio());
    peer->prepare(640, 480, false, [] {});
    run(1);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_NE(delivered[0].find("typ host"), std::string::npos);
    // This is where the UDP-only rule takes hold, before any candidate is gathered. Link-local
    // networks stay on, because the guest made no ready request.
    EXPECT_TRUE(connection().configuration().disableTcpCandidates);
    EXPECT_FALSE(connection().configuration().disableLinkLocalNetworks);
    EXPECT_TRUE(peer->answerPostedAt());
    // A refusal has no way to a guest without a channel: the peer just closes.
    peer->finish(Json{{"type", "error"}, {"code", "transport"}});
    EXPECT_TRUE(peer->closed());
}

// The mail endpoint answers with status 500, so the post of the answer fails. The later 10 s pass
// the 7 s and 9.5 s checkpoints and show that neither of them tries again.
TEST_F(HostPeerTest, FailedAnswerDeliveryClosesThePeerAndNoSecondAnswerIsComposed) {
    rig.server.script(FakeSignalServer::Fault::reply(500, "{}"), "/v1/mail");
    auto offerer = engine->makeOfferer();
    auto peer = relayPeer(offerer->createOffer());
    peer->prepare(640, 480, false, [] {});
    run(1);
    EXPECT_TRUE(peer->closed());
    EXPECT_EQ(closes, 1);
    run(10);
    EXPECT_FALSE(reply());
}

// Closing has two halves: the peer is closed at once on the calling queue, and the engine's
// connection is closed later by a job on the teardown queue.
TEST_F(HostPeerTest, CloseRunsOnceAndReleasesTheEngineOffTheMainQueue) {
    auto offerer = engine->makeOfferer();
    auto peer = relayPeer(offerer->createOffer());
    bool opened = false;
    peer->prepare(640, 480, false, [&] { opened = true; });
    run(1);
    auto& made = connection();
    peer->close(false);
    // The second call has no effect although its argument differs, so onClose is counted once.
    peer->close(true);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(peer->closed());
    EXPECT_FALSE(made.closed()) << "the main queue does not close the engine's connection itself";
    ASSERT_FALSE(teardown->jobs.empty());
    teardown->runOnItsThread();
    EXPECT_TRUE(made.closed());
    // The viewer now accepts the answer and connects, as a late viewer would. The callback given
    // to prepare must not run for a peer that is already closed.
    offerer->setAnswer(made.localDescription()->sdp);
    offerer->connect();
    run(2);
    EXPECT_FALSE(opened) << "a closed peer never opens";
    EXPECT_EQ(peer->directRouteAvailability(), RTCHostPeer::DirectRouteAvailability::unavailable);
}

// The viewer never applies the answer, so nothing can open. The peer is still there at 49.9 s
// after prepare and gone at 50.1 s.
TEST_F(HostPeerTest, SetupDeadlineClosesAPeerThatNeverOpens) {
    auto offerer = engine->makeOfferer();
    auto peer = relayPeer(offerer->createOffer());
    peer->prepare(640, 480, false, [] {});
    run(49.9);
    EXPECT_FALSE(peer->closed());
    run(0.2);
    EXPECT_TRUE(peer->closed());
}

// Window positions need the viewer's support in the offer, the share's request in prepare's third
// argument, and H264 at the head of the answer.
TEST_F(HostPeerTest, WindowPositionsPutH264FirstAndHoldOnlyWhenTheAnswerLeadsWithIt) {
    auto offerer = engine->makeOfferer();  // 96 VP8, 97 H264, 98 H264
    auto offer = workspace();
    offer.supportsH264WindowPosition = true;
    auto peer = relayPeer(offerer->createOffer(), offer);
    peer->prepare(640, 480, true, [] {});
    run(1);
    auto remote = connection().remoteDescription();
    ASSERT_TRUE(remote);
    // The viewer's offer is reordered before it is set on the connection. Payloads 97 and 98 move
    // ahead of 96 and keep their order between themselves.
    EXPECT_NE(remote->find("m=video 9 UDP/TLS/RTP/SAVPF 97 98 96"), std::string::npos) << *remote;
    EXPECT_TRUE(peer->providesWindowPosition());

    // The same offer fields are used again, so the third argument of prepare is what makes the
    // difference.
    auto plain = relayPeer(engine->makeOfferer()->createOffer(), offer);
    plain->prepare(640, 480, false, [] {});
    run(1);
    EXPECT_FALSE(plain->providesWindowPosition()) << "the share did not ask for them";
}

// A pending peer may yield to another when its answer is at least about 12 s old, the other offer
// is strictly newer, and its own route carries no traffic. The test changes these conditions one
// at a time.
TEST_F(HostPeerTest, QueriesFollowTheRouteAndTheAnswersAge) {
    auto offerer = engine->makeOfferer();
    offerer->createDataChannel("quendrift-control");
    auto older = relayPeer(offerer->createOffer(), workspace(), false, 1000.0);
    older->prepare(640, 480, false, [] {});
    run(1);
    ASSERT_TRUE(older->answerPostedAt());
    auto newer = relayPeer(engine->makeOfferer()->createOffer(), workspace(), false, 1001.0);
    auto same = relayPeer(engine->makeOfferer()->createOffer(), workspace(), false, 1000.0);
    // The clock has already moved on since the answer, so the run covers just the rest up to 11.9
    // s of age. The next 0.15 s bring it to 12.05 s.
    run(*older->answerPostedAt() + 11.9 - rig.queue.now());
    EXPECT_FALSE(older->canYieldPendingPrimary(*newer)) << "11.9 s after the answer";
    run(0.15);
    EXPECT_TRUE(older->canYieldPendingPrimary(*newer));
    EXPECT_FALSE(older->canYieldPendingPrimary(*same)) << "equal offer times";
    EXPECT_FALSE(newer->canYieldPendingPrimary(*older));

    // Route freshness: verified while the last proof is under 3 s old.
    EXPECT_EQ(older->directRouteAvailability(), RTCHostPeer::DirectRouteAvailability::unavailable);
    offerer->setAnswer(connection().localDescription()->sdp);
    auto& made = *engine->connections().front();
    // ICE has to be live as well as a pair selected before the route counts as verified. catchUp
    // delivers both without moving the clock, so the proof is still fresh when it is read.
    made.scriptIceState(IceConnectionState::connected);
    made.scriptSelectedPair(hostCandidate, viewerHost);
    catchUp();
    EXPECT_EQ(older->directRouteAvailability(), RTCHostPeer::DirectRouteAvailability::verified);
    // Age and offer time still favour the newer peer here; the verified route alone turns the
    // answer to no.
    EXPECT_FALSE(older->canYieldPendingPrimary(*newer)) << "its route carries traffic";
    made.scriptIceState(IceConnectionState::failed);
    catchUp();
    EXPECT_TRUE(older->closed()) << "a broken route ends the peer";
    EXPECT_EQ(older->directRouteAvailability(), RTCHostPeer::DirectRouteAvailability::unavailable);
}

}  // namespace
}  // namespace quendrift
