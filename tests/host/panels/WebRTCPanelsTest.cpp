// Two panels of one phone viewer over the signaling road, on one virtual clock: the in-process engine's
// offerers write sealed offers, the relay host makes the host peers, the user allows each panel, and
// the viewer talks to both over their control channels. The second panel rides on the first one's
// route; one panel is heard at a time; a missed "ready" comes again at most every 0.75 s; and the first
// heartbeat of the workspace brings key frames at 0, 0.6, 1.5 and 3 s.

#include "host/RelayRig.hpp"

#include "host/relay/RelayHost.hpp"
#include "support/HostHarness.hpp"
#include "webrtc/EngineHostPeer.hpp"
#include "webrtc/RTCAppAudioWire.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using testing::RelayRig;

class WebRTCPanels : public ::testing::Test {
protected:
    struct Viewer {
        std::shared_ptr<sim::InProcessEngine::Offerer> end;
        std::string request;

        std::vector<Json> received() const { return RelayRig::controlReceived(*end); }
        std::vector<Json> received(const std::string& type) const {
            std::vector<Json> out;
            for (const auto& message : received())
                if (message.value("type", "") == type) out.push_back(message);
            return out;
        }
    };

    void SetUp() override {
        h.computer.https = rig.https;
        h.computer.interfaces->set(
            {sim::ScriptedInterfaces::entry("eth0", platform::InterfaceKind::lan, "192.168.1.20", "255.255.255.0")});
        h.computer.captureKit->setManualPictures(true);
        main = h.plugInDisplay("Main", 1, 640, 360);
        side = h.plugInDisplay("Side", 2, 640, 360);
        h.start();
        h.host->persist({paired.device});
        relay = rig.startRelayHost(h, [](const std::string&) {});
    }
    void TearDown() override {
        relay->close();
        h.host->stop();
        rig.run(1);
        h.computer.rtcEngine->settle();
    }

    // A viewer's offer for `display` (1 or 2) with the workspace keys a phone sends; the user allows it
    // with `source` picked, and the viewer connects.
    Viewer share(int display, platform::DisplayID source) {
        sim::InProcessEngine::OffererOptions options;
        options.videoCodecs = {{97, "H264/90000"}};
        Viewer viewer{h.computer.rtcEngine->makeOfferer(options), {}};
        viewer.end->createDataChannel("quendrift-control");
        platform::webrtc::DataChannelInit sound;
        sound.ordered = false;
        sound.maxPacketLifeTime = RTCAppAudioWire::lifeTimeMilliseconds;
        viewer.end->createDataChannel(RTCAppAudioWire::label, sound);
        auto offer = rig.offer(viewer.end->createOffer());
        offer.update(Json{{"workspaceReadyRequest", true}, {"appAudio", "pcm-v1"}, {"appAudioPanels", true},
                          {"independentPanelAudio", true}});
        if (display == 1)
            offer["workspacePanels"] = 4;
        else
            offer.update(Json{{"display", display}, {"workspace", *h.host->session()->workspace().identifier()}});
        viewer.request = offer["request"].get<std::string>();
        rig.post(paired.device, offer);
        rig.run(RelayHost::pollInterval + 0.05);
        EXPECT_EQ(rig.reply(paired.device, viewer.request).value_or(Json())["type"], "pending");

        h.host->sources().select(h.displaySource(source).id());
        h.host->decide({.allow = true});
        rig.run(1);
        auto answer = rig.reply(paired.device, viewer.request);
        EXPECT_TRUE(answer && (*answer)["type"] == "answer");
        if (!answer) return viewer;
        viewer.end->setAnswer((*answer)["sdp"].get<std::string>());
        viewer.end->connect();
        rig.run(0.5);
        auto readies = viewer.received("ready");
        EXPECT_EQ(readies.size(), 1u);
        return viewer;
    }

    void say(const Viewer& viewer, const Json& message) {
        auto text = message.dump();
        viewer.end->channels().at(0)->send({Bytes(text.begin(), text.end()), false});
        rig.catchUp();
    }

    testing::HostHarness h;
    RelayRig rig{h.queue, h.computer.rtcEngine};
    RelayRig::Viewer paired = RelayRig::pairedViewer();
    platform::DisplayID main = 0, side = 0;
    std::shared_ptr<RelayHost> relay;
};

TEST_F(WebRTCPanels, ASecondPanelRidesOnTheFirstAndOnePanelIsHeardAtATime) {
    auto first = share(1, main);
    ASSERT_TRUE(h.host->session());
    auto second = share(2, side);
    ASSERT_TRUE(h.host->additionalSessions().contains(WorkspacePanel::second));
    auto panel = h.host->additionalSessions().at(WorkspacePanel::second);
    EXPECT_TRUE(panel->readiness().publishing());
    EXPECT_EQ(second.received("ready").front()["workspace"], *h.host->session()->workspace().identifier());

    // The panel's peer takes control messages only because it is bound to the first panel's route.
    say(second, {{"type", "ping"}, {"time", 5}});
    ASSERT_EQ(second.received("pong").size(), 1u);
    say(first, {{"type", "ping"}, {"time", 6}});

    // The viewer hands its input to the people at the computer: the buttons held on both panels go up
    // before the first panel's viewer hears "handoffAck".
    auto primary = h.host->session();
    auto& primaryInput = testing::HostHarness::input(*primary);
    auto& panelInput = testing::HostHarness::input(*panel);
    primaryInput.held = panelInput.held = true;
    std::vector<bool> acknowledgedAtRelease;
    for (auto* input : {&primaryInput, &panelInput})
        input->onRelease = [&] { acknowledgedAtRelease.push_back(primary->inputHandoff().acknowledged()); };
    say(first, {{"type", "handoffInput"}, {"revision", 1}, {"enabled", false}});
    rig.run(0.1);
    EXPECT_EQ(acknowledgedAtRelease, (std::vector<bool>{false, false}));
    EXPECT_FALSE(primaryInput.held);
    EXPECT_FALSE(panelInput.held);
    EXPECT_EQ(first.received("handoffAck"), (std::vector<Json>{{{"type", "handoffAck"}, {"revision", 1}, {"enabled", false}}}));
    EXPECT_TRUE(primary->inputHandoff().acknowledged());
    say(first, {{"type", "handoffInput"}, {"revision", 2}, {"enabled", true}});
    rig.run(0.1);
    ASSERT_EQ(first.received("handoffAck").size(), 2u);

    // Sound: each panel may be heard, one at a time, each time with a newer revision (and the input's
    // current hand-off).
    primary->sound().allow(AppAudioScope::system(main));
    panel->sound().allow(AppAudioScope::system(side));
    auto listen = [&](const Viewer& viewer, int revision) {
        say(viewer, {{"type", "listenAppAudio"}, {"enabled", true}, {"epoch", Uuid::random().uuidString()},
                     {"audioRevision", revision}, {"handoffEpoch", 2}});
    };
    listen(first, 1);
    ASSERT_TRUE(primary->sound().listening());
    listen(second, 1);
    EXPECT_FALSE(panel->sound().listening()) << "not newer than the last";
    listen(second, 2);
    EXPECT_TRUE(panel->sound().listening());
    EXPECT_FALSE(primary->sound().listening());

    // The first panel's viewer goes: its panels go with it.
    first.end->channels().at(0)->close();
    rig.run(0.5);
    EXPECT_FALSE(h.host->session());
    EXPECT_TRUE(h.host->additionalSessions().empty());
}

TEST_F(WebRTCPanels, AMissedReadyComesAgainAndTheFirstHeartbeatBringsKeyFrames) {
    auto first = share(1, main);
    ASSERT_TRUE(h.host->session());
    // One picture, held back while the viewer has not confirmed its workspace.
    h.computer.captureKit->deliverPicture(sim::SimCaptureKit::Source::display(main));
    rig.run(0.2);
    // What the host peer hands the engine's encoder (which may hold a frame back before it sends it).
    auto peer = std::dynamic_pointer_cast<EngineHostPeer>(h.host->session()->peer());
    ASSERT_TRUE(peer);
    const auto given = [&] { return peer->framesGiven(); };
    const auto before = given();

    const double confirmed = h.queue.now();
    say(first, {{"type", "ping"}, {"time", 1}});
    rig.run(0.1);
    EXPECT_EQ(given(), before + 1) << "a key frame at once";
    // Just past each mark: the clock moves in small steps.
    const auto until = [&](double mark) { rig.run(mark + 0.02 - (h.queue.now() - confirmed)); };
    until(0.55);
    EXPECT_EQ(given(), before + 1);
    until(0.6);
    EXPECT_EQ(given(), before + 2) << "0.6 s";
    say(first, {{"type", "ping"}, {"time", 2}});
    until(1.5);
    EXPECT_EQ(given(), before + 3) << "1.5 s; the second heartbeat starts nothing";
    until(2.9);
    EXPECT_EQ(given(), before + 3);
    until(3.0);
    EXPECT_EQ(given(), before + 4) << "3 s";
    rig.run(2);
    EXPECT_EQ(given(), before + 4);

    // The viewer asks for its "ready" again: once, then not before 0.75 s have passed.
    say(first, {{"type", "workspaceReadyRequest"}});
    ASSERT_EQ(first.received("ready").size(), 2u);
    EXPECT_EQ(first.received("ready")[1], h.host->session()->readiness().ready()->message);
    rig.run(0.5);
    say(first, {{"type", "workspaceReadyRequest"}});
    EXPECT_EQ(first.received("ready").size(), 2u);
    rig.run(0.3);
    say(first, {{"type", "workspaceReadyRequest"}});
    EXPECT_EQ(first.received("ready").size(), 3u);
}

}  // namespace
}  // namespace quendrift
