// Black box over a virtual LAN port: the built agent shares a private Xvfb screen from one network
// namespace, and the command-line test viewer pairs and watches from another, the two joined by a veth
// pair with private test addresses (made and removed here). The agent learns its LAN port from its
// setting, since a veth port is no LAN port by the usual rule. The viewer's stream must decode into
// pictures of the screen with the test window where it is.

#include "PipedChild.hpp"

#include "support/InputRecorder.hpp"
#include "platform/sim/TestPicture.hpp"
#include "support/NetworkNamespaces.hpp"
#include "transport/LAN.hpp"
#include "support/TempDir.hpp"
#include "support/VideoDecoder.hpp"
#include "support/XorgDummy.hpp"
#include "support/Xvfb.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "platform/linux/x11/X11DisplaySystem.hpp"

#include <gtest/gtest.h>

// The XKB header names a field "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace quendrift {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::PipedChild;
using Child = PipedChild;
using testing::accessUnits;

using testing::NamespacePair;
const char* const ipTool = NamespacePair::ipTool;

TEST(LanDesktop, AViewerInAnotherNamespacePairsWatchesAndDecodesTheX11Screen) {
    std::string why;
    auto server = testing::XvfbServer::start(1280, 720, why);
    if (!server) GTEST_SKIP() << why;
    auto namespaces = NamespacePair::make(why);
    if (!namespaces) GTEST_SKIP() << why;

    // The shared screen: the test window, moved to and fro so that the screen keeps changing.
    testing::TestWindow window(server->display(), 100, 100, 400, 300, "lan-" + std::to_string(getpid()), server->pid());
    std::atomic<bool> moving{true};
    std::thread mover([&] {
        for (int i = 0; moving; ++i) {
            window.moveTo(i % 2 ? 140 : 100, 100);
            std::this_thread::sleep_for(50ms);
        }
    });
    struct Join {
        std::atomic<bool>& moving;
        std::thread& mover;
        ~Join() {
            moving = false;
            mover.join();
        }
    } join{moving, mover};

    TempDir dir;
    std::vector<std::string> environment = testing::agentEnvironment(dir);
    environment.insert(environment.end(), {"DISPLAY=" + server->display(), "QUENDRIFT_DESKTOP=x11"});
    {
        // Without the setting the veth port is no LAN port: no link, and the user is told why.
        Child unreachable({ipTool, "netns", "exec", namespaces->agentSide, QUENDRIFT_AGENT_PATH}, environment,
                          (dir / "unreachable.log").string());
        ASSERT_TRUE(unreachable.waitFor("Notice: 같은 Wi-Fi 또는 Ethernet 네트워크에 연결하세요.")) << unreachable.output();
        // Beside it, for a reader of English: why, and the setting that counts the port.
        EXPECT_TRUE(unreachable.waitFor("Nobody can pair: this computer has no private IPv4 address on an Ethernet or "
                                        "Wi-Fi port"))
            << unreachable.output();
        EXPECT_TRUE(unreachable.waitFor("start the agent again with QUENDRIFT_LAN_PORTS=" + namespaces->agentPort + "."))
            << unreachable.output();
        EXPECT_EQ(unreachable.output().find("pair '"), std::string::npos);
        unreachable.signal(SIGTERM);
        EXPECT_EQ(unreachable.wait(), 0);
    }
    environment.push_back("QUENDRIFT_LAN_PORTS=" + namespaces->agentPort);
    Child agent({ipTool, "netns", "exec", namespaces->agentSide, QUENDRIFT_AGENT_PATH}, environment,
                (dir / "agent.log").string());
    auto agentLog = [&] {
        std::ifstream in(dir / "agent.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ASSERT_TRUE(agent.waitFor("quendrift-test-viewer pair '")) << agent.output() << agentLog();
    const std::string link = agent.nextUpTo('\'');
    EXPECT_NE(link.find(namespaces->agentAddress), std::string::npos) << link;

    const std::string device = (dir / "device.json").string();
    const std::vector<std::string> viewerEnvironment = {"HOME=" + dir.path().string(), "PATH=/usr/bin:/bin"};
    {
        Child pair({ipTool, "netns", "exec", namespaces->viewerSide, QUENDRIFT_TEST_VIEWER_PATH, "pair", link,
                    "--device", device},
                   viewerEnvironment, (dir / "pair.log").string());
        ASSERT_TRUE(agent.waitFor("asks to pair with this computer. Allow? [y/N] ")) << agent.output();
        agent.write("y\n");
        EXPECT_EQ(pair.wait(), 0) << pair.output();
    }

    const auto stream = dir / "stream.h264";
    Child watch({ipTool, "netns", "exec", namespaces->viewerSide, QUENDRIFT_TEST_VIEWER_PATH, "watch", "--device",
                 device, "--out", stream.string(), "--frames", "6"},
                viewerEnvironment, (dir / "watch.log").string());
    ASSERT_TRUE(agent.waitFor("Share 1? ")) << agent.output();
    agent.write("y\n");
    ASSERT_EQ(watch.wait(60s), 0) << watch.output();
    EXPECT_NE(watch.output().find("Video ready: 1280x720 h264"), std::string::npos) << watch.output();

    std::ifstream in(stream, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), {});
    testing::VideoDecoder decoder(platform::VideoCodec::h264);
    std::vector<testing::VideoDecoder::Picture> pictures;
    for (const Bytes& unit : accessUnits(bytes))
        for (auto& picture : decoder.decode(unit)) pictures.push_back(std::move(picture));
    ASSERT_GE(pictures.size(), 6u);  // one per frame the viewer received, which may take a few more than asked
    for (const auto& p : pictures) {
        ASSERT_EQ(p.width, 1280);
        ASSERT_EQ(p.height, 720);
        auto luma = [&](int x, int y, int w, int h) { return testing::meanLuma(p.luma.data(), p.stride, x, y, w, h); };
        // Wherever the window stood, this part of it was white, this grey, and this screen black.
        EXPECT_NEAR(luma(150, 120, 140, 260), 235, 12);
        EXPECT_NEAR(luma(350, 120, 140, 260), 126, 12);
        EXPECT_NEAR(luma(700, 450, 500, 250), 16, 12);
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "display " << server->display() << " pid " << getpid() << "\n" << agent.output() << watch.output();
            break;
        }
    }

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0) << agentLog();
}

// A wide panel end to end on a real X server with spare outputs: the viewer's first panel is allowed at
// the agent's terminal, its second panel asks for a new 3440 × 1440 wide display, which the agent makes
// without a further prompt; the viewer decodes pictures of that display, and once the viewer has gone
// the display is gone from the server again. The test viewer closes its panel as a person does (its
// "disconnect" is the user's), so the display goes at once, without the grace for a return.
TEST(LanDesktop, AViewerAsksForAWideDisplayWatchesItAndTheDisplayGoesAfterTheViewer) {
    std::string why;
    auto server = testing::XorgDummyServer::start(why);
    if (!server) GTEST_SKIP() << why;
    auto namespaces = NamespacePair::make(why);
    if (!namespaces) GTEST_SKIP() << why;

    // The server's displays of the wide size, read afresh as the agent reads them.
    sim::ManualQueue queue;
    auto wideOutputs = [&] {
        platform::x11::X11DisplaySystem system(queue, platform::x11::XcbConnection::open(server->display()));
        int count = 0;
        for (auto id : system.onlineDisplays().value_or(std::vector<platform::DisplayID>{}))
            if (auto d = system.display(id); d && d->active && d->pixelWidth == 3440 && d->pixelHeight == 1440) ++count;
        return count;
    };
    ASSERT_EQ(wideOutputs(), 0);

    TempDir dir;
    std::vector<std::string> environment = testing::agentEnvironment(dir);
    environment.insert(environment.end(), {"DISPLAY=" + server->display(), "QUENDRIFT_DESKTOP=x11",
                                           "QUENDRIFT_LAN_PORTS=" + namespaces->agentPort});
    Child agent({ipTool, "netns", "exec", namespaces->agentSide, QUENDRIFT_AGENT_PATH}, environment,
                (dir / "agent.log").string());
    auto agentLog = [&] {
        std::ifstream in(dir / "agent.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ASSERT_TRUE(agent.waitFor("quendrift-test-viewer pair '")) << agent.output() << agentLog();
    const std::string link = agent.nextUpTo('\'');
    const std::string device = (dir / "device.json").string();
    const std::vector<std::string> viewerEnvironment = {"HOME=" + dir.path().string(), "PATH=/usr/bin:/bin"};
    {
        Child pair({ipTool, "netns", "exec", namespaces->viewerSide, QUENDRIFT_TEST_VIEWER_PATH, "pair", link,
                    "--device", device},
                   viewerEnvironment, (dir / "pair.log").string());
        ASSERT_TRUE(agent.waitFor("asks to pair with this computer. Allow? [y/N] ")) << agent.output();
        agent.write("y\n");
        EXPECT_EQ(pair.wait(), 0) << pair.output();
    }

    const auto stream = dir / "wide.h264";
    Child watch({ipTool, "netns", "exec", namespaces->viewerSide, QUENDRIFT_TEST_VIEWER_PATH, "watch", "--device",
                 device, "--out", stream.string(), "--seconds", "4", "--wide", "3440x1440"},
                viewerEnvironment, (dir / "watch.log").string());
    ASSERT_TRUE(agent.waitFor("Share 1? ")) << agent.output();
    agent.write("y\n");
    // The phone's video ceiling scales the 3440 × 1440 display to 1920 points wide, in proportion.
    ASSERT_TRUE(watch.waitFor("Video ready: 1920x802")) << watch.output() << agentLog();
    EXPECT_EQ(wideOutputs(), 1) << "the new display is a RandR output of the wide mode" << [&] {
        std::string seen;
        platform::x11::X11DisplaySystem system(queue, platform::x11::XcbConnection::open(server->display()));
        for (auto id : system.onlineDisplays().value_or(std::vector<platform::DisplayID>{}))
            if (auto d = system.display(id))
                seen += " " + std::to_string(d->pixelWidth) + "x" + std::to_string(d->pixelHeight) + (d->active ? "" : "-");
        return seen;
    }() << agentLog();
    ASSERT_EQ(watch.wait(60s), 0) << watch.output() << agentLog();
    EXPECT_NE(watch.output().find("The agent is making the wide display"), std::string::npos) << watch.output();

    std::ifstream in(stream, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), {});
    testing::VideoDecoder decoder(platform::VideoCodec::h264);
    std::vector<testing::VideoDecoder::Picture> pictures;
    for (const Bytes& unit : accessUnits(bytes))
        for (auto& picture : decoder.decode(unit)) pictures.push_back(std::move(picture));
    ASSERT_GE(pictures.size(), 1u);  // an idle new display sends few frames
    for (const auto& p : pictures) {
        ASSERT_EQ(p.width, 1920);
        ASSERT_EQ(p.height, 802);
    }

    // The display goes once the viewer has gone.
    bool gone = false;
    for (int i = 0; i < 90 && !gone; ++i) {
        std::this_thread::sleep_for(500ms);
        gone = wideOutputs() == 0;
    }
    EXPECT_TRUE(gone) << agentLog();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0) << agentLog();
}

// The README's way to drive the screen: the test viewer reads pointer commands from its standard input
// while it watches, and the clicks and scroll reach the X client under them at the place aimed at.
// The built agent shares the X screen of `display` from the agent side of `namespaces`; the test viewer,
// paired from the viewer side, watches with its input read from its standard input.
struct ViewerAtTheScreen {
    TempDir dir;
    std::unique_ptr<Child> agent, watch;

    // Empty once the viewer has its video, else what went wrong.
    std::string start(const std::string& display, const NamespacePair& namespaces) {
        std::vector<std::string> environment = testing::agentEnvironment(dir);
        environment.insert(environment.end(), {"DISPLAY=" + display, "QUENDRIFT_DESKTOP=x11",
                                               "QUENDRIFT_LAN_PORTS=" + namespaces.agentPort});
        agent = std::make_unique<Child>(std::vector<std::string>{ipTool, "netns", "exec", namespaces.agentSide,
                                                                 QUENDRIFT_AGENT_PATH},
                                        environment, (dir / "agent.log").string());
        if (!agent->waitFor("quendrift-test-viewer pair '")) return agent->output();
        const std::string link = agent->nextUpTo('\'');
        const std::string device = (dir / "device.json").string();
        const std::vector<std::string> viewerEnvironment = {"HOME=" + dir.path().string(), "PATH=/usr/bin:/bin"};
        {
            Child pair({ipTool, "netns", "exec", namespaces.viewerSide, QUENDRIFT_TEST_VIEWER_PATH, "pair", link,
                        "--device", device},
                       viewerEnvironment, (dir / "pair.log").string());
            if (!agent->waitFor("Allow? [y/N] ")) return agent->output();
            agent->write("y\n");
            if (pair.wait() != 0) return pair.output();
        }
        watch = std::make_unique<Child>(
            std::vector<std::string>{ipTool, "netns", "exec", namespaces.viewerSide, QUENDRIFT_TEST_VIEWER_PATH,
                                     "watch", "--device", device, "--out", (dir / "stream.h264").string(),
                                     "--seconds", "60", "--input", "-"},
            viewerEnvironment, (dir / "watch.log").string());
        if (!agent->waitFor("Share 1? ")) return agent->output();
        agent->write("y\n");
        if (!watch->waitFor("Video ready: ", 60s)) return watch->output();
        return {};
    }
};

TEST(LanDesktop, ThePersonAtTheTestViewerClicksAndScrollsTheX11Screen) {
    std::string why;
    auto server = testing::XvfbServer::start(1280, 720, why);
    if (!server) GTEST_SKIP() << why;
    auto namespaces = NamespacePair::make(why);
    if (!namespaces) GTEST_SKIP() << why;
    testing::InputRecorder recorder(server->display(), 0, 0, 1280, 720, 4321);

    ViewerAtTheScreen at;
    const std::string failed = at.start(server->display(), *namespaces);
    ASSERT_TRUE(failed.empty()) << failed;
    Child& watch = *at.watch;

    // Every press the recorder gets until `count` of them came, or 30 s passed.
    auto presses = [&](std::size_t count) {
        std::vector<testing::InputRecorder::Event> seen;
        for (auto deadline = std::chrono::steady_clock::now() + 30s;
             seen.size() < count && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms))
            for (const auto& e : recorder.takeButtons())
                if (e.kind == testing::InputRecorder::Event::Kind::press) seen.push_back(e);
        return seen;
    };
    watch.write("click 0.5 0.5\n");
    auto click = presses(1);
    ASSERT_EQ(click.size(), 1u) << watch.output();
    EXPECT_EQ(click[0].button, 1);
    EXPECT_EQ(click[0].rootX, 640);  // 0.5 × 1279, rounded
    EXPECT_EQ(click[0].rootY, 360);
    watch.write("typo\nscroll 100 at 0.25 0.75\n");
    auto wheel = presses(2);
    ASSERT_EQ(wheel.size(), 2u) << watch.output();
    for (const auto& e : wheel) {
        EXPECT_EQ(e.button, 4);
        EXPECT_EQ(e.rootX, 320);
        EXPECT_EQ(e.rootY, 539);
    }
    EXPECT_TRUE(watch.waitFor("unknown command \"typo\"")) << watch.output();
    watch.signal(SIGINT);
    EXPECT_NE(watch.wait(), -1) << watch.output();  // a still screen may have sent no frame yet
}

// The person at the computer has Caps Lock and Num Lock on; what the viewer types arrives as written,
// Korean on spare keys included, and the locks are as the person left them.
TEST(LanDesktop, TextFromTheTestViewerArrivesAsWrittenWhateverIsLocked) {
    std::string why;
    auto server = testing::XvfbServer::start(1280, 720, why);
    if (!server) GTEST_SKIP() << why;
    auto namespaces = NamespacePair::make(why);
    if (!namespaces) GTEST_SKIP() << why;
    testing::InputRecorder recorder(server->display(), 0, 0, 1280, 720, 4321);
    recorder.focus();
    platform::x11::ConnectionOwned person(xcb_connect(server->display().c_str(), nullptr));
    xcb_connection_t* c = person.get();
    platform::x11::Reply<xcb_xkb_use_extension_reply_t>(xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr));
    constexpr std::uint8_t locks = XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2;  // Caps Lock and Num Lock
    xcb_xkb_latch_lock_state(c, XCB_XKB_ID_USE_CORE_KBD, locks, locks, 0, 0, 0, 0, 0);
    auto locked = [&] {
        platform::x11::Reply<xcb_xkb_get_state_reply_t> state(
            xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD), nullptr));
        return state ? int(state->lockedMods) : -1;
    };
    ASSERT_EQ(locked(), locks);

    ViewerAtTheScreen at;
    const std::string failed = at.start(server->display(), *namespaces);
    ASSERT_TRUE(failed.empty()) << failed;
    Child& watch = *at.watch;

    const std::string written = "[abc Xyz] 7*8/9-1.5 한글 ok 안녕하세요";
    watch.write("type " + written + "\n");
    std::string got;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         got.size() < written.size() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms))
        got += recorder.takeText();
    EXPECT_EQ(got, written) << watch.output();
    EXPECT_EQ(locked(), locks) << "the locks are as the person left them";
    watch.signal(SIGINT);
    EXPECT_NE(watch.wait(), -1) << watch.output();
}

// Another program holds the agent's port: the terminal says so, with the port, beside the Korean notice
// that gives the same reason.
TEST(LanDesktop, APortInUseIsSaidOnTheTerminal) {
    std::string why;
    auto namespaces = NamespacePair::make(why);
    if (!namespaces) GTEST_SKIP() << why;
    // The other program: a listening socket on the agent's port in the agent's namespace.
    int holder = -1;
    namespaces->runInside(namespaces->agentSide, [&] {
        holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(LAN::servicePort);
        if (bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(holder, 1) != 0) {
            close(holder);
            holder = -1;
        }
    });
    ASSERT_GE(holder, 0) << "the port could not be held";
    struct Close {
        int fd;
        ~Close() { close(fd); }
    } closeHolder{holder};

    TempDir dir;
    std::vector<std::string> environment = testing::agentEnvironment(dir);
    environment.insert(environment.end(), {"QUENDRIFT_DESKTOP=simulated", "QUENDRIFT_LAN_PORTS=" + namespaces->agentPort});
    Child agent({ipTool, "netns", "exec", namespaces->agentSide, QUENDRIFT_AGENT_PATH}, environment,
                (dir / "agent.log").string());
    EXPECT_TRUE(agent.waitFor("Notice: 로컬 연결을 시작할 수 없습니다. 다른 프로그램이 포트 " +
                              std::to_string(LAN::servicePort) + "을(를) 사용 중입니다.\n"))
        << agent.output();
    EXPECT_TRUE(agent.waitFor("Nobody can pair: port " + std::to_string(LAN::servicePort) +
                              " is in use by another program (is another quendrift-agent running?). Stop it and start "
                              "the agent again.\n"))
        << agent.output();
    EXPECT_EQ(agent.output().find("pair '"), std::string::npos);
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
}

// The remote road end to end with the built programs: the fake signaling server issues the agent its
// host key, the viewer pairs and watches once over the LAN (which tells it the relay), then watches
// again through the signaling server over WebRTC. Everything runs in the agent's namespace, whose
// veth port is its LAN port; the simulated screen is shared.
TEST(RemoteDesktop, AViewerAwayFromTheLanWatchesThroughTheSignalingServerOverWebRTC) {
    std::string why;
    auto namespaces = NamespacePair::make(why);
    if (!namespaces) GTEST_SKIP() << why;
    TempDir dir;
    auto inAgentSide = [&](std::vector<std::string> command) {
        std::vector<std::string> argv = {ipTool, "netns", "exec", namespaces->agentSide};
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    };
    auto errors = [&](const char* name) {
        std::ifstream in(dir / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::vector<std::string> plain = {"HOME=" + dir.path().string(), "PATH=/usr/bin:/bin"};
    // A sanitizer build's children keep the suppressions of the libraries' own leaks.
    for (const char* name : {"LSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) plain.push_back(std::string(name) + "=" + value);
    // The server prints every request it answers on its error output.
    auto served = [&](const std::string& line) {
        for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(50ms)) {
            std::ifstream in(dir / "signal.log");
            if (std::string(std::istreambuf_iterator<char>(in), {}).find(line) != std::string::npos) return true;
        }
        return false;
    };
    Child signal(inAgentSide({QUENDRIFT_FAKE_SIGNAL_PATH}), plain, (dir / "signal.log").string());
    ASSERT_TRUE(signal.waitFor("endpoint    ")) << signal.output();
    const std::string endpoint = signal.nextUpTo('\n');
    ASSERT_TRUE(signal.waitFor("pin         "));
    const std::string pin = signal.nextUpTo('\n');

    auto agentEnvironment = plain;
    agentEnvironment.insert(agentEnvironment.end(),
                            {"XDG_DATA_HOME=" + (dir / "data").string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
                             "QUENDRIFT_DESKTOP=simulated", "QUENDRIFT_DEFAULT_SIGNAL=" + endpoint,
                             "QUENDRIFT_DEFAULT_SIGNAL_PIN=" + pin, "QUENDRIFT_LAN_PORTS=" + namespaces->agentPort});
    Child agent(inAgentSide({QUENDRIFT_AGENT_PATH}), agentEnvironment, (dir / "agent.log").string());
    ASSERT_TRUE(agent.waitFor("quendrift-test-viewer pair '")) << agent.output();
    const std::string link = agent.nextUpTo('\'');
    ASSERT_TRUE(agent.waitFor("Signaling relay: " + endpoint + " (automatic) · ")) << agent.output();
    ASSERT_TRUE(served("POST /v1/hosts → 200"));

    const std::string device = (dir / "device.json").string();
    {
        Child pair(inAgentSide({QUENDRIFT_TEST_VIEWER_PATH, "pair", link, "--device", device}), plain,
                   (dir / "pair.log").string());
        ASSERT_TRUE(agent.waitFor("Allow? [y/N] ")) << agent.output();
        agent.write("y\n");
        ASSERT_EQ(pair.wait(), 0) << pair.output();
    }
    {
        Child watch(inAgentSide({QUENDRIFT_TEST_VIEWER_PATH, "watch", "--device", device, "--out",
                                 (dir / "lan.h264").string(), "--frames", "3"}),
                    plain, (dir / "watch.log").string());
        ASSERT_TRUE(agent.waitFor("Share 1? ")) << agent.output();
        agent.write("y\n");
        ASSERT_EQ(watch.wait(60s), 0) << watch.output();
        EXPECT_NE(watch.output().find("The agent's signaling relay is " + endpoint), std::string::npos) << watch.output();
    }
    Child remote(inAgentSide({QUENDRIFT_TEST_VIEWER_PATH, "remote", "--device", device, "--out",
                              (dir / "remote.h264").string(), "--frames", "6", "--address", namespaces->agentAddress}),
                 plain, (dir / "remote.log").string());
    ASSERT_TRUE(agent.waitFor("Share 1? ", 60s)) << agent.output() << remote.output();
    agent.write("y\n");
    ASSERT_EQ(remote.wait(60s), 0) << remote.output() << errors("remote.log");
    EXPECT_NE(remote.output().find("Connected over WebRTC."), std::string::npos) << remote.output();
    EXPECT_NE(remote.output().find("Video ready: "), std::string::npos) << remote.output();
    // What the viewer received are whole pictures of the shared screen (the simulated display's test
    // picture): a key picture cut apart at repeated parameter sets decodes to a picture mostly missing.
    {
        std::ifstream in(dir / "remote.h264", std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(in)), {});
        auto units = accessUnits(bytes);
        ASSERT_GE(units.size(), 6u);
        testing::VideoDecoder decoder(platform::VideoCodec::h264);
        for (std::size_t i = 0; i < units.size(); ++i) {
            SCOPED_TRACE("access unit " + std::to_string(i));
            auto pictures = decoder.decode(units[i]);
            ASSERT_EQ(pictures.size(), 1u);
            const auto& p = pictures[0];
            auto seen = sim::TestPicture::read(p.luma.data(), p.stride, p.width, p.height);
            ASSERT_TRUE(seen);
            EXPECT_LT(sim::TestPicture::lumaDifference(p.luma.data(), p.stride, p.width, p.height, seen->source,
                                                       seen->frame),
                      10.0);
        }
    }

    // Off at the agent's terminal: the issued key goes back to the server.
    agent.write("relay off\n");
    EXPECT_TRUE(agent.waitFor("Signaling relay: off")) << agent.output();
    EXPECT_TRUE(served("DELETE /v1/hosts → 204"));
    EXPECT_EQ(agent.output().find("relayAccessKey"), std::string::npos);

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0) << errors("agent.log");
}

}  // namespace
}  // namespace quendrift

namespace quendrift {
namespace {

// A browser guest's peer never uses loopback, so its browser sits on another address: the fake
// signaling server listens on the address --listen names, its endpoint and certificate name that
// address, and the other namespace reaches it there. An unspecified address names no server.
TEST(RemoteDesktop, TheFakeSignalingServerListensOnTheAddressAGuestsBrowserReaches) {
    std::string why;
    auto namespaces = NamespacePair::make(why);
    if (!namespaces) GTEST_SKIP() << why;
    TempDir dir;
    std::vector<std::string> argv = {ipTool, "netns", "exec", namespaces->agentSide, QUENDRIFT_FAKE_SIGNAL_PATH,
                                     "--listen"};
    const std::vector<std::string> plain = {"HOME=" + dir.path().string(), "PATH=/usr/bin:/bin"};
    {
        auto unspecified = argv;
        unspecified.push_back("0.0.0.0");
        Child refused(unspecified, plain, (dir / "refused.log").string());
        EXPECT_EQ(refused.wait(), 2);
    }
    argv.push_back(namespaces->agentAddress);
    Child signal(argv, plain, (dir / "signal.log").string());
    ASSERT_TRUE(signal.waitFor("endpoint    ")) << signal.output();
    const std::string endpoint = signal.nextUpTo('\n');
    const std::string prefix = "https://" + namespaces->agentAddress + ":";
    ASSERT_EQ(endpoint.rfind(prefix, 0), 0u) << endpoint;
    const auto port = std::uint16_t(std::stoi(endpoint.substr(prefix.size())));

    bool reached = false;
    namespaces->runInside(namespaces->viewerSide, [&] {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, namespaces->agentAddress.c_str(), &to.sin_addr);
        reached = ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        ::close(s);
    });
    EXPECT_TRUE(reached) << "the other namespace reaches " << endpoint;
    signal.signal(SIGTERM);
    EXPECT_EQ(signal.wait(), 0) << signal.output();
}

}  // namespace
}  // namespace quendrift
