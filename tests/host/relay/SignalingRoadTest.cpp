// The signaling road end to end on one virtual clock: a paired phone viewer (the in-process engine's
// offerer) writes its sealed offer into its mailbox on the fake signaling server, the relay host makes
// the peer and hands it to the coordinator, the user allows the share, and the viewer gets "ready" on
// its control channel and the encoded screen on its video track; a viewer that asked for sound hears the
// shared application as "pcm-v1" frames on its sound channel.

#include "host/RelayRig.hpp"

#include "host/relay/RelayHost.hpp"
#include "host/relay/RelayRoad.hpp"
#include "support/HostHarness.hpp"
#include "webrtc/RTCAppAudioWire.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using testing::RelayRig;

class SignalingRoad : public ::testing::Test {
protected:
    void SetUp() override {
        h.computer.https = rig.https;
        h.computer.interfaces->set(
            {sim::ScriptedInterfaces::entry("eth0", platform::InterfaceKind::lan, "192.168.1.20", "255.255.255.0")});
        display = h.plugInDisplay("Main", 1, 640, 360);
        h.start();
        h.host->persist({viewer.device});
        relay = rig.startRelayHost(h, [this](const std::string& text) { statuses.push_back(text); });
    }
    void TearDown() override {
        relay->close();
        h.host->stop();
        rig.run(1);
        h.computer.rtcEngine->settle();
    }

    // A phone viewer that prefers H.264, as the in-process engine sends no pictures in any other codec.
    std::shared_ptr<sim::InProcessEngine::Offerer> viewerEnd() {
        sim::InProcessEngine::OffererOptions options;
        options.videoCodecs = {{97, "H264/90000"}, {96, "VP8/90000"}};
        auto offerer = h.computer.rtcEngine->makeOfferer(options);
        offerer->createDataChannel("quendrift-control");
        return offerer;
    }
    void nextPass() { rig.run(RelayHost::pollInterval + 0.05); }

    testing::HostHarness h;
    RelayRig rig{h.queue, h.computer.rtcEngine};
    RelayRig::Viewer viewer = RelayRig::pairedViewer();
    platform::DisplayID display = 0;
    std::vector<std::string> statuses;
    std::shared_ptr<RelayHost> relay;
};

TEST_F(SignalingRoad, ASealedOfferBecomesAnApprovedShareWhoseVideoReachesTheViewer) {
    EXPECT_EQ(relay->status(), "시그널링 연결됨");
    auto offerer = viewerEnd();
    auto offer = rig.offer(offerer->createOffer());
    const auto request = offer["request"].get<std::string>();
    rig.post(viewer.device, offer);
    nextPass();

    // The request waits for the user; the viewer hears so through its reply mailbox.
    ASSERT_TRUE(h.host->published().approval->has_value());
    auto pending = rig.reply(viewer.device, request);
    ASSERT_TRUE(pending);
    EXPECT_EQ((*pending)["type"], "pending");

    // The same offer again within 100 s is ignored: no second request, no second reply.
    rig.post(viewer.device, offer);
    nextPass();
    EXPECT_FALSE(rig.reply(viewer.device, request));
    EXPECT_EQ(h.computer.rtcEngine->connections().size(), 0u) << "nothing negotiates before the user allows";

    h.host->sources().select(h.displaySource(display).id());
    h.host->decide({.allow = true});
    rig.run(1);  // the capture is prepared and the peer answers once gathering completed
    ASSERT_TRUE(h.host->session());
    auto answer = rig.reply(viewer.device, request);
    ASSERT_TRUE(answer);
    ASSERT_EQ((*answer)["type"], "answer");
    offerer->setAnswer((*answer)["sdp"].get<std::string>());
    offerer->connect();
    rig.run(0.5);

    auto received = RelayRig::controlReceived(*offerer);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front()["type"], "ready") << received.front().dump();
    EXPECT_TRUE(h.host->session()->readiness().publishing());
    rig.run(1);
    EXPECT_FALSE(offerer->videoReceived().empty()) << "encoded frames reached the viewer";
}

TEST_F(SignalingRoad, AViewerThatAskedForSoundHearsTheSharedApplicationAsPcmFrames) {
    constexpr std::int32_t player = 700;
    h.openWindow(40, player, 320, 240);
    h.host->sources().refresh();
    rig.catchUp();
    auto offerer = viewerEnd();
    platform::webrtc::DataChannelInit sound;
    sound.ordered = false;
    sound.maxPacketLifeTime = RTCAppAudioWire::lifeTimeMilliseconds;
    offerer->createDataChannel(RTCAppAudioWire::label, sound);
    auto offer = rig.offer(offerer->createOffer());
    offer["appAudio"] = RTCAppAudioWire::mode;
    const auto request = offer["request"].get<std::string>();
    rig.post(viewer.device, offer);
    nextPass();
    auto pending = rig.reply(viewer.device, request);
    ASSERT_TRUE(pending && (*pending)["type"] == "pending");

    h.host->sources().select(h.windowSource(40).id());
    ASSERT_EQ(h.host->soundApprovals().appAudioApprovalName(), "Editor");
    h.host->decide({.allow = true, .sound = Host::Decision::Sound::application});
    rig.run(1);
    auto answer = rig.reply(viewer.device, request);
    ASSERT_TRUE(answer && (*answer)["type"] == "answer");
    offerer->setAnswer((*answer)["sdp"].get<std::string>());
    offerer->connect();
    rig.run(0.5);
    auto received = RelayRig::controlReceived(*offerer);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front().value("appAudio", false), true) << received.front().dump();

    h.computer.audio->play(player, 1000);
    const auto epoch = Uuid::random();
    const auto listen = Json{{"type", "listenAppAudio"}, {"enabled", true}, {"epoch", epoch.uuidString()}}.dump();
    offerer->channels().at(0)->send({Bytes(listen.begin(), listen.end()), false});
    rig.run(0.3);
    const auto frames = offerer->channels().at(1)->received();
    ASSERT_GE(frames.size(), 10u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto frame = RTCAppAudioWire::decode(frames[i].data);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->epoch, epoch);
        EXPECT_EQ(frame->sequence, i + 1);
    }
}

TEST_F(SignalingRoad, RequestsOfRemovedDevicesStaleOrOversizeAreDroppedBeforeTheCoordinatorSeesThem) {
    auto offerer = viewerEnd();
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        bool removeDevice;
    };
    const Case cases[] = {
        {"dated 61 s ago", [&](Json& m) { m["time"] = rig.wallNow() - 61; }, false},
        {"an SDP past 65000 bytes", [](Json& m) { m["sdp"] = m["sdp"].get<std::string>() + std::string(65000, ' '); },
         false},
        {"from a device removed meanwhile", [](Json&) {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto offer = rig.offer(offerer->createOffer());
        c.change(offer);
        rig.post(viewer.device, offer);
        if (c.removeDevice) h.host->persist({});
        nextPass();
        EXPECT_FALSE(h.host->published().approval->has_value());
        EXPECT_FALSE(rig.reply(viewer.device, offer["request"].get<std::string>()));
    }
}

// The relay host the coordinator itself runs for the saved profile: a probe of each device hears how
// the coordinator would treat that device's request now.
TEST_F(SignalingRoad, AProbeHearsHowTheCoordinatorWouldTreatTheDevicesRequestNow) {
    relay->close();
    h.host->relay().setRelay(rig.profile());
    rig.catchUp();
    ASSERT_TRUE(h.host->relay().relayHost());
    auto other = RelayRig::pairedViewer("Tablet", "the tablet's token");
    h.host->persist({viewer.device, other.device});

    struct Probe {
        std::shared_ptr<sim::InProcessEngine::Offerer> viewer;
        std::string request = Uuid::random().uuidString();
    };
    auto probe = [&](const RegisteredDevice& device) {
        sim::InProcessEngine::OffererOptions options;
        options.video = false;
        Probe made{h.computer.rtcEngine->makeOfferer(options)};
        made.viewer->createDataChannel("quendrift-readiness");
        rig.post(device, Json{{"type", "directProbe"},
                              {"request", made.request},
                              {"time", rig.wallNow()},
                              {"sdp", made.viewer->createOffer()},
                              {"direct", true}});
        nextPass();
        rig.run(0.5);
        auto answer = rig.reply(device, made.request);
        EXPECT_TRUE(answer && (*answer)["type"] == "answer");
        if (!answer) return made;
        made.viewer->setAnswer((*answer)["sdp"].get<std::string>());
        made.viewer->connect();
        rig.catchUp();
        const std::string question = R"({"type":"directProbe","nonce":"0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5"})";
        made.viewer->channels().at(0)->send({Bytes(question.begin(), question.end()), false});
        rig.run(0.5);
        return made;
    };
    auto screen = [&](const Probe& made) -> std::string {
        auto received = RelayRig::controlReceived(*made.viewer);
        if (received.size() != 1) return "no single answer";
        EXPECT_EQ(received[0]["type"], "directProbeAck");
        EXPECT_EQ(received[0]["nonce"], "0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5");
        return received[0].value("screen", "");
    };

    EXPECT_EQ(screen(probe(viewer.device)), "approval") << "nothing lets the phone start without a prompt";

    // The phone's request now waits for the user: the tablet hears that the computer is busy.
    auto offerer = viewerEnd();
    rig.post(viewer.device, rig.offer(offerer->createOffer()));
    nextPass();
    ASSERT_TRUE(h.host->published().approval->has_value());
    EXPECT_EQ(screen(probe(other.device)), "busy");
}

}  // namespace
}  // namespace quendrift
