// A window's sound to a viewer through the real roads. LAN: over real TLS 1.3 on 127.0.0.1, the user
// allows the application's sound with the share, the viewer listens, and sound packets of the
// application's tone arrive one at a time until the viewer stops listening. WebRTC: the real host peer
// over the in-process engine carries "pcm-v1" frames on the viewer's sound channel, one frame in the
// channel's buffer at most. The sound comes from the simulated computer's tone.

#include "support/TlsAgent.hpp"

#include "host/RelayRig.hpp"
#include "host/ShareRig.hpp"
#include "capture/AppAudio.hpp"
#include "host/session/HostSession.hpp"
#include "platform/sim/InProcessEngine.hpp"
#include "platform/sim/ScriptedInterfaces.hpp"
#include "support/FakeSignalServer.hpp"
#include "transport/Mailbox.hpp"
#include "transport/SignalHTTP.hpp"
#include "webrtc/EngineHostPeer.hpp"
#include "webrtc/RTCAppAudioWire.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using testing::TestViewer;

constexpr std::int32_t player = 700;
constexpr std::uint32_t playerWindow = 40;

// Sign changes of the left channel over one packet: a 1 kHz tone has 40 in 20 ms.
int signChanges(const Bytes& packet) {
    int changes = 0;
    auto left = [&](std::size_t frame) {
        return std::int16_t(std::uint16_t(packet[4 * frame]) | std::uint16_t(packet[4 * frame + 1]) << 8);
    };
    for (std::size_t i = 1; i < packet.size() / 4; ++i) changes += (left(i) >= 0) != (left(i - 1) >= 0);
    return changes;
}

class SoundRoad : public ::testing::Test, protected testing::TlsAgent {
protected:
    void SetUp() override {
        h.plugInDisplay("Main", 1, 640, 360);
        h.computer.captureKit->setManualPictures(true);
        listen();
        h.openWindow(playerWindow, player, 320, 240);
        h.host->sources().refresh();
        h.queue.runUntilIdle();
    }

    // A viewer that takes sound, sharing the player's window with its sound as the user allows it; its
    // "ready" offers the sound when `offered`.
    TestViewer& shareWithSound(bool offered = true) {
        h.host->localNetwork().createTicket();
        auto code = (*h.host->published().ticket)->code;
        auto& pairing = connect();
        pairing.send({{"type", "pair"}, {"version", 1}, {"code", code}, {"name", "Tablet"}});
        EXPECT_EQ(pairing.nextMessage(), (Json{{"type", "pending"}}));
        h.host->decide({.allow = true});
        auto paired = pairing.nextMessage();
        EXPECT_TRUE(paired && paired->at("type") == "paired");

        auto& viewer = connect();
        viewer.send({{"type", "connect"}, {"version", 1}, {"id", paired->at("id")}, {"token", paired->at("token")},
                     {"appAudio", true}});
        EXPECT_EQ(viewer.nextMessage(), (Json{{"type", "pending"}}));
        h.host->sources().select(h.windowSource(playerWindow).id());
        EXPECT_EQ(h.host->soundApprovals().appAudioApprovalName(), "Editor");
        h.host->decide({.allow = true, .sound = Host::Decision::Sound::application});
        auto ready = viewer.nextMessage(30);
        EXPECT_TRUE(ready && ready->value("type", "") == "ready") << (ready ? ready->dump() : "no ready");
        EXPECT_EQ(ready && ready->value("appAudio", false), offered) << (ready ? ready->dump() : "no ready");
        return viewer;
    }

    // The next "appAudio" message within `steps` steps of 20 ms of virtual time.
    std::optional<Json> soundSwitch(TestViewer& viewer, int steps = 20) {
        for (int i = 0; i < steps; ++i) {
            h.queue.advance(0.02);
            while (auto packet = viewer.nextPacket(0.05))
                if (packet->type == 1 && packet->json().value("type", "") == "appAudio") return packet->json();
        }
        return std::nullopt;
    }

    // The sound packets that arrive while virtual time moves by `seconds`, in steps of 20 ms. A packet
    // that takes longer than a step to cross the connection is counted at a later step.
    std::vector<Bytes> soundFor(TestViewer& viewer, double seconds, double wait = 0.05) {
        std::vector<Bytes> sound;
        for (double t = 0; t < seconds; t += 0.02) {
            h.queue.advance(0.02);
            while (auto packet = viewer.nextPacket(wait)) {
                if (packet->type == 3) sound.push_back(packet->body);
            }
        }
        return sound;
    }
};

TEST_F(SoundRoad, AListeningViewerHearsTheApplicationsToneUntilItStops) {
    auto& viewer = shareWithSound();
    h.computer.audio->play(player, 1000);
    h.computer.audio->play(player + 1, 440);  // another application: never heard here
    EXPECT_TRUE(soundFor(viewer, 0.1).empty()) << "nothing before the viewer listens";

    viewer.send({{"type", "listenAppAudio"}, {"enabled", true}});
    auto sound = soundFor(viewer, 0.3);
    ASSERT_GE(sound.size(), 10u);
    for (const auto& packet : sound) {
        ASSERT_EQ(packet.size(), 3840u);
        EXPECT_NEAR(signChanges(packet), 40, 1);
    }

    viewer.send({{"type", "listenAppAudio"}, {"enabled", false}});
    auto session = h.host->session();
    ASSERT_TRUE(h.queue.runUntil([&] { return !session->sound().listening() && !session->sound().writing(); }));
    while (viewer.nextPacket(0.5)) {
    }  // what was under way before the viewer's message arrived
    EXPECT_TRUE(soundFor(viewer, 0.2).empty()) << "no sound once the viewer stopped listening";
}

TEST_F(SoundRoad, AClosedWindowSwitchesTheSoundOffAndTellsTheViewer) {
    auto& viewer = shareWithSound();
    h.computer.audio->play(player, 1000);
    viewer.send({{"type", "listenAppAudio"}, {"enabled", true}});
    ASSERT_FALSE(soundFor(viewer, 0.1).empty());

    // The window's owner is gone: the next packet taken finds the scope no longer current.
    h.computer.windowOwners->closeWindow(playerWindow);
    std::optional<Json> off;
    for (int i = 0; i < 20 && !off; ++i) {
        h.queue.advance(0.02);
        while (auto packet = viewer.nextPacket(0.05))
            if (packet->type == 1 && packet->json().value("type", "") == "appAudio") off = packet->json();
    }
    ASSERT_TRUE(off);
    EXPECT_EQ(*off, (Json{{"type", "appAudio"}, {"enabled", false}}));
    auto session = h.host->session();
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->sound().scope());
    EXPECT_FALSE(session->capture().current()->capturesAppAudio());
    EXPECT_EQ(h.computer.audio->openStreamCount(), 0u);
}

// Without a sound server no sound stream opens: "ready" offers no sound, and a viewer that asks to
// listen anyway is told the sound is off.
TEST_F(SoundRoad, WithoutASoundServerReadyOffersNoSoundAndAListenIsToldItIsOff) {
    h.computer.audio->failNextOpen();
    auto& viewer = shareWithSound(false);
    viewer.send({{"type", "listenAppAudio"}, {"enabled", true}});
    auto off = soundSwitch(viewer);
    ASSERT_TRUE(off) << "the listen went unanswered";
    EXPECT_EQ(*off, (Json{{"type", "appAudio"}, {"enabled", false}}));
    EXPECT_EQ(h.computer.audio->openStreamCount(), 0u);
}

// Sound the computer can no longer give (the server went away, the stream went where it cannot be
// followed) is switched off and the viewer told, not left silent; a later listen hears the same.
TEST_F(SoundRoad, SoundThatEndsIsSwitchedOffAndTheViewerTold) {
    auto& viewer = shareWithSound();
    h.computer.audio->play(player, 1000);
    viewer.send({{"type", "listenAppAudio"}, {"enabled", true}});
    ASSERT_FALSE(soundFor(viewer, 0.1).empty());

    h.computer.audio->end(platform::AudioCapture::Target::application(player), "moved to an unknown output");
    auto off = soundSwitch(viewer);
    ASSERT_TRUE(off) << "the viewer was not told";
    EXPECT_EQ(*off, (Json{{"type", "appAudio"}, {"enabled", false}}));
    auto session = h.host->session();
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->sound().scope());
    EXPECT_FALSE(session->capture().current()->capturesAppAudio());
    EXPECT_TRUE(session->readiness().publishing()) << "the share goes on without sound";

    viewer.send({{"type", "listenAppAudio"}, {"enabled", true}});
    EXPECT_EQ(soundSwitch(viewer), (Json{{"type", "appAudio"}, {"enabled", false}}));
}

// ---- WebRTC ------------------------------------------------------------------------------------------

namespace rtc = platform::webrtc;

const std::string hostCandidate = "candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host generation 0";
const std::string viewerCandidate = "candidate:1 1 udp 2122260223 192.168.1.30 54400 typ host generation 0";

// The coordinator with a phone viewer on the real host peer: the viewer's end is the in-process engine's
// offerer, the peer's answer goes through the fake signaling server's in-memory route, and the route is
// direct over this computer's LAN port.
class WebRTCSoundRoad : public ::testing::Test, protected testing::ShareRig {
protected:
    void SetUp() override {
        startWithDisplay();
        openWindow(playerWindow, player, 320, 240);
        host->sources().refresh();
        queue.runUntilIdle();
        rig.server.setIceServers(Json::array());
        interfaces->set({sim::ScriptedInterfaces::entry("eth0", platform::InterfaceKind::lan, "192.168.1.20",
                                                        "255.255.255.0")});
    }
    void TearDown() override {
        if (peer) peer->close();
        catchUp();
        engine->settle();
    }

    // A viewer that asked for sound, with or without opening its sound channel, sharing the player's
    // window with the application's sound approved; runs until the viewer has its "ready".
    void share(bool soundChannel = true) {
        viewer = engine->makeOfferer();
        viewer->createDataChannel("quendrift-control");
        if (soundChannel) {
            rtc::DataChannelInit init;
            init.ordered = false;
            init.maxPacketLifeTime = RTCAppAudioWire::lifeTimeMilliseconds;
            viewer->createDataChannel(RTCAppAudioWire::label, init);
        }
        auto offer = RTCWorkspaceOffer::parse(Json{{"appAudio", RTCAppAudioWire::mode}}, true);
        ASSERT_TRUE(offer && offer->supportsAppAudio);
        auto http = std::make_shared<SignalHTTP>(rig.profile(), rig.https);
        peer = EngineHostPeer::relay({&queue, engine->makeFactory({}), nullptr, interfaces}, http,
                                     rig.profile(),
                                     Mailbox::tokenDigest("the-viewer's-device-token"), "request-1",
                                     viewer->createOffer(), true, *offer, std::nullopt, false, Uuid::random());
        std::weak_ptr<EngineHostPeer> weakPeer = peer;
        std::weak_ptr<Host> weakHost = host;
        peer->onControlMessage = [weakPeer, weakHost](RTCHostPeer&, const Json& message) {
            auto self = weakPeer.lock();
            auto agent = weakHost.lock();
            if (self && agent) agent->handle(self, message);
        };
        session = ShareRig::session(peer, windowSource(playerWindow));
        session->sound().allow(AppAudioScope::application(playerWindow, player, "Editor"));
        host->prepareCapture(session);
        run(1);  // the answer leaves once gathering completed
        auto connections = engine->connections();
        ASSERT_FALSE(connections.empty());
        auto answer = connections.back()->localDescription();
        ASSERT_TRUE(answer);
        viewer->setAnswer(answer->sdp);
        viewer->connect(hostCandidate, viewerCandidate);
        run(0.1);
        ASSERT_TRUE(session->readiness().publishing()) << "the peer opened and the capture started";
        auto ready = controlReceived();
        ASSERT_FALSE(ready.empty());
        EXPECT_EQ(ready.front()["type"], "ready");
        EXPECT_EQ(ready.front().value("appAudio", false), true) << ready.front().dump();
        for (const auto& channel : connections.back()->channels())
            if (channel->label() == RTCAppAudioWire::label) hostSoundChannel = channel;
    }

    void say(const Json& message) {
        auto text = message.dump();
        viewer->channels().at(0)->send({Bytes(text.begin(), text.end()), false});
        catchUp();
    }
    void listen(const Uuid& epoch) { say({{"type", "listenAppAudio"}, {"enabled", true}, {"epoch", epoch.uuidString()}}); }

    std::vector<Json> controlReceived() const { return testing::RelayRig::controlReceived(*viewer); }
    // Every sound frame the viewer received so far, as it reads them.
    std::vector<RTCAppAudioWire::Frame> frames() const {
        std::vector<RTCAppAudioWire::Frame> out;
        for (const auto& buffer : viewer->channels().at(1)->received()) {
            EXPECT_TRUE(buffer.binary);
            auto frame = RTCAppAudioWire::decode(buffer.data);
            EXPECT_TRUE(frame) << "a frame of " << buffer.data.size() << " bytes";
            if (frame) out.push_back(std::move(*frame));
        }
        return out;
    }

    // Virtual time in steps of one sound packet, the engine's thread and the queue caught up after each.
    void run(double seconds) { rig.run(seconds, 0.02); }
    void catchUp() { rig.catchUp(); }

    std::shared_ptr<sim::InProcessEngine> engine = sim::InProcessEngine::make(queue);
    testing::RelayRig rig{queue, engine};
    std::shared_ptr<sim::ScriptedInterfaces> interfaces = std::make_shared<sim::ScriptedInterfaces>();
    std::shared_ptr<sim::InProcessEngine::Offerer> viewer;
    std::shared_ptr<EngineHostPeer> peer;
    std::shared_ptr<Host::Session> session;
    std::shared_ptr<sim::InProcessDataChannel> hostSoundChannel;

    void expectSoundOffWithoutAWord(const std::function<void()>& cut);
};

// Sign changes of the left channel of a frame's PCM.
int signChanges(const RTCAppAudioWire::Frame& frame) { return signChanges(frame.pcm); }

TEST_F(WebRTCSoundRoad, AListeningViewerGetsTheToneFrameByFrameAndAFullChannelHoldsOneFrame) {
    ASSERT_NO_FATAL_FAILURE(share());
    ASSERT_TRUE(hostSoundChannel);
    computer.audio->play(player, 1000);
    run(0.1);
    EXPECT_TRUE(frames().empty()) << "nothing before the viewer listens";

    const auto first = Uuid::random();
    listen(first);
    ASSERT_TRUE(session->sound().listening());
    run(0.3);
    auto heard = frames();
    ASSERT_GE(heard.size(), 10u);
    for (std::size_t i = 0; i < heard.size(); ++i) {
        EXPECT_EQ(heard[i].epoch, first);
        EXPECT_EQ(heard[i].sequence, i + 1) << "numbered from 1 without gaps";
        EXPECT_NEAR(signChanges(heard[i]), 40, 1) << "the 1 kHz tone";
    }

    // A viewer that does not take its frames: one frame waits in the channel, the rest is left to the
    // capture's short queue, which drops its oldest packets.
    hostSoundChannel->holdOutgoing(true);
    run(0.3);
    EXPECT_EQ(hostSoundChannel->bufferedAmount(), RTCAppAudioWire::frameByteCount);
    const auto beforeRelease = frames().size();
    EXPECT_LE(beforeRelease, heard.size() + 1);

    // The channel drains: its writable report takes the sound up again where the numbering left it,
    // and what waited in the capture's queue follows at once instead of trailing the tone by its length.
    hostSoundChannel->holdOutgoing(false);
    catchUp();
    EXPECT_EQ(frames().size(), beforeRelease + 1 + AppAudioSubscriptionBuffer::maximumQueuedPackets);
    run(0.2);
    heard = frames();
    ASSERT_GE(heard.size(), beforeRelease + 8);
    for (std::size_t i = 0; i < heard.size(); ++i) EXPECT_EQ(heard[i].sequence, i + 1);
    EXPECT_EQ(hostSoundChannel->bufferedAmount(), 0u);

    // Listening again under a new epoch: the numbering goes on.
    const auto second = Uuid::random();
    const auto beforeSecond = frames().size();
    listen(second);
    run(0.2);
    heard = frames();
    ASSERT_GT(heard.size(), beforeSecond + 5);
    EXPECT_EQ(heard.back().epoch, second);
    for (std::size_t i = 0; i < heard.size(); ++i) EXPECT_EQ(heard[i].sequence, i + 1);

    say({{"type", "listenAppAudio"}, {"enabled", false}});
    EXPECT_FALSE(session->sound().listening());
    run(0.04);  // a frame under way when the viewer's message arrived
    const auto stopped = frames().size();
    run(0.3);
    EXPECT_EQ(frames().size(), stopped) << "no sound once the viewer stopped listening";
}

TEST_F(WebRTCSoundRoad, ListeningNeedsTheViewersSoundChannel) {
    ASSERT_NO_FATAL_FAILURE(share(false));
    computer.audio->play(player, 1000);
    listen(Uuid::random());
    EXPECT_FALSE(session->sound().listening()) << "no sound channel to carry it";
}

// A listening viewer's sound channel goes: the session's sound is switched off without a word (the
// viewer's channel is gone or its route broke), the channel stays closed, and the share goes on.
void WebRTCSoundRoad::expectSoundOffWithoutAWord(const std::function<void()>& cut) {
    ASSERT_NO_FATAL_FAILURE(share());
    computer.audio->play(player, 1000);
    listen(Uuid::random());
    run(0.1);
    ASSERT_FALSE(frames().empty());
    const auto messages = controlReceived().size();

    cut();
    run(0.1);
    EXPECT_FALSE(session->sound().scope());
    EXPECT_FALSE(session->sound().listening());
    EXPECT_FALSE(session->capture().current()->capturesAppAudio());
    EXPECT_EQ(viewer->channels().at(1)->readyState(), rtc::DataChannelState::closed);
    EXPECT_EQ(controlReceived().size(), messages) << "nothing said to the viewer";
    EXPECT_FALSE(peer->closed());
    EXPECT_TRUE(session->readiness().publishing());
    const auto heard = frames().size();
    run(0.1);
    EXPECT_EQ(frames().size(), heard);
}

TEST_F(WebRTCSoundRoad, AClosedSoundChannelSwitchesTheSoundOffWithoutAWord) {
    expectSoundOffWithoutAWord([&] { viewer->channels().at(1)->close(); });
}

TEST_F(WebRTCSoundRoad, ABrokenRouteWithdrawsTheSoundAndClosesItsChannel) {
    expectSoundOffWithoutAWord([&] { host->routeInvalidated(*peer); });
}

}  // namespace
}  // namespace quendrift
