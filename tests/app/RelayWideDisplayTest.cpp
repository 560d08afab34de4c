// A wide panel over the signaling road, end to end: the built agent shares Xorg with the dummy driver
// from one network namespace, its relay settings pointing at the fake signaling server on that
// namespace's loopback; the phone's side is a webrtcbin of its own in the other namespace, whose offers
// the test seals into the device's mailbox as a phone does. The first panel is allowed at the agent's
// terminal; the second asks for a new 3440 × 1440 wide display, which appears as a RandR output and
// whose pictures the viewer decodes; once the viewer has gone, the display stays for its return and
// then goes.

#include "PipedChild.hpp"
#include "WebrtcbinViewer.hpp"

#include "core/LocalFiles.hpp"
#include "core/RegisteredDevice.hpp"
#include "core/RemoteSettings.hpp"
#include "core/Uuid.hpp"
#include "platform/linux/x11/RandrState.hpp"
#include "platform/linux/x11/XcbConnection.hpp"
#include "support/FakeSignalServer.hpp"
#include "support/NetworkNamespaces.hpp"
#include "support/TempDir.hpp"
#include "support/TestCertificates.hpp"
#include "support/VideoDecoder.hpp"
#include "support/XorgDummy.hpp"
#include "transport/Mailbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace quendrift {
namespace {

using namespace std::chrono_literals;
using testing::NamespacePair;
using testing::PipedChild;
using testing::TempDir;
using testing::WebrtcbinViewer;

double wallNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// How many of the agent's own outputs show a mode of this size, read straight from RandR.
int agentOutputsOfSize(const platform::x11::XcbConnection& x, std::uint32_t width, std::uint32_t height) {
    int count = 0;
    auto state = platform::x11::RandrState::read(x);
    if (!state) return -1;
    for (const auto& output : state->outputs) {
        if (!output.identity || output.crtc == XCB_NONE) continue;
        for (const auto& crtc : state->crtcs)
            if (crtc.id == output.crtc && crtc.width == width && crtc.height == height) ++count;
    }
    return count;
}

// One panel's end at the phone: its webrtcbin, made and answered inside the viewer's namespace.
struct Panel {
    std::unique_ptr<WebrtcbinViewer> end;

    explicit Panel(const NamespacePair& namespaces) {
        namespaces.runInside(namespaces.viewerSide, [&] {
            WebrtcbinViewer::Options options;
            options.address = namespaces.viewerAddress;
            options.videoCodecs = {{102, "H264", "packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1"}};
            end = std::make_unique<WebrtcbinViewer>(options);
        });
    }
    // The control messages of one type received so far.
    std::vector<Json> received(const std::string& type) const {
        std::vector<Json> out;
        for (const auto& text : end->received("quendrift-control")) {
            auto message = Json::parse(text, nullptr, false);
            if (message.is_object() && message.value("type", "") == type) out.push_back(message);
        }
        return out;
    }
    std::optional<Json> awaitMessage(const std::string& type, std::chrono::milliseconds limit) {
        end->waitUntil([&] { return !received(type).empty(); }, limit);
        auto found = received(type);
        if (found.empty()) return std::nullopt;
        return found.front();
    }
    void say(const Json& message) { end->send("quendrift-control", message.dump()); }
};

TEST(RelayWideDisplay, AViewerOverTheSignalingRoadAsksForAWideDisplayDecodesItAndTheDisplayGoesAfterIt) {
    std::string why;
    auto server = testing::XorgDummyServer::start(why);
    if (!server) GTEST_SKIP() << why;
    auto namespaces = NamespacePair::make(why, {.defaultRoutes = true});
    if (!namespaces) GTEST_SKIP() << why;
    auto x = platform::x11::XcbConnection::open(server->display());
    ASSERT_TRUE(x && x->usable());

    // The signaling server on the agent's loopback, and the agent's files: its relay settings and the
    // paired phone (whose first panel the user allows at the terminal).
    std::unique_ptr<testing::FakeSignalServer> signal;
    namespaces->runInside(namespaces->agentSide, [&] {
        testing::FakeSignalServer::Options options;
        testing::CertificateSpec certificate;
        certificate.commonName = "127.0.0.1";
        certificate.ipAddresses = {"127.0.0.1"};
        options.certificate = testing::makeTestCertificate(certificate);
        signal = std::make_unique<testing::FakeSignalServer>(options);
    });
    const std::string accessKey = signal->issueAccessKey();
    const std::string token = "relay-wide-" + Uuid::random().uuidString();
    const std::string digest = Mailbox::tokenDigest(token);
    TempDir dir;
    {
        LocalFiles files(dir / "data" / "Quendrift");
        RemoteSettings settings;
        settings.relay = RelayProfile{signal->endpoint(), accessKey, signal->pin()};
        files.write(settings.encode(), files.file(RemoteSettings::fileName));
        RegisteredDevice phone(Uuid::random().uuidString(), "Relay phone", digest);
        files.write(RegisteredDevice::encodeList({phone}), files.file(RegisteredDevice::fileName));
    }
    // A sealed request in the offer mailbox; the agent's replies to it, opened, oldest first.
    auto post = [&](Json message) {
        const std::string request = Uuid::random().uuidString();
        message.update(Json{{"request", request}, {"time", wallNow()}, {"directOnly", true}});
        signal->putMail(accessKey, Mailbox::address(digest, Mailbox::offerDirection),
                        Mailbox::seal(message, digest, Mailbox::offerDirection));
        return request;
    };
    auto replyOf = [&](const std::string& request, const std::string& type, std::chrono::seconds limit) -> Json {
        const std::string direction = Mailbox::answerDirection(request);
        for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(100ms))
            for (const auto& mail : signal->mailbox(accessKey, Mailbox::address(digest, direction))) {
                Json opened = Mailbox::open(mail, digest, direction);
                if (opened.value("type", "") == type || opened.value("type", "") == "error") return opened;
            }
        return nullptr;
    };

    std::vector<std::string> environment = testing::agentEnvironment(dir);
    environment.insert(environment.end(), {"DISPLAY=" + server->display(), "QUENDRIFT_DESKTOP=x11",
                                           "QUENDRIFT_LAN_PORTS=" + namespaces->agentPort});
    PipedChild agent({NamespacePair::ipTool, "netns", "exec", namespaces->agentSide, QUENDRIFT_AGENT_PATH},
                     environment, (dir / "agent.log").string());
    auto agentLog = [&] {
        std::ifstream in(dir / "agent.log");
        return agent.output() + std::string(std::istreambuf_iterator<char>(in), {});
    };

    // The first panel: a phone's offer for a workspace that may hold virtual displays.
    Panel first(*namespaces);
    std::string sdp;
    namespaces->runInside(namespaces->viewerSide, [&] { sdp = first.end->offer(); });
    const auto firstRequest = post({{"type", "offer"}, {"sdp", sdp}, {"workspaceDynamic", true}, {"workspacePanels", 4},
                                    {"workspaceReadyRequest", true}});
    ASSERT_TRUE(agent.waitFor("Share 1? ", 60s)) << agentLog();
    agent.write("y\n");
    Json answer = replyOf(firstRequest, "answer", 30s);
    ASSERT_EQ(answer.value("type", ""), "answer") << answer.dump() << agentLog();
    std::optional<std::string> refused;
    namespaces->runInside(namespaces->viewerSide, [&] { refused = first.end->setAnswer(answer.value("sdp", "")); });
    ASSERT_FALSE(refused) << *refused;
    auto firstReady = first.awaitMessage("ready", 30000ms);
    ASSERT_TRUE(firstReady) << agentLog();
    const std::string workspace = firstReady->value("workspace", "");
    ASSERT_FALSE(workspace.empty()) << firstReady->dump();
    EXPECT_EQ(firstReady->value("workspaceCreateDisplay", false), true) << firstReady->dump();

    // The second panel's end, made before the heartbeat so that it outlives the thread that pings it.
    Panel wide(*namespaces);

    // The phone's heartbeat on each panel it shows, as a phone keeps it.
    std::vector<Panel*> shown{&first};
    std::atomic<bool> beating{true};
    std::mutex shownMutex;
    std::thread heartbeat([&] {
        while (beating) {
            {
                std::lock_guard lock(shownMutex);
                for (auto* panel : shown)
                    if (panel->end->channelOpen("quendrift-control")) panel->say({{"type", "ping"}, {"time", wallNow()}});
            }
            std::this_thread::sleep_for(500ms);
        }
    });
    struct Stop {
        std::atomic<bool>& beating;
        std::thread& heartbeat;
        ~Stop() {
            beating = false;
            heartbeat.join();
        }
    } stop{beating, heartbeat};

    // The second panel on a new wide display: no further prompt.
    ASSERT_EQ(agentOutputsOfSize(*x, 3440, 1440), 0);
    namespaces->runInside(namespaces->viewerSide, [&] { sdp = wide.end->offer(); });
    const auto wideRequest = post({{"type", "offer"}, {"sdp", sdp}, {"display", 2}, {"workspace", workspace},
                                   {"workspaceWideMode", "3440x1440"}, {"workspaceReadyRequest", true}});
    Json pending = replyOf(wideRequest, "pending", 30s);
    EXPECT_EQ(pending, (Json{{"type", "pending"}, {"reason", "preparing-wide"}})) << agentLog();
    answer = replyOf(wideRequest, "answer", 60s);
    ASSERT_EQ(answer.value("type", ""), "answer") << answer.dump() << agentLog();
    namespaces->runInside(namespaces->viewerSide, [&] { refused = wide.end->setAnswer(answer.value("sdp", "")); });
    ASSERT_FALSE(refused) << *refused;
    {
        std::lock_guard lock(shownMutex);
        shown.push_back(&wide);
    }
    auto wideReady = wide.awaitMessage("ready", 30000ms);
    ASSERT_TRUE(wideReady) << agentLog();
    EXPECT_EQ(wideReady->value("workspaceWideMode", ""), "3440x1440") << wideReady->dump();
    EXPECT_EQ(agentOutputsOfSize(*x, 3440, 1440), 1) << "the new display is a RandR output of the wide mode";
    const int width = wideReady->value("width", 0), height = wideReady->value("height", 0);
    // The video keeps the display's shape, whatever ceiling scales it.
    EXPECT_NEAR(double(width) / height, 3440.0 / 1440.0, 0.02) << wideReady->dump();

    ASSERT_TRUE(wide.end->waitUntil([&] { return wide.end->accessUnits().size() >= 3; }, 30000ms)) << agentLog();
    testing::VideoDecoder decoder(platform::VideoCodec::h264);
    std::size_t decoded = 0;
    for (const auto& unit : wide.end->accessUnits()) {
        try {
            for (const auto& picture : decoder.decode(unit)) {
                ++decoded;
                EXPECT_EQ(picture.width, width);
                EXPECT_EQ(picture.height, height);
            }
        } catch (const std::runtime_error&) {
            // a unit before the first key frame
        }
    }
    EXPECT_GE(decoded, 1u);
    RecordProperty("video", std::to_string(width) + "x" + std::to_string(height) + ", " + std::to_string(decoded) +
                                " pictures decoded");

    // The viewer leaves (its "disconnect" on the first panel ends every panel): the display is kept
    // for the viewer's return, then goes.
    first.say({{"type", "disconnect"}});
    ASSERT_TRUE(agent.waitFor("The share has ended.", 30s)) << agentLog();
    const auto ended = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(agentOutputsOfSize(*x, 3440, 1440), 1) << "kept for the viewer's return\n" << agentLog();
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() - ended < 60s) {
        std::this_thread::sleep_for(250ms);
        gone = agentOutputsOfSize(*x, 3440, 1440) == 0;
    }
    EXPECT_TRUE(gone) << agentLog();
    EXPECT_GE(std::chrono::steady_clock::now() - ended, 29s) << "gone before the grace ran out";

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0) << agentLog();
}

}  // namespace
}  // namespace quendrift
