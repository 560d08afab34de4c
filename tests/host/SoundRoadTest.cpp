// A window's sound to a LAN viewer over real TLS 1.3 on 127.0.0.1: the user allows the application's
// sound with the share, the viewer listens, and sound packets of the application's tone arrive one at
// a time until the viewer stops listening. The sound comes from the simulated computer's tone; the
// packets travel through the real LAN connection.

#include "support/TlsAgent.hpp"

#include "host/HostSession.hpp"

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
        h.host->refreshSources();
        h.queue.runUntilIdle();
    }

    // A viewer that takes sound, sharing the player's window with its sound as the user allows it.
    TestViewer& shareWithSound() {
        h.host->createTicket();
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
        h.host->selectSource(h.windowSource(playerWindow).id());
        EXPECT_EQ(h.host->appAudioApprovalName(), "Editor");
        h.host->decide({.allow = true, .sound = Host::Decision::Sound::application});
        auto ready = viewer.nextMessage(30);
        EXPECT_TRUE(ready && ready->value("appAudio", false)) << (ready ? ready->dump() : "no ready");
        return viewer;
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
    ASSERT_TRUE(h.queue.runUntil([&] { return !session->appAudioListening && !session->appAudioWriting; }));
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
    EXPECT_FALSE(session->appAudioScope);
    EXPECT_FALSE(session->capture->capturesAppAudio());
    EXPECT_EQ(h.computer.audio->openStreamCount(), 0u);
}

}  // namespace
}  // namespace quendrift
