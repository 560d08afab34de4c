// The dashboard's guest card and relay sheet against a real coordinator on the simulated computer: the
// real QML, bridge and coordinator's side, with the coordinator's queue run on the test's thread in
// virtual time. A browser guest joins through the fake signaling server over the in-process WebRTC
// engine; the user picks the panel on the sharing card, then invites, approves, freezes and marks with
// clicks on the window. The relay sheet saves into remote.json, and neither the terminal nor the log
// shows the key.

#include "QmlDesktop.hpp"

#include "app/TerminalFace.hpp"
#include "browser/BrowserShare.hpp"
#include "capture/ScreenCapture.hpp"
#include "core/RemoteSettings.hpp"
#include "host/browser/BrowserBridge.hpp"
#include "platform/sim/InProcessEngine.hpp"
#include "platform/sim/ScriptedInterfaces.hpp"
#include "support/FakeSignalServer.hpp"
#include "support/HostHarness.hpp"
#include "support/LogRecorder.hpp"
#include "ui/BrowserGuestBridge.hpp"
#include "ui/DashboardBridge.hpp"
#include "ui/DashboardService.hpp"
#include "ui/SetupBridge.hpp"
#include "ui/SharingBridge.hpp"
#include "ui/SharingCommands.hpp"

#include <QTest>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include <sys/stat.h>

namespace quendrift::ui {
namespace {

using screens::Desktop;
using screens::Driver;
using testing::FakeSignalServer;
using testing::HostHarness;
using testing::RecordingPeer;

platform::PixelBufferRef picture(int width, int height) {
    auto made = std::make_shared<platform::PixelBuffer>(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) made->luma()[y * made->lumaStride() + x] = std::uint8_t((x * 255) / (width - 1));
    for (int y = 0; y < made->chromaHeight(); ++y)
        for (int x = 0; x < made->chromaWidth() * 2; ++x) made->chroma()[y * made->chromaStride() + x] = 128;
    return made;
}

class DashboardOnHost : public ::testing::Test {
protected:
    void SetUp() override {
        auto& desktop = Desktop::get();
        if (!desktop.server) GTEST_SKIP() << "no X server for the dashboard: " << desktop.why;
        serverKey = server.issueAccessKey();
        h.computer.https = server.memoryClients(h.queue);
        h.computer.interfaces->set(
            {sim::ScriptedInterfaces::entry("eth0", platform::InterfaceKind::lan, "192.168.1.20", "255.255.255.0")});
        main = h.plugInDisplay("Main", 1, 1920, 1080);
        h.start();

        actions = std::make_unique<CoordinatorActions>(h.queue, [this] { return service; });
        sharingActions = std::make_unique<CoordinatorSharingActions>(
            h.queue, [this] { return service ? service->host() : nullptr; });
        bridge = std::make_unique<DashboardBridge>(*actions);
        new SharingBridge(*bridge, *sharingActions);  // owned by the bridge
        service = DashboardService::make(h.queue, h.computer.platform(), h.host, nullptr,
                                         [this](auto snapshot) { bridge->apply(std::move(snapshot)); });
        h.queue.runUntilIdle();
        window = std::make_unique<DashboardWindow>(*bridge);
        ASSERT_TRUE(window->errors().isEmpty()) << window->errors().toStdString();
        driver = std::make_unique<Driver>(Driver{*window});
        window->view().resize(550, 900);
        window->view().setPosition(0, 0);
        window->view().show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window->view()));
        pump();
    }
    void TearDown() override {
        if (!h.host) return;
        h.host->browserBridge().end();
        pump();
        driver->finishAnimations();
        driver.reset();
        window.reset();
        if (service) service->shutdown();
        service.reset();
        h.queue.runUntilIdle();
        bridge.reset();
    }

    // The coordinator's queue, the engine and the window, until all are idle.
    void pump() {
        for (int i = 0; i < 4; ++i) {
            h.computer.rtcEngine->settle();
            h.queue.runUntilIdle();
            driver->settle();
        }
    }
    void pass(double seconds) {
        const double end = h.queue.now() + seconds;
        pump();
        while (h.queue.advanceToNextTimer(end - h.queue.now())) pump();
        h.queue.advance(std::max(0.0, end - h.queue.now()));
        pump();
    }
    // Clicks an item of the window, then lets the coordinator act on it.
    void click(const char* name) {
        driver->click(name);
        pump();
    }
    const Host::Published& published() { return h.host->published(); }
    std::shared_ptr<BrowserShare> share() { return *published().browserShare; }

    FakeSignalServer server;
    std::string serverKey;
    HostHarness h;
    platform::DisplayID main = 0;
    std::shared_ptr<DashboardService> service;
    std::unique_ptr<CoordinatorActions> actions;
    std::unique_ptr<CoordinatorSharingActions> sharingActions;
    std::unique_ptr<DashboardBridge> bridge;
    std::unique_ptr<DashboardWindow> window;
    std::unique_ptr<Driver> driver;
};

TEST_F(DashboardOnHost, TheUserInvitesApprovesFreezesAndMarksTheGuestThroughTheWindow) {
    // A phone viewer shares the main display; the user picks that panel for a browser guest.
    auto peer = std::make_shared<RecordingPeer>();
    auto session = h.addSession(peer, h.displaySource(main));
    ScreenCapture::Services services{h.queue, *h.computer.captureKit, *h.computer.videoEncoders, nullptr, nullptr};
    ScreenCapture::Callbacks callbacks;
    callbacks.output = [](EncodedFrame) {};
    session->capture().use(ScreenCapture::make(services, h.displaySource(main), {}, callbacks));
    RemoteSettings settings = *h.host->published().remoteSettings;
    settings.relay = RelayProfile{server.endpoint(), serverKey, server.pin(), false};
    h.probe().published().remoteSettings = settings;
    // The sharing card shows the panel's row as the coordinator publishes it; its "브라우저 공유" picks it.
    SharedPanel row;
    row.sourceID = h.displaySource(main).id();
    row.sourceLabel = "Main";
    row.publishing = true;
    h.probe().published().sharingName = std::string("Phone");
    h.probe().published().sharedPanels = std::vector<SharedPanel>{row};
    pump();
    EXPECT_FALSE(driver->shown("browserGuestCard"));
    click("panelBrowser");
    ASSERT_TRUE(driver->shown("browserGuestCard"));
    driver->shoot("sharing-and-guest-on-host");
    EXPECT_FALSE(driver->item("panelBrowser")->isEnabled()) << "one panel at a time for a browser guest";
    EXPECT_FALSE(driver->item("guestInvite")->isEnabled());
    h.host->browserBridge().frame(session, session->capture().current(), picture(1920, 1080), 1);
    pump();
    ASSERT_TRUE(driver->item("guestInvite")->isEnabled());

    click("guestInvite");
    ASSERT_TRUE(share()) << "the invitation is made";
    pass(0.5);
    ASSERT_TRUE(driver->shown("guestInviteQr"));
    auto rooms = server.rooms();
    ASSERT_EQ(rooms.size(), 1u);
    const std::string room = rooms[0];

    // The guest asks to join with an offer from the in-process engine.
    sim::InProcessEngine::OffererOptions options;
    options.videoCodecs = {{97, "H264/90000"}};
    auto guest = h.computer.rtcEngine->makeOfferer(options);
    auto channel = guest->createDataChannel("quendrift-guest");
    ASSERT_TRUE(server.guestJoin(room, *server.guestToken(room), "손님", guest->createOffer()));
    pass(0.5);
    ASSERT_TRUE(driver->shown("guestApprove"));
    EXPECT_EQ(driver->text("guestRequest"), "손님 님의 요청");

    // The approve button lets the guest in: the server gets the agent's answer, and the guest goes live.
    click("guestApprove");
    std::optional<std::string> answer;
    for (int i = 0; i < 40 && !answer; ++i) {
        pass(0.25);
        answer = server.guestAnswer(room, *server.guestToken(room));
    }
    ASSERT_TRUE(answer) << "the guest was let in";
    guest->setAnswer(*answer);
    guest->connect();
    for (int i = 0; i < 40 && !*share()->published().live; ++i) pass(0.05);
    ASSERT_TRUE(*share()->published().live);
    pump();
    ASSERT_TRUE(driver->shown("guestFreeze"));

    // Freeze, then a click on the preview's centre: the coordinator holds a mark at (0.5, 0.5).
    click("guestFreeze");
    ASSERT_TRUE(*published().browserIsFrozen);
    EXPECT_EQ(driver->text("guestFreeze"), "실시간 화면으로");
    auto* area = driver->item("guestPreviewArea");
    driver->reveal(area);
    driver->clickAt(area->mapToScene(QPointF(area->width() / 2, area->height() / 2)));
    pump();
    EXPECT_EQ(*published().browserMarks, (std::vector<Point>{{0.5, 0.5}}));
    ASSERT_EQ(window->items("guestMark").size(), 1);
    driver->shoot("guest-frozen-on-host");

    click("guestClearMarks");
    EXPECT_TRUE(published().browserMarks->empty());
    click("guestClose");
    EXPECT_FALSE(published().browserScope->has_value());
    EXPECT_FALSE(driver->shown("browserGuestCard"));
}

TEST_F(DashboardOnHost, TheRelaySheetSavesRemoteJsonPrivatelyAndTheKeyStaysOutOfTerminalAndLog) {
    testing::LogRecorder log;
    std::string terminal;
    auto face = TerminalFace::make(
        h.queue, h.host, h.computer.platform().displays, [&](const std::string& text) { terminal += text; }, false);
    pump();
    const std::string key = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

    bridge->openRelaySettings();
    pump();
    auto type = [&](const char* field, const QString& text) {
        auto* it = driver->item(field);
        driver->click(it);
        it->forceActiveFocus();
        driver->type(text);
        driver->settle();
    };
    type("relayEndpoint", " " + QString::fromStdString(server.endpoint()) + " ");
    type("relayAccessKey", QString::fromStdString(key));
    ASSERT_TRUE(driver->item("relaySave")->isEnabled());
    click("relaySave");
    pass(1);

    const auto file = h.files().file(RemoteSettings::fileName);
    ASSERT_TRUE(std::filesystem::exists(file));
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    std::ifstream in(file);
    auto saved = RemoteSettings::decode(Bytes(std::istreambuf_iterator<char>(in), {}));
    ASSERT_TRUE(saved.relay);
    EXPECT_EQ(saved.relay->endpoint, server.endpoint()) << "trimmed";
    EXPECT_EQ(saved.relay->accessKey, key);
    EXPECT_EQ(published().remoteSettings->relay, saved.relay);

    face->line("status");
    pump();
    EXPECT_FALSE(terminal.empty());
    EXPECT_EQ(terminal.find(key), std::string::npos) << "the terminal never shows the key";
    EXPECT_FALSE(log.contains(key)) << "the log never shows the key";
    EXPECT_FALSE(bridge->setup().sheetAccessKey().contains(QString::fromStdString(key)));

    // Opening the sheet again starts from the saved relay, the key only in the hidden field.
    bridge->openRelaySettings();
    pump();
    EXPECT_EQ(driver->text("relayEndpoint").toStdString(), server.endpoint());
    EXPECT_EQ(driver->item("relayAccessKey")->property("displayText").toString().toStdString().find(key),
              std::string::npos);
    click("relayCancel");
}

// Another program holds the port: the notice says so in Korean, and neither the registration card
// nor the away-readiness check offers the address that nothing answers on.
TEST_F(DashboardOnHost, APortHeldByAnotherProgramShowsTheReasonAndNoAddress) {
    h.queue.post([&] { h.host->persist({HostHarness::device("D1")}); });
    pump();
    ASSERT_TRUE(driver->shown("lanAddress"));
    EXPECT_EQ(driver->text("lanAddress"), "192.168.1.20:45873");

    h.computer.network->lastListener->reportLater(platform::Listener::State::failed,
                                                  platform::NetworkError{"Address already in use", EADDRINUSE});
    pump();
    EXPECT_EQ(driver->text("noticeLine"), "로컬 연결을 시작할 수 없습니다. 다른 프로그램이 포트 45873을(를) 사용 중입니다.");
    EXPECT_FALSE(driver->shown("lanAddress"));
    driver->clickWords(driver->item("awayCheckToggle"), "외출 전 점검");
    pump();
    ASSERT_TRUE(driver->shown("awayCheckLines"));
    EXPECT_FALSE(driver->shown("awayLocalAddress"));
    driver->reveal(driver->item("registrationCard"));
    driver->shoot("port-in-use");
}

}  // namespace
}  // namespace quendrift::ui
