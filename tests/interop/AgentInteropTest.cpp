// The agent reached from headless Chromium the way a phone viewer reaches it away from the LAN: the
// built agent runs on the simulated computer in one network namespace, with its relay settings pointing
// at the fake signaling server beside it; the viewer page runs in the other namespace, joined by a veth
// pair that the agent takes as its LAN port. The test carries the page's offer into the device's
// "offer" mailbox, sealed with the registered device's token, and the agent's sealed answer back to the
// page: the mailbox road with the signaling server's part played by the fake.

#include "ViewerPage.hpp"

#include "core/LocalFiles.hpp"
#include "core/RegisteredDevice.hpp"
#include "platform/FileDescriptor.hpp"
#include "core/RemoteSettings.hpp"
#include "core/Uuid.hpp"
#include "support/ChildProcess.hpp"
#include "support/FakeSignalServer.hpp"
#include "support/NetworkNamespaces.hpp"
#include "support/TempDir.hpp"
#include "support/TestCertificates.hpp"
#include "transport/Mailbox.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quendrift::testing {
namespace {

using namespace std::chrono_literals;

// The simulated computer's one display, as its capture source numbers it.
constexpr std::uint32_t simulatedDisplaySource = 1;
// The lowest decoding rate a sustained stream may show in any 4 s: 40 % of what the simulated display
// sends (30 frames a second), well below what the test measures on a loaded machine.
constexpr double minimumDecodingRate = 12;

// The registered viewer, as the user paired it: its token is what the phone keeps, the agent keeps
// only the digest.
struct Device {
    std::string id = Uuid::random().uuidString();
    std::string token = "interop-" + Uuid::random().uuidString();
    std::string digest = Mailbox::tokenDigest(token);
};

// The agent's side of the test: the fake signaling server inside the agent's namespace, on its
// loopback, and the agent's private folder with the relay settings and the registered device.
class AgentRig {
public:
    // `serverAddress`: where the fake server listens in the agent's namespace (its loopback, or the
    // veth's address for a guest's browser on the other side).
    AgentRig(const NamespacePair& namespaces, const std::filesystem::path& home,
             const std::string& serverAddress = "127.0.0.1")
        : home_(home) {
        FakeSignalServer::Options options;
        options.address = serverAddress;
        CertificateSpec certificate;
        certificate.commonName = serverAddress;
        certificate.ipAddresses = {serverAddress};
        options.certificate = makeTestCertificate(certificate);
        namespaces.runInside(namespaces.agentSide, [&] { server_ = std::make_unique<FakeSignalServer>(options); });
        accessKey_ = server_->issueAccessKey();

        LocalFiles files(home / "data" / "Quendrift");
        RemoteSettings settings;
        settings.relay = RelayProfile{server_->endpoint(), accessKey_, server_->pin()};
        files.write(settings.encode(), files.file(RemoteSettings::fileName));
        // The user let this device's first panel start without asking.
        RegisteredDevice registered(device.id, "Interop viewer", device.digest, std::nullopt, true);
        files.write(RegisteredDevice::encodeList({registered}), files.file(RegisteredDevice::fileName));
    }

    // `input`: a file (a FIFO) the agent reads its terminal lines from; none: the test's own input.
    std::unique_ptr<Child> startAgent(const NamespacePair& namespaces, const std::string& input = {}) {
        std::vector<std::string> argv = namespaces.execIn(namespaces.agentSide);
        argv.insert(argv.end(), {"/usr/bin/env", "-i", "HOME=" + home_.string(),
                                 "XDG_DATA_HOME=" + (home_ / "data").string(),
                                 "XDG_CONFIG_HOME=" + (home_ / "config").string(), "PATH=/usr/bin:/bin",
                                 "QUENDRIFT_DEFAULT_SIGNAL=", "QUENDRIFT_DESKTOP=simulated",
                                 "QUENDRIFT_LAN_PORTS=" + namespaces.agentPort});
        // A sanitizer build's agent reads the same options as the test.
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) argv.push_back(std::string(name) + "=" + value);
        argv.push_back(QUENDRIFT_AGENT_PATH);
        return std::make_unique<Child>(argv, input);
    }

    // Whether the agent asked for the device's offers within `seconds`.
    bool agentPolls(double seconds) {
        const std::string path = "/v1/mail/" + Mailbox::address(device.digest, Mailbox::offerDirection);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& request : server_->journal())
                if (request.method == "GET" && request.path() == path) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Leaves the page's offer in the device's offer mailbox, as the phone would; the request's id.
    std::string putOffer(const std::string& sdp) {
        const std::string request = Uuid::random().uuidString();
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        Json message = {{"type", "offer"}, {"request", request}, {"time", now}, {"sdp", sdp}, {"directOnly", true}};
        server_->putMail(accessKey_, Mailbox::address(device.digest, Mailbox::offerDirection),
                         Mailbox::seal(message, device.digest, Mailbox::offerDirection));
        return request;
    }

    // The agent's first reply to `request`, opened; null when none came within `seconds`.
    Json reply(const std::string& request, double seconds) {
        const std::string direction = Mailbox::answerDirection(request);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            auto mail = server_->mailbox(accessKey_, Mailbox::address(device.digest, direction));
            if (!mail.empty()) return Mailbox::open(mail.front(), device.digest, direction);
            std::this_thread::sleep_for(100ms);
        }
        return nullptr;
    }

    bool roomClosed() {
        auto rooms = server_->rooms();
        return !rooms.empty() && server_->roomClosed(rooms.back());
    }

    Device device;

private:
    std::filesystem::path home_;
    std::unique_ptr<FakeSignalServer> server_;
    std::string accessKey_;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Everything the agent wrote so far, for a failure's message.
std::string outputOf(Child& agent) {
    agent.lineMatching([](const std::string&) { return false; }, 0.3);
    return agent.transcript();
}

TEST(ChromiumInterop, APhoneViewerInChromiumWatchesTheAgentThroughTheMailboxAndAForgedOfferNeverOpens) {
    std::string why;
    auto namespaces = NamespacePair::make(why, {.defaultRoutes = true});
    if (!namespaces) GTEST_SKIP() << why;
    TempDir dir;
    auto browser = HeadlessChromium::start(namespaces->execIn(namespaces->viewerSide), dir / "viewer", why);
    if (!browser) GTEST_SKIP() << why;

    AgentRig rig(*namespaces, dir / "agent");
    auto agent = rig.startAgent(*namespaces);
    ASSERT_TRUE(rig.agentPolls(20)) << outputOf(*agent);

    ViewerPage viewer(*browser);
    const std::string request = rig.putOffer(viewer.offer());
    Json answer = rig.reply(request, 20);
    ASSERT_TRUE(answer.is_object()) << outputOf(*agent);
    ASSERT_EQ(answer.value("type", ""), "answer") << answer.dump();
    EXPECT_EQ(answer.value("directOnly", false), true);
    const std::string sdp = answer.value("sdp", "");
    // Candidates with the agent's literal address on the veth, nothing on loopback.
    EXPECT_TRUE(contains(sdp, " " + namespaces->agentAddress + " ")) << sdp;
    EXPECT_FALSE(contains(sdp, " 127.0.0.1 ")) << sdp;
    viewer.answer(sdp);

    ASSERT_TRUE(viewer.opened(20)) << viewer.state().dump() << outputOf(*agent);
    EXPECT_TRUE(agent->lineMatching([](const std::string& line) { return contains(line, "Sharing "); }, 20))
        << outputOf(*agent);
    // The heartbeat is answered in the session, its time echoed.
    auto pong = viewer.ping();
    EXPECT_EQ(pong["reply"].value("type", ""), "pong");
    EXPECT_EQ(pong["reply"]["time"], pong["sent"]);
    EXPECT_GE(viewer.framesDecoded(60, 20), 60) << viewer.state().dump();
    // Watched as a phone watches, pinging every 2 s, the stream keeps its rate past the agent's 10 s
    // liveness limit: a stream that stalls or slows down fails here. The simulated display sends 30
    // frames a second; the floor leaves room for a loaded machine.
    viewer.heartbeat(2);
    std::string measured;
    for (double rate : viewer.decodingRates(3, 4)) {
        measured += (measured.empty() ? "" : " ") + std::to_string(rate);
        EXPECT_GE(rate, minimumDecodingRate) << viewer.state().dump();
    }
    RecordProperty("decodedFramesPerSecond", measured);
    EXPECT_EQ(viewer.codec(), "video/H264");
    const auto picture = viewer.picture();
    EXPECT_TRUE(showsTestPicture(picture, simulatedDisplaySource));
    // The share began with "ready", which announced the video the page then decoded.
    const auto messages = viewer.state().at("replies");
    ASSERT_FALSE(messages.empty());
    const auto& ready = messages.front();
    EXPECT_EQ(ready.value("type", ""), "ready") << ready.dump();
    EXPECT_EQ(ready.value("codec", ""), "h264");
    EXPECT_EQ(ready.value("width", 0), picture.width);
    EXPECT_EQ(ready.value("height", 0), picture.height);

    // The viewer leaves: closing its tab ends the share on the agent.
    viewer.close();
    EXPECT_TRUE(agent->lineMatching([](const std::string& line) { return contains(line, "The share has ended."); }, 30))
        << outputOf(*agent);

    // An offer whose certificate fingerprint is not the browser's: whatever the agent answers, the
    // connection never opens and no share starts.
    ViewerPage intruder(*browser);
    const std::string forged = withAnotherFingerprint(intruder.offer());
    const std::string second = rig.putOffer(forged);
    Json refusal = rig.reply(second, 20);
    if (refusal.is_object() && refusal.value("type", "") == "answer") intruder.answer(refusal.value("sdp", ""));
    EXPECT_FALSE(intruder.opened(10)) << intruder.state().dump();
    EXPECT_FALSE(agent->lineMatching([](const std::string& line) { return contains(line, "Sharing "); }, 1))
        << outputOf(*agent);

    // And the agent, with its engine's threads, ends cleanly.
    kill(agent->pid(), SIGTERM);
    EXPECT_EQ(agent->exitCode(20), 0) << outputOf(*agent);
}

}  // namespace
}  // namespace quendrift::testing

namespace quendrift::testing {
namespace {

// Polls `expression` in the page until it is true (false after `seconds`).
bool pageShows(HeadlessChromium& browser, const HeadlessChromium::Page& page, const std::string& expression,
               double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            if (browser.evaluate(page, "Boolean(" + expression + ")", 5) == true) return true;
        } catch (const std::exception&) {
            // the page is still loading
        }
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

TEST(ChromiumInterop, ABrowserGuestWatchesTheSharedScreenMarksItFreezesAndSeesTheEnd) {
    std::string why;
    auto namespaces = NamespacePair::make(why, {.defaultRoutes = true});
    if (!namespaces) GTEST_SKIP() << why;
    TempDir dir;
    auto browser = HeadlessChromium::start(namespaces->execIn(namespaces->viewerSide), dir / "viewer", why);
    if (!browser) GTEST_SKIP() << why;

    AgentRig rig(*namespaces, dir / "agent", namespaces->agentAddress);
    const std::string typed = (dir / "typed").string();
    ASSERT_EQ(mkfifo(typed.c_str(), 0600), 0);
    platform::FileDescriptor terminal(::open(typed.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(terminal.valid());
    auto type = [&](const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(terminal.get(), text.data(), text.size()), ssize_t(text.size()));
    };
    auto agent = rig.startAgent(*namespaces, typed);
    ASSERT_TRUE(rig.agentPolls(20)) << outputOf(*agent);

    // The phone viewer shares the screen first.
    ViewerPage viewer(*browser);
    Json answer = rig.reply(rig.putOffer(viewer.offer()), 20);
    ASSERT_TRUE(answer.is_object()) << outputOf(*agent);
    viewer.answer(answer.value("sdp", ""));
    ASSERT_TRUE(viewer.opened(20)) << viewer.state().dump() << outputOf(*agent);
    viewer.heartbeat(2);
    ASSERT_GE(viewer.framesDecoded(10, 20), 10) << viewer.state().dump();

    // The user invites a browser guest; the guest opens the link.
    type("guest");
    std::string link;
    auto invitation = agent->lineMatching([](const std::string& line) { return contains(line, "invitation: https://"); }, 20);
    ASSERT_TRUE(invitation) << outputOf(*agent);
    link = invitation->substr(invitation->find("https://"));
    while (!link.empty() && (link.back() == '\r' || link.back() == ' ')) link.pop_back();
    // The link exactly as printed; the guest types a name and presses the button, where a person would.
    auto guest = browser->open();
    browser->acceptAnyCertificate(guest);
    browser->navigate(guest, link);
    ASSERT_TRUE(pageShows(*browser, guest, "document.getElementById('name')?.offsetParent", 20))
        << "the page asks for a name: " << browser->evaluate(guest, "document.body.innerText");
    auto centre = [&](const std::string& id) {
        return browser->evaluate(guest, "(() => { const r = document.getElementById('" + id +
                                            "').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()");
    };
    auto field = centre("name");
    browser->click(guest, field[0].get<double>(), field[1].get<double>());
    browser->type(guest, "Guest");
    auto button = centre("join");
    browser->click(guest, button[0].get<double>(), button[1].get<double>());
    ASSERT_TRUE(pageShows(*browser, guest, "window.guest && window.guest.state === 'waiting'", 20))
        << browser->evaluate(guest, "JSON.stringify(window.guest || null)") << outputOf(*agent);

    // The user approves at the terminal; the guest's page decodes the shared screen.
    ASSERT_TRUE(agent->lineMatching([](const std::string& line) { return contains(line, "Browser guest Guest asks to watch"); }, 20))
        << outputOf(*agent);
    type("guest approve");
    ASSERT_TRUE(pageShows(*browser, guest, "window.guest.frames >= 10", 30))
        << browser->evaluate(guest, "JSON.stringify(window.guest)") << outputOf(*agent);

    // Freeze: the page shows the frozen picture and stops counting live frames; its mark reaches the
    // agent's marks.
    type("guest freeze");
    ASSERT_TRUE(pageShows(*browser, guest, "window.guest.frozen !== null", 10)) << outputOf(*agent);
    EXPECT_EQ(browser->evaluate(guest, "window.guest.mark(0.5, 0.25)"), true);
    EXPECT_TRUE(agent->lineMatching([](const std::string& line) { return contains(line, "Browser guest marks: 1"); }, 10))
        << outputOf(*agent);
    // Pictures already on their way when the freeze came may still be shown; then none follow.
    std::this_thread::sleep_for(700ms);
    const int settled = browser->evaluate(guest, "window.guest.frames + window.guest.framesWhileFrozen").get<int>();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(browser->evaluate(guest, "window.guest.frames + window.guest.framesWhileFrozen").get<int>(), settled)
        << "frames stopped";

    // Stop: the room closes and the page sees the end.
    type("guest stop");
    EXPECT_TRUE(pageShows(*browser, guest, "window.guest.ended", 20)) << outputOf(*agent);
    EXPECT_TRUE(rig.roomClosed());

    terminal.reset();
    kill(agent->pid(), SIGTERM);
    EXPECT_EQ(agent->exitCode(20), 0) << outputOf(*agent);
}

}  // namespace
}  // namespace quendrift::testing
