#include "support/SignalRig.hpp"

#include "platform/sim/InProcessEngine.hpp"
#include "transport/Mailbox.hpp"
#include "transport/SignalHTTP.hpp"
#include "webrtc/EngineHostPeer.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

namespace quendrift {
namespace {

using namespace platform::webrtc;
using testing::FakeSignalServer;
using testing::SignalRig;

const std::string hostCandidate = "candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host generation 0";
const std::string reflexive = "candidate:2 1 udp 1686052607 198.51.99.20 50000 typ srflx raddr 192.168.1.20 rport 50000 generation 0";
const std::string secondReflexive = "candidate:4 1 udp 1686052606 198.51.99.21 50001 typ srflx raddr 192.168.1.20 rport 50001 generation 0";
const std::string relayCandidate = "candidate:3 1 udp 41885439 203.0.113.9 3478 typ relay raddr 198.51.99.20 rport 50000 generation 0";
const std::string viewerHost = "candidate:1 1 udp 2122260223 192.168.1.30 54400 typ host generation 0";

// A serial queue whose jobs wait until the test runs them, on a thread of their own.
class HeldTeardown final : public SerialQueue {
public:
    void async(std::function<void()> fn) override { jobs.push_back(std::move(fn)); }
    const std::string& label() const override { return label_; }
    bool isCurrent() const override { return std::this_thread::get_id() == runner; }
    void runOnItsThread() {
        std::thread thread([this] {
            runner = std::this_thread::get_id();
            while (!jobs.empty()) {
                auto job = std::move(jobs.front());
                jobs.pop_front();
                job();
            }
        });
        thread.join();
    }
    std::deque<std::function<void()>> jobs;
    std::thread::id runner;

private:
    std::string label_ = "dev.quendrift.rtc-teardown";
};

// Records the output formats asked of the screen source, and hands the real one to the engine.
class FormatRecorder final : public PeerConnectionFactory {
public:
    struct Source final : VideoSource {
        explicit Source(std::shared_ptr<VideoSource> inner) : inner(std::move(inner)) {}
        void adaptOutputFormat(int w, int h, int fps) override {
            formats.push_back({w, h, fps});
            inner->adaptOutputFormat(w, h, fps);
        }
        void capture(VideoFrame frame) override {
            ++captured;
            inner->capture(std::move(frame));
        }
        std::shared_ptr<VideoSource> inner;
        std::vector<std::array<int, 3>> formats;
        std::atomic<int> captured{0};
    };
    explicit FormatRecorder(std::shared_ptr<PeerConnectionFactory> inner) : inner(std::move(inner)) {}
    std::shared_ptr<VideoSource> makeScreenCastVideoSource() override {
        source = std::make_shared<Source>(inner->makeScreenCastVideoSource());
        return source;
    }
    std::shared_ptr<VideoTrack> makeVideoTrack(std::shared_ptr<VideoSource> made, std::string id) override {
        return inner->makeVideoTrack(made == source ? source->inner : made, std::move(id));
    }
    std::shared_ptr<PeerConnection> makePeerConnection(const Configuration& c,
                                                       std::weak_ptr<PeerConnectionObserver> o) override {
        return inner->makePeerConnection(c, std::move(o));
    }
    std::vector<CodecCapability> senderCapabilities(MediaKind kind) const override {
        return inner->senderCapabilities(kind);
    }
    std::shared_ptr<PeerConnectionFactory> inner;
    std::shared_ptr<Source> source;
};

RTCWorkspaceOffer workspace() { return *RTCWorkspaceOffer::parse(Json::object(), true); }

struct HostPeerTest : ::testing::Test {
    SignalRig rig;
    std::shared_ptr<sim::InProcessEngine> engine = sim::InProcessEngine::make(rig.queue);
    std::shared_ptr<FormatRecorder> factory = std::make_shared<FormatRecorder>(engine->makeFactory({}));
    std::shared_ptr<SignalHTTP> http = std::make_shared<SignalHTTP>(rig.profile(), rig.memory);
    std::shared_ptr<HeldTeardown> teardown = std::make_shared<HeldTeardown>();
    std::string digest = Mailbox::tokenDigest("the-viewer's-device-token");
    double start = rig.queue.now();
    int closes = 0;

    ~HostPeerTest() override {
        teardown->runOnItsThread();
        engine->settle();
    }

    EngineHostPeer::Dependencies dependencies() { return {&rig.queue, factory, teardown}; }

    std::shared_ptr<EngineHostPeer> relayPeer(const std::string& offer, RTCWorkspaceOffer offerFields = workspace(),
                                              bool probe = false, std::optional<double> offerTime = 1.7e9) {
        auto peer = EngineHostPeer::relay(dependencies(), http, rig.profile(), digest, "request-1", offer, true,
                                          std::move(offerFields), offerTime, probe, Uuid::random());
        peer->onClose = [this](RTCHostPeer&) { ++closes; };
        return peer;
    }

    // Moves the virtual clock in small steps, letting the engine's threads and the queue catch up.
    void run(double seconds) {
        const double end = rig.queue.now() + seconds;
        do {
            catchUp();
            rig.queue.advance(std::min(0.05, end - rig.queue.now()));
            catchUp();
        } while (rig.queue.now() < end - 1e-9);
    }
    void catchUp() {
        for (int i = 0; i < 50; ++i) {
            engine->settle();
            if (rig.queue.runUntilIdle() == 0) {
                engine->settle();
                if (rig.queue.runUntilIdle() == 0) return;
            }
        }
    }
    // The sealed reply the viewer finds in its answer mailbox, if any.
    std::optional<Json> reply() {
        SignalHTTP viewer(rig.profile(), rig.memory);
        return rig.await(viewer.receive(digest, "answer/request-1"));
    }
    sim::InProcessPeerConnection& connection() {
        auto all = engine->connections();
        if (all.empty()) throw std::logic_error("no connection was made");
        return *all.back();
    }
};

TEST_F(HostPeerTest, AnswerLeavesAtTheFirstCheckpointThatAllowsIt) {
    using Timed = sim::InProcessEngine::Gathering::Timed;
    struct Case {
        const char* name;
        std::vector<Timed> candidates;
        std::optional<double> completeAt;
        bool extended;
        bool iceServers;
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
        EXPECT_EQ((*answer)["sdp"].get<std::string>().find("typ relay"), std::string::npos);
        run(10);
        EXPECT_FALSE(reply()) << "one answer only";
        peer->close();
    }
}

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
    EXPECT_FALSE(connection().configuration().disableTcpCandidates);
    EXPECT_TRUE(peer->workspaceAwaitingViewer());
    EXPECT_TRUE(peer->confirmWorkspaceViewerHeartbeat());
    EXPECT_FALSE(peer->confirmWorkspaceViewerHeartbeat());
    EXPECT_FALSE(peer->workspaceAwaitingViewer());
}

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
        closes = 0;
        if (c.iceFails) rig.server.script(FakeSignalServer::Fault::reply(500, "{}"), "/v1/ice");
        sim::InProcessEngine::OffererOptions options;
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
        EXPECT_TRUE(peer->terminating() || peer->closed());
        run(1);
        EXPECT_TRUE(peer->closed()) << "the last message was delivered";
        EXPECT_EQ(closes, 1);
    }
}

TEST_F(HostPeerTest, ProbeAnswerIsDataOnlyAndSaysDirect) {
    sim::InProcessEngine::OffererOptions options;
    options.video = false;
    auto offerer = engine->makeOfferer(options);
    offerer->createDataChannel("quendrift-probe");
    auto peer = relayPeer(offerer->createOffer(), workspace(), true, std::nullopt);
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
    run(20);
    EXPECT_TRUE(peer->closed()) << "the probe's 20 s deadline";
    EXPECT_FALSE(sinkCalled);
}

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
    EXPECT_TRUE(connection().configuration().disableTcpCandidates);
    EXPECT_FALSE(connection().configuration().disableLinkLocalNetworks);
    EXPECT_TRUE(peer->answerPostedAt());
    // A refusal has no way to a guest without a channel: the peer just closes.
    peer->finish(Json{{"type", "error"}, {"code", "transport"}});
    EXPECT_TRUE(peer->closed());
}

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

TEST_F(HostPeerTest, CloseRunsOnceAndReleasesTheEngineOffTheMainQueue) {
    auto offerer = engine->makeOfferer();
    auto peer = relayPeer(offerer->createOffer());
    bool opened = false;
    peer->prepare(640, 480, false, [&] { opened = true; });
    run(1);
    auto& made = connection();
    peer->close(false);
    peer->close(true);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(peer->closed());
    EXPECT_FALSE(made.closed()) << "the main queue does not close the engine's connection itself";
    ASSERT_FALSE(teardown->jobs.empty());
    teardown->runOnItsThread();
    EXPECT_TRUE(made.closed());
    offerer->setAnswer(made.localDescription()->sdp);
    offerer->connect();
    run(2);
    EXPECT_FALSE(opened) << "a closed peer never opens";
    EXPECT_EQ(peer->directRouteAvailability(), RTCHostPeer::DirectRouteAvailability::unavailable);
}

TEST_F(HostPeerTest, SetupDeadlineClosesAPeerThatNeverOpens) {
    auto offerer = engine->makeOfferer();
    auto peer = relayPeer(offerer->createOffer());
    peer->prepare(640, 480, false, [] {});
    run(49.9);
    EXPECT_FALSE(peer->closed());
    run(0.2);
    EXPECT_TRUE(peer->closed());
}

TEST_F(HostPeerTest, WindowPositionsPutH264FirstAndHoldOnlyWhenTheAnswerLeadsWithIt) {
    auto offerer = engine->makeOfferer();  // 96 VP8, 97 H264, 98 H264
    auto offer = workspace();
    offer.supportsH264WindowPosition = true;
    auto peer = relayPeer(offerer->createOffer(), offer);
    peer->prepare(640, 480, true, [] {});
    run(1);
    auto remote = connection().remoteDescription();
    ASSERT_TRUE(remote);
    EXPECT_NE(remote->find("m=video 9 UDP/TLS/RTP/SAVPF 97 98 96"), std::string::npos) << *remote;
    EXPECT_TRUE(peer->providesWindowPosition());

    auto plain = relayPeer(engine->makeOfferer()->createOffer(), offer);
    plain->prepare(640, 480, false, [] {});
    run(1);
    EXPECT_FALSE(plain->providesWindowPosition()) << "the share did not ask for them";
}

TEST_F(HostPeerTest, AdaptVideoSizeScalesByTheDownscaleAtTheOfferedRate) {
    struct Case {
        int downscale, width, height;
        std::array<int, 3> expected;
    };
    const Case cases[] = {{3, 1000, 600, {332, 200, 30}}, {2, 20, 20, {16, 16, 30}}, {1, 1279, 721, {1278, 720, 30}}};
    auto peer = relayPeer(engine->makeOfferer()->createOffer());
    peer->prepare(640, 480, false, [] {});
    ASSERT_TRUE(factory->source);
    auto& formats = factory->source->formats;
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0], (std::array<int, 3>{640, 480, 30}));
    peer->adaptVideoSize(640, 480);
    EXPECT_EQ(formats.size(), 1u) << "the same size changes nothing";
    for (const auto& c : cases) {
        peer->setCurrentVideoDownscale(c.downscale);
        peer->adaptVideoSize(c.width, c.height);
        EXPECT_EQ(formats.back(), c.expected);
    }
}

TEST_F(HostPeerTest, QueriesFollowTheRouteAndTheAnswersAge) {
    auto offerer = engine->makeOfferer();
    offerer->createDataChannel("quendrift-control");
    auto older = relayPeer(offerer->createOffer(), workspace(), false, 1000.0);
    older->prepare(640, 480, false, [] {});
    run(1);
    ASSERT_TRUE(older->answerPostedAt());
    auto newer = relayPeer(engine->makeOfferer()->createOffer(), workspace(), false, 1001.0);
    auto same = relayPeer(engine->makeOfferer()->createOffer(), workspace(), false, 1000.0);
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
    made.scriptIceState(IceConnectionState::connected);
    made.scriptSelectedPair(hostCandidate, viewerHost);
    catchUp();
    EXPECT_EQ(older->directRouteAvailability(), RTCHostPeer::DirectRouteAvailability::verified);
    EXPECT_FALSE(older->canYieldPendingPrimary(*newer)) << "its route carries traffic";
    made.scriptIceState(IceConnectionState::failed);
    catchUp();
    EXPECT_TRUE(older->closed()) << "a broken route ends the peer";
    EXPECT_EQ(older->directRouteAvailability(), RTCHostPeer::DirectRouteAvailability::unavailable);
}

}  // namespace
}  // namespace quendrift
