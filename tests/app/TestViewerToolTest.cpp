// The command-line test viewer as a person uses it to check a share by eye and by ear: `watch --play`
// pipes the stream to a player (here a command that keeps what it is given), and `--sound FILE` asks
// for the shared window's sound, listens once the agent offers it and writes what arrives as a WAV.
// The agent is a Host on the simulated computer listening on 127.0.0.1; its user allows the share with
// sound as the terminal's answer "2 s" (the window, with its sound) does.

#include "support/ChildProcess.hpp"
#include "support/TlsAgent.hpp"
#include "host/PanelsOverTlsRig.hpp"

#include "app/TerminalFace.hpp"
#include "host/session/HostSession.hpp"
#include "test-viewer/DeviceFile.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>

namespace quendrift {
namespace {

constexpr std::int32_t player = 700;
constexpr std::uint32_t playerWindow = 40;

Bytes contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), {});
}

std::uint32_t u32(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

class TestViewerTool : public ::testing::Test, protected testing::TlsAgent {
protected:
    void SetUp() override {
        h.plugInDisplay("Main", 1, 640, 360);
        listen();
        h.openWindow(playerWindow, player, 320, 240);
        h.host->sources().refresh();
        h.queue.runUntilIdle();
        // The viewer's device, registered with the agent and saved where the tool reads it.
        const std::string token(64, 'c');
        h.host->persist({RegisteredDevice("DEVICE-T", "Tool", Host::digest(token))});
        tools::DeviceFile{"127.0.0.1", port, h.host->localNetwork().identity()->fingerprint, "DEVICE-T", token, "Agent", {}, {}, {}}
            .save(dir / "device.json");
        face = TerminalFace::make(h.queue, h.host, h.computer.displays, [this](const std::string& text) { shown += text; },
                                  false);
    }

    // Runs the tool to its end, moving the agent's virtual time along and answering its share request
    // at the agent's terminal with `answer`; the tool's exit status.
    // `during` runs at every step once the share was answered.
    int run(std::vector<std::string> arguments, const std::string& answer, std::function<void()> during = {}) {
        std::vector<std::string> argv{QUENDRIFT_TEST_VIEWER_PATH, "watch", "--device", (dir / "device.json").string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        tool = std::make_unique<testing::Child>(argv);
        bool answered = false;
        for (int step = 0; step < 3000; ++step) {
            h.queue.advance(0.02);
            tool->lineMatching([](const std::string&) { return false; }, 0.01);
            if (!answered && h.host->published().approval->has_value()) {
                h.queue.runUntilIdle();
                face->line(answer);
                answered = true;
            }
            if (answered && during) during();
            if (int status = tool->exitCode(0.0); status != -1) {
                tool->lineMatching([](const std::string&) { return false; }, 1);
                return status;
            }
        }
        // Once the tool has closed its output the steps above no longer wait, and may all pass before
        // the process has ended: give it the time to end.
        return tool->exitCode(10.0);
    }

    testing::TempDir dir;
    std::string shown;
    std::shared_ptr<TerminalFace> face;
    std::unique_ptr<testing::Child> tool;
};

TEST_F(TestViewerTool, PlaysTheStreamThroughAPlayerAndWritesTheSoundItHearsAsAWav) {
    h.computer.audio->play(player, 1000);
    h.computer.audio->play(player + 1, 440);  // another application: never heard
    const auto played = dir / "played.h264";
    const auto kept = dir / "kept.h264";
    const auto wav = dir / "sound.wav";
    ASSERT_EQ(run({"--play", "--player", "cat > '" + played.string() + "'", "--out", kept.string(), "--sound",
                   wav.string(), "--frames", "40"},
                  "2 s"),
              0)
        << tool->transcript() << shown;
    EXPECT_NE(shown.find("The viewer takes sound: add \" s\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("Allowed with sound."), std::string::npos) << shown;
    EXPECT_NE(tool->transcript().find("Listening to the shared sound."), std::string::npos) << tool->transcript();

    // The player got the very stream the viewer kept, every access unit of the 40 frames (the simulated
    // computer's encoder writes stand-ins for pictures, so only the bytes are compared).
    const Bytes stream = contents(kept);
    EXPECT_FALSE(stream.empty());
    EXPECT_EQ(contents(played), stream) << "the player must be given every access unit as it arrives";
    // It stops asking at 40 frames; a few more may be under way by then.
    const auto& transcript = tool->transcript();
    const auto counted = transcript.find(" frames received");
    ASSERT_NE(counted, std::string::npos) << transcript;
    EXPECT_GE(std::stol(transcript.substr(transcript.rfind('\n', counted) + 1)), 40) << transcript;

    // A WAV of 48 kHz 16-bit stereo whose header counts every byte that follows, with the 1 kHz tone.
    const Bytes sound = contents(wav);
    ASSERT_GE(sound.size(), 44u + 3840u * 10) << tool->transcript();
    EXPECT_EQ(std::string(sound.begin(), sound.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(sound.begin() + 8, sound.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(sound, 24), 48000u);
    EXPECT_EQ(sound[22], 2);   // channels
    EXPECT_EQ(sound[34], 16);  // bits per sample
    EXPECT_EQ(std::string(sound.begin() + 36, sound.begin() + 40), "data");
    EXPECT_EQ(u32(sound, 40), sound.size() - 44);
    EXPECT_EQ(u32(sound, 4), sound.size() - 8);
    EXPECT_EQ((sound.size() - 44) % 3840, 0u) << "whole 20 ms packets";
    int changes = 0;
    auto left = [&](std::size_t frame) {
        return std::int16_t(std::uint16_t(sound[44 + 4 * frame]) | std::uint16_t(sound[45 + 4 * frame]) << 8);
    };
    const std::size_t frames = (sound.size() - 44) / 4;
    for (std::size_t i = 1; i < frames; ++i) changes += (left(i) >= 0) != (left(i - 1) >= 0);
    EXPECT_NEAR(double(changes) / double(frames) * 48000 / 2, 1000, 30) << "the window's application's tone";
}

TEST_F(TestViewerTool, SaysWhenTheShareCarriesNoSound) {
    const auto wav = dir / "sound.wav";
    ASSERT_EQ(run({"--out", (dir / "stream.h264").string(), "--sound", wav.string(), "--frames", "5"}, "y"), 0)
        << tool->transcript();
    EXPECT_NE(tool->transcript().find("The agent offers no sound with this share"), std::string::npos)
        << tool->transcript();
    const Bytes sound = contents(wav);
    ASSERT_EQ(sound.size(), 44u) << "an empty but valid WAV";
    EXPECT_EQ(u32(sound, 40), 0u);
}

}  // namespace
}  // namespace quendrift

namespace quendrift {
namespace {

// Whoever ends a watch, both ends name the same one: the viewer's own disconnect is not "the agent
// closed the connection", and the agent's stop reaches the viewer as the agent's.
TEST_F(TestViewerTool, BothEndsNameWhoEndedTheWatch) {
    ASSERT_EQ(run({"--out", (dir / "stream.h264").string(), "--frames", "5"}, "y"), 0) << tool->transcript();
    EXPECT_NE(shown.find("Notice: 뷰어에서 연결을 종료했습니다."), std::string::npos) << shown;
    EXPECT_NE(tool->transcript().find("This viewer ended the share; the agent closed the connection."),
              std::string::npos)
        << tool->transcript();
    EXPECT_EQ(tool->transcript().find("The agent closed the connection."), std::string::npos) << tool->transcript();

    shown.clear();
    bool stopped = false;
    int publishedSteps = 0;  // a second of frames before the stop
    ASSERT_EQ(run({"--out", (dir / "stream.h264").string(), "--seconds", "60"}, "y",
                  [&] {
                      if (!stopped && h.host->session() && h.host->session()->readiness().publishing() &&
                          ++publishedSteps > 50) {
                          face->line("stop");
                          stopped = true;
                      }
                  }),
              0)
        << tool->transcript();
    EXPECT_NE(shown.find("Notice: 화면 공유를 종료했습니다."), std::string::npos) << shown;
    EXPECT_NE(tool->transcript().find("The agent answered ended (ended): 화면 공유를 종료했습니다."), std::string::npos)
        << tool->transcript();
    EXPECT_EQ(tool->transcript().find("This viewer ended"), std::string::npos) << tool->transcript();
}

}  // namespace
}  // namespace quendrift

namespace quendrift {
namespace {

// A wide panel whose start takes longer than the agent's 10 s silence limit (the first display made
// never comes online, and the agent makes another): the first panel keeps pinging meanwhile, so the
// share lives on and the wide panel shows once its display is there.
TEST_F(TestViewerTool, AWidePanelsLongStartKeepsTheFirstPanelAlive) {
    sim::SimDisplaySystem::VirtualDisplayScript never;
    never.appearAfter = std::nullopt;
    h.computer.displays->scriptNextVirtualDisplay(never);
    auto workspace = testing::wireWorkspace(h);
    const double asked = h.queue.now();
    EXPECT_EQ(run({"--out", (dir / "stream.h264").string(), "--wide", "3440x1440", "--frames", "10"}, "y"), 0)
        << tool->transcript() << shown;
    EXPECT_GT(h.queue.now() - asked, 10) << "the start outlasted the silence limit";
    const auto& transcript = tool->transcript();
    const auto making = transcript.find("The agent is making the wide display");
    ASSERT_NE(making, std::string::npos) << transcript << shown;
    EXPECT_NE(transcript.find("Video ready: ", making), std::string::npos) << "the wide panel shows\n" << transcript << shown;
    EXPECT_EQ(shown.find("뷰어 연결이 끊겼습니다."), std::string::npos) << "the first panel was given up as silent\n"
                                                                   << shown;
}

}  // namespace
}  // namespace quendrift
