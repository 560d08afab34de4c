#include "support/SignalRig.hpp"

#include "platform/ffmpeg/FfmpegVideoEncoder.hpp"
#include "platform/sim/InProcessEngine.hpp"
#include "platform/sim/TestPicture.hpp"
#include "platform/webrtc/H264FrameEncoderFactory.hpp"
#include "platform/sim/ScriptedInterfaces.hpp"
#include "support/LogRecorder.hpp"
#include "support/ThreadGate.hpp"
#include "webrtc/RTCAppAudioWire.hpp"
#include "transport/Mailbox.hpp"
#include "transport/SignalHTTP.hpp"
#include "webrtc/EngineHostPeer.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>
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

// An H.264 encoder that hands a small image back at once, on the thread that asked: what leaves the
// engine is then settled whenever the engine's threads are.
class InstantEncoders final : public FrameEncoderFactory {
public:
    std::vector<CodecInfo> supportedCodecs() const override { return {H264FrameEncoderFactory::h264()}; }
    std::unique_ptr<FrameEncoder> createEncoder(const CodecInfo&) override { return std::make_unique<Encoder>(); }

private:
    struct Encoder final : FrameEncoder {
        void setCallback(Callback c) override { callback = std::move(c); }
        int startEncode(const FrameEncoderSettings&, int) override { return 0; }
        int release() override { return 0; }
        int encode(const VideoFrame& frame, bool key) override {
            EncodedImage image;
            image.data = Bytes{0, 0, 0, 1, 0x65, 0x88};
            image.rtpTimestamp = frame.rtpTimestamp;
            image.keyFrame = key;
            image.width = frame.pixels ? frame.pixels->width() : 0;
            image.height = frame.pixels ? frame.pixels->height() : 0;
            if (callback) callback(image);
            return 0;
        }
        int setRates(std::int64_t, double) override { return 0; }
        std::string implementationName() const override { return "instant"; }
        Callback callback;
    };
};

RTCWorkspaceOffer workspace() { return *RTCWorkspaceOffer::parse(Json::object(), true); }

struct HostPeerTest : ::testing::Test {
    SignalRig rig;
    std::shared_ptr<sim::InProcessEngine> engine = sim::InProcessEngine::make(rig.queue);
    std::shared_ptr<FormatRecorder> factory = std::make_shared<FormatRecorder>(engine->makeFactory({}));
    std::shared_ptr<SignalHTTP> http = std::make_shared<SignalHTTP>(rig.profile(), rig.memory);
    std::shared_ptr<HeldTeardown> teardown = std::make_shared<HeldTeardown>();
    std::shared_ptr<sim::ScriptedInterfaces> interfaces = [] {
        auto made = std::make_shared<sim::ScriptedInterfaces>();
        made->set({sim::ScriptedInterfaces::entry("eth0", platform::InterfaceKind::lan, "192.168.1.20", "255.255.255.0"),
                   sim::ScriptedInterfaces::entry("tun0", platform::InterfaceKind::tunnel, "10.8.0.2", "255.255.255.0")});
        return made;
    }();
    std::string digest = Mailbox::tokenDigest("the-viewer's-device-token");
    double start = rig.queue.now();
    int closes = 0;

    ~HostPeerTest() override {
        teardown->runOnItsThread();
        engine->settle();
    }

    EngineHostPeer::Dependencies dependencies() { return {&rig.queue, factory, teardown, interfaces}; }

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

const std::string secondHost = "candidate:5 1 udp 2122260222 192.168.1.20 50002 typ host generation 0";
const std::string tunnelHost = "candidate:6 1 udp 2122260221 10.8.0.2 50003 typ host generation 0";

// A relay peer with its viewer: the viewer's channels, the answer applied, the host's connection.
struct Session {
    std::shared_ptr<sim::InProcessEngine::Offerer> viewer;
    std::shared_ptr<EngineHostPeer> peer;
    sim::InProcessPeerConnection* connection = nullptr;
    int opened = 0;
    int invalidated = 0;
    std::vector<Json> messages;
    RTCHostPeer::VideoSink sink;
};

struct OpenPeerTest : HostPeerTest {
    std::unique_ptr<Session> negotiated(RTCWorkspaceOffer offer = workspace(), bool appAudio = false,
                                        sim::InProcessEngine::OffererOptions options = {}) {
        auto session = std::make_unique<Session>();
        session->viewer = engine->makeOfferer(options);
        session->viewer->createDataChannel("quendrift-control");
        if (appAudio) {
            DataChannelInit init;
            init.ordered = false;
            init.maxPacketLifeTime = RTCAppAudioWire::lifeTimeMilliseconds;
            session->viewer->createDataChannel(RTCAppAudioWire::label, init);
        }
        session->peer = relayPeer(session->viewer->createOffer(), offer);
        auto* raw = session.get();
        session->peer->onControlMessage = [raw](RTCHostPeer&, const Json& message) { raw->messages.push_back(message); };
        session->peer->onRouteInvalidated = [raw](RTCHostPeer&) { ++raw->invalidated; };
        session->sink = session->peer->prepare(320, 180, false, [raw] { ++raw->opened; });
        run(1);
        session->connection = &connection();
        session->viewer->setAnswer(session->connection->localDescription()->sdp);
        EXPECT_TRUE(reply()) << "the answer left";
        return session;
    }
    void say(Session& session, const std::string& text, std::size_t channel = 0) {
        session.viewer->channels().at(channel)->send({Bytes(text.begin(), text.end()), false});
        catchUp();
    }
};

TEST_F(OpenPeerTest, OpensOnlyOnceTheChannelAndAVerifiedLanPairWithLiveIceAllHold) {
    auto session = negotiated();
    session->connection->openChannels(session->viewer->channels());
    catchUp();
    EXPECT_EQ(session->opened, 0) << "channel open, no pair";
    session->connection->scriptSelectedPair(hostCandidate, viewerHost);
    catchUp();
    EXPECT_EQ(session->opened, 0) << "a pair, ICE not connected";
    EXPECT_FALSE(session->peer->enqueueControl(Json{{"type", "ready"}}));
    testing::LogRecorder log;
    session->connection->scriptIceState(IceConnectionState::connected);
    catchUp();
    EXPECT_EQ(session->opened, 1);
    EXPECT_TRUE(session->peer->hasVerifiedDirectRoute());
    run(3);
    EXPECT_EQ(session->opened, 1) << "once";
    std::size_t verifiedLines = 0;
    for (const auto& line : log.lines())
        verifiedLines += line.message.rfind("WebRTC verified ICE slot=1 local=host remote=host protocol=udp attempt=", 0) == 0;
    EXPECT_EQ(verifiedLines, 1u);
    EXPECT_EQ(session->invalidated, 0);

    EXPECT_TRUE(session->peer->enqueueControl(Json{{"type", "ready"}}));
    say(*session, R"({"type":"ping"})");
    ASSERT_EQ(session->messages.size(), 1u);
    EXPECT_EQ(session->messages[0]["type"], "ping");
    say(*session, "[1,2]");
    say(*session, std::string(16385, ' '));
    EXPECT_EQ(session->messages.size(), 1u) << "no object, over the limit: dropped";

    // The opened peer's deadline: 12 s unless the viewer is still to confirm its workspace.
    run(11.9 - 3);
    EXPECT_FALSE(session->peer->closed());
    run(0.2);
    EXPECT_TRUE(session->peer->closed());
}

TEST_F(OpenPeerTest, PairsThatAreNotDirectOnThisComputersLanEndThePeer) {
    struct Case {
        const char* name;
        std::string local;
        std::string remote;
    };
    const Case cases[] = {
        {"local relay candidate", relayCandidate, viewerHost},
        {"local candidate on a tunnel", tunnelHost, viewerHost},
        {"remote relay candidate", hostCandidate, "candidate:9 1 udp 41885439 203.0.113.7 3478 typ relay raddr 0.0.0.0 rport 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = negotiated();
        session->connection->scriptIceState(IceConnectionState::connected);
        session->connection->scriptSelectedPair(c.local, c.remote);
        catchUp();
        EXPECT_EQ(session->opened, 0);
        EXPECT_EQ(session->invalidated, 1);
        EXPECT_EQ(reply(), (Json{{"type", "error"}, {"code", "transport"}, {"message", "직접 연결 경로를 확인할 수 없습니다."}}));
        run(0.5);
        EXPECT_TRUE(session->peer->closed());
    }
}

TEST_F(OpenPeerTest, VerifiedPairSwitchKeepsTheSessionButABrokenRouteStopsTraffic) {
    auto session = negotiated(workspace(), true);
    session->viewer->connect(hostCandidate, viewerHost);
    catchUp();
    ASSERT_EQ(session->opened, 1);
    session->connection->scriptSelectedPair(secondHost, viewerHost);
    catchUp();
    EXPECT_EQ(session->invalidated, 0) << "direct to direct keeps the session";
    EXPECT_FALSE(session->peer->closed());
    say(*session, R"({"type":"ping"})");
    EXPECT_EQ(session->messages.size(), 1u);

    // The interface of the held candidate goes away: the next check closes the peer without a word.
    interfaces->set({});
    run(1.1);
    EXPECT_TRUE(session->peer->closed());
    say(*session, R"({"type":"ping"})");
    EXPECT_EQ(session->messages.size(), 1u);
    EXPECT_FALSE(reply());
}

TEST_F(OpenPeerTest, IceLossClosesAtOnce) {
    auto session = negotiated();
    session->viewer->connect(hostCandidate, viewerHost);
    catchUp();
    ASSERT_EQ(session->opened, 1);
    session->connection->scriptIceState(IceConnectionState::disconnected);
    catchUp();
    EXPECT_TRUE(session->peer->closed());
    EXPECT_EQ(closes, 1);
}

TEST_F(OpenPeerTest, AdditionalPanelBindsToItsPrimaryAndNeedsBothRoutes) {
    auto primary = negotiated();
    primary->viewer->connect(hostCandidate, viewerHost);
    catchUp();
    auto second = workspace();
    second.panel = WorkspacePanel::second;
    auto panel = negotiated(second);
    panel->viewer->connect(hostCandidate, viewerHost);
    catchUp();
    EXPECT_EQ(panel->opened, 1);
    say(*panel, R"({"type":"ping"})");
    EXPECT_TRUE(panel->messages.empty()) << "unbound: no primary proof";

    auto other = relayPeer(engine->makeOfferer()->createOffer());
    EXPECT_FALSE(primary->peer->bindWorkspacePrimary(*panel->peer)) << "a primary binds to nothing";
    EXPECT_TRUE(panel->peer->bindWorkspacePrimary(*primary->peer));
    EXPECT_TRUE(panel->peer->bindWorkspacePrimary(*primary->peer));
    EXPECT_FALSE(panel->peer->bindWorkspacePrimary(*other)) << "the first binding stays";
    say(*panel, R"({"type":"ping"})");
    EXPECT_EQ(panel->messages.size(), 1u);

    primary->peer->close();
    say(*panel, R"({"type":"ping"})");
    EXPECT_EQ(panel->messages.size(), 1u) << "the primary's route is gone";
}

TEST_F(OpenPeerTest, AppAudioKeepsOneFrameInFlight) {
    auto offer = workspace();
    offer.supportsAppAudio = true;
    auto session = negotiated(offer, true);
    int writable = 0;
    session->peer->onAppAudioWritable = [&](RTCHostPeer&) { ++writable; };
    session->viewer->connect(hostCandidate, viewerHost);
    catchUp();
    ASSERT_TRUE(session->peer->appAudioChannelOpen());
    ASSERT_TRUE(session->peer->appAudioWritable());
    auto hostChannels = session->connection->channels();
    std::shared_ptr<sim::InProcessDataChannel> audio;
    for (auto& c : hostChannels)
        if (c->label() == RTCAppAudioWire::label) audio = c;
    ASSERT_TRUE(audio);
    audio->holdOutgoing(true);
    Bytes pcm(RTCAppAudioWire::pcmByteCount, 7);
    const auto epoch = Uuid::random();
    EXPECT_TRUE(session->peer->sendAppAudio(pcm, epoch, 1));
    EXPECT_FALSE(session->peer->appAudioWritable());
    EXPECT_FALSE(session->peer->sendAppAudio(pcm, epoch, 2)) << "one frame in flight";
    catchUp();
    writable = 0;
    audio->holdOutgoing(false);
    catchUp();
    EXPECT_GE(writable, 1);
    EXPECT_TRUE(session->peer->sendAppAudio(pcm, epoch, 2));
    EXPECT_FALSE(session->peer->sendAppAudio(Bytes(10, 0), epoch, 3)) << "a wrong-sized packet";
    catchUp();
    auto received = session->viewer->channels().at(1)->received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_TRUE(received[0].binary);
    EXPECT_EQ(RTCAppAudioWire::decode(received[1].data)->sequence, 2u);
}

TEST_F(OpenPeerTest, SenderStatisticsEveryThirdTickMoveTheFloorAndFeedbackSetsTheLimits) {
    engine = sim::InProcessEngine::make(rig.queue, std::make_shared<H264FrameEncoderFactory>(
                                                       std::make_shared<platform::FfmpegVideoEncoderFactory>()));
    factory = std::make_shared<FormatRecorder>(engine->makeFactory({}));
    sim::InProcessEngine::OffererOptions h264Only;
    h264Only.videoCodecs = {{97, "H264/90000"}};
    auto session = negotiated(workspace(), false, h264Only);
    session->viewer->connect(hostCandidate, viewerHost);
    catchUp();
    ASSERT_EQ(session->opened, 1);
    session->peer->deadline(1000);
    const auto initial = session->connection->bitrateBounds();
    ASSERT_TRUE(initial);
    auto sender = session->connection->transceivers().front()->sender();
    ASSERT_EQ(sender->parameters().encodings.front().maxFramerate, 30.0);
    auto pixels = std::make_shared<platform::PixelBuffer>(320, 180);
    sim::TestPicture::render(*pixels, 5, 1);

    testing::LogRecorder log;
    std::int64_t time = 0;
    // The sender reports statistics only once a frame was encoded, and the encoder delivers on a
    // thread of its own: the counting starts after the first frame reached the viewer.
    auto firstFrame = std::make_shared<std::promise<void>>();
    auto arrived = firstFrame->get_future();
    session->viewer->onVideo([firstFrame, once = std::make_shared<std::once_flag>()](const EncodedImage&) {
        std::call_once(*once, [&] { firstFrame->set_value(); });
    });
    session->sink(pixels, time += 33'000'000, std::nullopt);
    ASSERT_EQ(arrived.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "no frame was encoded";
    for (int second = 0; second < 14; ++second) {
        for (int frame = 0; frame < 5; ++frame) session->sink(pixels, time += 33'000'000, std::nullopt);
        session->connection->scriptTraffic(100, 10);  // 10 % of a second's packets lost
        run(1);
    }
    const auto lowered = session->connection->bitrateBounds();
    ASSERT_TRUE(lowered && lowered->minimum && initial->minimum);
    EXPECT_LT(*lowered->minimum, *initial->minimum) << "three lossy samples lower the floor";
    EXPECT_TRUE(log.contains("WebRTC floor panel=1 now="));
    EXPECT_TRUE(log.contains("WebRTC sender panel=1 320x180"));
    EXPECT_GT(session->peer->framesGiven(), 0);

    // Two poor reports from the viewer: the limited profile at 8 frames a second, a quarter of the size.
    const auto poor = [](std::int64_t n) {
        return Json{{"sample", n}, {"bps", 300'000}, {"fps", 5}, {"loss", 400}};
    };
    session->peer->adaptVideo(poor(1), true);
    session->peer->adaptVideo(poor(2), true);
    EXPECT_EQ(sender->parameters().encodings.front().maxFramerate, 8.0);
    EXPECT_EQ(sender->parameters().encodings.front().maxBitrateBps, WebRTCQuality::bitrateLimit(WebRTCQuality::Profile::limited));
    EXPECT_EQ(factory->source->formats.back(), (std::array<int, 3>{80, 44, 8}));
    EXPECT_FALSE(session->peer->adaptVideo(poor(2), true)) << "an old sample";
    // A new capture size keeps the limited profile's rate.
    session->peer->adaptVideoSize(640, 360);
    EXPECT_EQ(factory->source->formats.back(), (std::array<int, 3>{160, 90 & ~1, 8}));
}

// Pictures reach the engine only while a direct route on this computer's LAN is verified, and the
// last message ends them: a picture still waiting for the encoder when the peer finishes never leaves,
// and the peer closes 0.25 s after its last message.
TEST_F(OpenPeerTest, VideoLeavesOnlyOverAVerifiedRouteAndNeverAfterTheLastMessage) {
    engine = sim::InProcessEngine::make(rig.queue, std::make_shared<InstantEncoders>());
    factory = std::make_shared<FormatRecorder>(engine->makeFactory({}));
    sim::InProcessEngine::OffererOptions h264Only;
    h264Only.videoCodecs = {{97, "H264/90000"}};
    auto session = negotiated(workspace(), false, h264Only);
    auto pixels = std::make_shared<platform::PixelBuffer>(320, 180);
    std::int64_t time = 0;
    auto give = [&] {
        session->sink(pixels, time += 33'000'000, std::nullopt);
        catchUp();
    };
    give();
    session->connection->openChannels(session->viewer->channels());
    catchUp();
    give();
    session->connection->scriptSelectedPair(hostCandidate, viewerHost);
    catchUp();
    give();
    EXPECT_EQ(factory->source->captured, 0) << "no picture before the route is verified";
    session->connection->scriptIceState(IceConnectionState::connected);
    catchUp();
    ASSERT_EQ(session->opened, 1);
    give();
    EXPECT_EQ(factory->source->captured, 1);
    EXPECT_EQ(session->viewer->videoReceived().size(), 1u);
    // A proof older than 3 s (the main queue kept busy past the route's checks) stops pictures until
    // the next check renews it.
    rig.queue.stall(3.5);
    session->sink(pixels, time += 33'000'000, std::nullopt);
    EXPECT_EQ(factory->source->captured, 1) << "a stale route carries no picture";
    catchUp();
    give();
    EXPECT_EQ(factory->source->captured, 2);
    EXPECT_EQ(session->viewer->videoReceived().size(), 2u);

    testing::ThreadGate gate;
    engine->onEncoderThread([&] { gate.wait(); });
    gate.waitEntered();
    session->sink(pixels, time += 33'000'000, std::nullopt);  // waits behind the gate
    session->peer->finish(Json{{"type", "error"}, {"code", "stopped"}});
    gate.open();
    catchUp();
    auto received = session->viewer->channels().at(0)->received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(parseJson(ByteView(received.back().data)), (Json{{"type", "error"}, {"code", "stopped"}}));
    EXPECT_EQ(session->viewer->videoReceived().size(), 2u) << "a picture left after the last message";
    auto sender = session->connection->transceivers().front()->sender();
    EXPECT_FALSE(sender->parameters().encodings.front().active);

    run(0.2);
    EXPECT_FALSE(session->peer->closed()) << "the last message has 0.25 s to leave";
    run(0.1);
    EXPECT_TRUE(session->peer->closed());
}

// A viewer that still has to confirm its workspace gets 18 s after the open before the peer gives up.
TEST_F(OpenPeerTest, AViewerStillToConfirmItsWorkspaceHas18Seconds) {
    auto offer = workspace();
    offer.supportsReadyRequest = true;
    auto session = negotiated(offer);
    session->viewer->connect(hostCandidate, viewerHost);
    catchUp();
    ASSERT_EQ(session->opened, 1);
    run(17.9);
    EXPECT_FALSE(session->peer->closed());
    run(0.2);
    EXPECT_TRUE(session->peer->closed());
}

// The control messages a peer takes: a JSON object up to 16,384 bytes from a phone, up to 1,024 from a
// browser guest or a direct probe.
TEST_F(OpenPeerTest, ControlMessagesAreTakenUpToEachKindsLimit) {
    enum class Kind { phone, probe, browser };
    const struct {
        const char* name;
        Kind kind;
        const char* label;
        std::size_t limit;
    } cases[] = {
        {"phone", Kind::phone, "quendrift-control", 16384},
        {"direct probe", Kind::probe, "quendrift-readiness", 1024},
        {"browser guest", Kind::browser, "quendrift-guest", 1024},
    };
    auto sized = [](std::size_t size) {
        const std::string head = R"({"type":"ping","pad":")", tail = R"("})";
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::InProcessEngine::OffererOptions options;
        options.video = c.kind == Kind::phone;
        auto viewer = engine->makeOfferer(options);
        viewer->createDataChannel(c.label);
        std::shared_ptr<EngineHostPeer> peer;
        if (c.kind == Kind::browser) {
            std::weak_ptr<sim::InProcessEngine::Offerer> answered = viewer;
            peer = EngineHostPeer::browser(dependencies(), viewer->createOffer(), {},
                                           [answered](std::string sdp) -> Task<void> {
                                               if (auto v = answered.lock()) v->setAnswer(std::move(sdp));
                                               co_return;
                                           });
            peer->prepare(640, 480, false, [] {});
        } else {
            peer = relayPeer(viewer->createOffer(), workspace(), c.kind == Kind::probe, std::nullopt);
            if (c.kind == Kind::probe)
                peer->prepareDirectProbe();
            else
                peer->prepare(640, 480, false, [] {});
        }
        std::vector<Json> messages;
        peer->onControlMessage = [&](RTCHostPeer&, const Json& message) { messages.push_back(message); };
        run(1);
        if (c.kind != Kind::browser) viewer->setAnswer(connection().localDescription()->sdp);
        viewer->connect(hostCandidate, viewerHost);
        catchUp();
        auto say = [&](const std::string& text) {
            viewer->channels().at(0)->send({Bytes(text.begin(), text.end()), false});
            catchUp();
        };
        say(sized(c.limit));
        EXPECT_EQ(messages.size(), 1u) << "a message of the limit";
        say(sized(c.limit + 1));
        EXPECT_EQ(messages.size(), 1u) << "one byte over the limit";
        peer->close();
    }
}

// The sender's statistics are read on every third route check, once a second: three in any 9 s.
TEST_F(OpenPeerTest, SenderStatisticsAreReadOnEveryThirdCheck) {
    auto session = negotiated();
    session->viewer->connect(hostCandidate, viewerHost);
    catchUp();
    ASSERT_EQ(session->opened, 1);
    session->peer->deadline(1000);
    for (int window = 0; window < 3; ++window) {
        const int before = session->connection->statisticsRequests();
        run(9);
        EXPECT_EQ(session->connection->statisticsRequests() - before, 3) << "window " << window;
    }
}

// A browser guest's route is UDP at both ends: a selected pair with a TCP candidate ends the guest.
TEST_F(OpenPeerTest, ABrowserGuestsRouteIsUdpOnly) {
    const std::string localTcp = "candidate:7 1 tcp 1518280447 192.168.1.20 9 typ host tcptype active generation 0";
    const std::string remoteTcp = "candidate:8 1 TCP 1518280447 192.168.1.30 54401 typ host tcptype passive generation 0";
    const struct {
        const char* name;
        std::string local, remote;
        bool opens;
    } cases[] = {
        {"udp at both ends", hostCandidate, viewerHost, true},
        {"tcp here", localTcp, viewerHost, false},
        {"tcp at the guest", hostCandidate, remoteTcp, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::InProcessEngine::OffererOptions options;
        options.video = true;
        auto viewer = engine->makeOfferer(options);
        viewer->createDataChannel("quendrift-guest");
        std::weak_ptr<sim::InProcessEngine::Offerer> answered = viewer;
        auto peer = EngineHostPeer::browser(dependencies(), viewer->createOffer(), {},
                                            [answered](std::string sdp) -> Task<void> {
                                                if (auto v = answered.lock()) v->setAnswer(std::move(sdp));
                                                co_return;
                                            });
        int opened = 0;
        peer->prepare(640, 480, false, [&] { ++opened; });
        run(1);
        viewer->connect(c.local, c.remote);
        catchUp();
        EXPECT_EQ(opened, c.opens ? 1 : 0);
        EXPECT_EQ(peer->closed(), !c.opens);
        peer->close();
    }
}

}  // namespace
}  // namespace quendrift
