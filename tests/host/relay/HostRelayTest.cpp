// The agent's own relay host, as its remote settings make it: a paired phone viewer's sealed offer
// becomes a share, a direct probe hears what the computer would do for its device now, and a change of
// the relay ends the WebRTC share. Everything on one virtual clock with the fake signaling server and
// the in-process engine.

#include "host/RelayRig.hpp"

#include "host/relay/RelayHost.hpp"
#include "host/relay/RelayRoad.hpp"
#include "support/HostHarness.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quendrift {
namespace {

using testing::RelayRig;

// Fixture with one Host on a virtual clock. The harness and the rig share h.queue, so running the
// rig moves the host's timers and the fake server together. The computer and the settings file
// must be ready before h.start, while the viewer is registered with the host already running.
struct HostRelay : ::testing::Test {
    void SetUp() override {
        // The agent's relay host reads the system clock: the viewer dates its requests by it too.
        rig.wallAtStart = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        h.computer.https = rig.https;
        h.computer.interfaces->set(
            {sim::ScriptedInterfaces::entry("eth0", platform::InterfaceKind::lan, "192.168.1.20", "255.255.255.0")});
        display = h.plugInDisplay("Main", 1, 640, 360);
        RemoteSettings settings;
        settings.relay = rig.profile();
        h.files().write(settings.encode(), h.files().file(RemoteSettings::fileName));
        Host::Configuration configuration(h.files());
        // Without a default, the relay host that the tests find can only come from the settings
        // file written above.
        configuration.defaultSignal = [] { return std::nullopt; };
        h.start(configuration);
        h.host->persist({viewer.device});
        rig.catchUp();
    }
    // The host stops first, so that nothing new begins. The 7 s then let delayed work run out
    // while the members still exist, and the engine settles last.
    void TearDown() override {
        h.host->stop();
        rig.run(7);
        h.computer.rtcEngine->settle();
    }

    // One poll interval with 0.05 s to spare, so a fetch falls due wherever in the interval the
    // caller stands.
    void nextPass() { rig.run(RelayHost::pollInterval + 0.05); }

    testing::HostHarness h;
    // Built from the queue and the engine of h, so h must stay declared above it: members are
    // built in this order and destroyed in reverse.
    RelayRig rig{h.queue, h.computer.rtcEngine};
    RelayRig::Viewer viewer = RelayRig::pairedViewer();
    platform::DisplayID display = 0;
};

// Walks one request through its whole life: fetched from the mailbox, pending while approval is
// open, answered after the decision, streaming, and ended when the relay is removed.
TEST_F(HostRelay, AnOfferThroughTheAgentsRelayBecomesAShareThatAChangeOfRelayEnds) {
    ASSERT_TRUE(h.host->relay().relayHost());
    nextPass();
    EXPECT_EQ(*h.host->published().relayStatus, "시그널링 연결됨");

    sim::InProcessEngine::OffererOptions options;
    options.videoCodecs = {{97, "H264/90000"}, {96, "VP8/90000"}};
    auto offerer = h.computer.rtcEngine->makeOfferer(options);
    offerer->createDataChannel("quendrift-control");
    auto offer = rig.offer(offerer->createOffer());
    const auto request = offer["request"].get<std::string>();
    rig.post(viewer.device, offer);
    nextPass();
    ASSERT_TRUE(h.host->published().approval->has_value());
    // The viewer hears "pending" before any decision. value_or turns a missing reply into a null
    // type, so the check fails without reading an empty optional.
    EXPECT_EQ(rig.reply(viewer.device, request).value_or(Json())["type"], "pending");

    h.host->sources().select(h.displaySource(display).id());
    h.host->decide({.allow = true});
    rig.run(1);
    auto answer = rig.reply(viewer.device, request);
    ASSERT_TRUE(answer);
    ASSERT_EQ((*answer)["type"], "answer");
    offerer->setAnswer((*answer)["sdp"].get<std::string>());
    offerer->connect();
    rig.run(1.5);
    ASSERT_TRUE(h.host->session());
    EXPECT_TRUE(h.host->session()->readiness().publishing());
    ASSERT_FALSE(RelayRig::controlReceived(*offerer).empty());
    EXPECT_EQ(RelayRig::controlReceived(*offerer).front()["type"], "ready");
    EXPECT_FALSE(offerer->videoReceived().empty()) << "encoded frames reached the viewer";

    // Off: the share ends with its reason on the control channel, and no relay host runs any more.
    h.host->relay().setRelay(std::nullopt);
    rig.catchUp();
    EXPECT_FALSE(h.host->session());
    // The offerer outlives the session, so its last message can still be read after the host has
    // dropped its side.
    auto last = RelayRig::controlReceived(*offerer).back();
    EXPECT_EQ(last["type"], "ended");
    EXPECT_EQ(last["code"], "ended");
    EXPECT_EQ(last["message"], "컴퓨터에서 WebRTC 설정을 변경했습니다.");
    EXPECT_FALSE(h.host->relay().relayHost());
    EXPECT_EQ(*h.host->published().relayStatus, "");
}

TEST_F(HostRelay, ADirectProbeHearsWhatTheComputerWouldDoForItsDeviceNow) {
    struct Case {
        const char* name;
        std::function<void(HostRelay&)> arrange;
        const char* screen;
    };
    const std::vector<Case> cases = {
        {"no consent", [](HostRelay&) {}, "approval"},
        {"the main display is shared automatically",
         [](HostRelay& t) {
             // A changed copy: viewer.device itself stays without the flag, so the loop can
             // register the plain device again.
             auto device = t.viewer.device;
             device.allowsAutomaticPrimary = true;
             t.h.host->persist({device});
         },
         "ready"},
        {"the screen is locked", [](HostRelay& t) { t.h.host->setScreenBlock(ScreenBlocker::lock, true); },
         "locked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both lines bring the host back to the same start. Without them the locked case, for
        // example, would inherit automatic sharing from the case before it.
        h.host->persist({viewer.device});
        h.host->setScreenBlock(ScreenBlocker::lock, false);
        c.arrange(*this);
        // The probe offers no video; the one data channel made below carries the question and its
        // reply.
        sim::InProcessEngine::OffererOptions dataOnly;
        dataOnly.video = false;
        auto probe = h.computer.rtcEngine->makeOfferer(dataOnly);
        probe->createDataChannel("quendrift-readiness");
        const auto request = Uuid::random().uuidString();
        rig.post(viewer.device, Json{{"type", "directProbe"},
                                     {"request", request},
                                     {"time", rig.wallNow()},
                                     {"sdp", probe->createOffer()},
                                     {"direct", true}});
        nextPass();
        rig.run(0.5);
        auto answer = rig.reply(viewer.device, request);
        ASSERT_TRUE(answer);
        ASSERT_EQ((*answer)["type"], "answer");
        probe->setAnswer((*answer)["sdp"].get<std::string>());
        probe->connect();
        rig.catchUp();
        const std::string nonce = Uuid::random().uuidString();
        std::string question = Json{{"type", "directProbe"}, {"nonce", nonce}}.dump();
        probe->channels().at(0)->send({Bytes(question.begin(), question.end()), false});
        rig.run(0.5);
        // Comparing the whole list also shows that one acknowledgement came and nothing else.
        EXPECT_EQ(RelayRig::controlReceived(*probe),
                  (std::vector<Json>{Json{{"type", "directProbeAck"}, {"nonce", nonce}, {"screen", c.screen}}}));
        rig.run(21);  // the probe's peer ends by its deadline; the next probe may come
    }
}

}  // namespace
}  // namespace quendrift
