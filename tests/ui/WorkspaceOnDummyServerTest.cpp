// The workspace card end to end: the real dashboard QML (on the executable's private Xvfb) behind the
// real coordinator's side (a Host on the simulated computer, the dashboard's road, the card's road), with
// the workspace, the physical display line and the window memory on a private Xorg server with the dummy
// driver and openbox. Clicks on the window add a display, change its mode, save the profile, remove the
// display and restore it, each step proven on the X server and photographed; then a real window is marked
// with the card's button, carried off by an addition, and put back with the card's button.

#include "QmlDesktop.hpp"

#include "displays/VirtualDisplayWorkspace.hpp"
#include "platform/linux/system/ProcRunningApplications.hpp"
#include "platform/linux/x11/RandrState.hpp"
#include "platform/linux/x11/X11DisplaySystem.hpp"
#include "platform/linux/x11/X11WindowAccess.hpp"
#include "platform/linux/x11/X11WindowServer.hpp"
#include "support/HostHarness.hpp"
#include "support/InputRecorder.hpp"
#include "support/ManagedWindows.hpp"
#include "support/XorgDummy.hpp"
#include "support/Xvfb.hpp"
#include "ui/DashboardBridge.hpp"
#include "ui/DashboardService.hpp"
#include "ui/DashboardWindow.hpp"
#include "ui/SharingBridge.hpp"
#include "ui/SharingCommands.hpp"
#include "windows/NativeWindow.hpp"

#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

namespace quendrift::ui {
namespace {

using screens::Desktop;
using screens::Driver;
using Mode = VirtualDisplayWorkspace::Mode;

Rect at(double x, double y, double w, double h) { return {{x, y}, {w, h}}; }

using testing::waitFor;

class WorkspaceOnDummyServer : public ::testing::Test {
protected:
    void SetUp() override {
        auto& desktop = Desktop::get();
        if (!desktop.server) GTEST_SKIP() << "no X server for the dashboard: " << desktop.why;
        std::string why;
        server = testing::XorgDummyServer::start(why);
        if (!server) GTEST_SKIP() << why;
        manager = testing::WindowManager::start(server->display(), why);
        if (!manager) GTEST_SKIP() << why;
        connection = platform::x11::XcbConnection::open(server->display());
        system = std::make_shared<platform::x11::X11DisplaySystem>(h.queue, connection);
        windowServer = std::make_shared<platform::x11::X11WindowServer>(connection);
        access = std::make_shared<platform::x11::X11WindowAccess>(connection);

        h.plugInDisplay("Main", 1);
        h.start();
        VirtualDisplayWorkspace::Options options;
        options.creationLockPath = h.dir / ".Quendrift-workspace-creation.lock";
        workspace = VirtualDisplayWorkspace::make(h.queue, system, h.computer.defaults, std::move(options));

        // The coordinator's side of the dashboard sees the dummy server's displays and its session.
        auto platform = h.computer.platform();
        platform.displays = system;
        actions = std::make_unique<CoordinatorActions>(h.queue, [this] { return service; });
        sharingActions = std::make_unique<CoordinatorSharingActions>(
            h.queue, [this] { return service ? service->host() : nullptr; });
        bridge = std::make_unique<DashboardBridge>(*actions);
        new SharingBridge(*bridge, *sharingActions);  // owned by the bridge
        service = DashboardService::make(h.queue, platform, h.host, workspace,
                                         [this](auto snapshot) { bridge->apply(std::move(snapshot)); });
        windows::WorkspaceWindowRecovery::Options recoveryOptions;
        recoveryOptions.ownProcess = std::int32_t(getpid());
        // A real window manager settles a move in its own time.
        recoveryOptions.sleep = [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
        recovery = windows::makeSystemWindowRecovery(h.queue, access, windowServer, system,
                                                     std::make_shared<platform::ProcRunningApplications>(),
                                                     h.computer.session, recoveryOptions);
        service->setWindowRecovery(recovery);
        pump();

        window = std::make_unique<DashboardWindow>(*bridge);
        ASSERT_TRUE(window->errors().isEmpty()) << window->errors().toStdString();
        driver = std::make_unique<Driver>(Driver{*window});
        window->view().resize(600, 1000);
        window->view().setPosition(0, 0);
        window->view().show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window->view()));
        service->actions().windowShown();
        pass(6);
    }
    void TearDown() override {
        if (!service) return;
        driver->finishAnimations();
        driver.reset();
        window.reset();
        service->shutdown();
        pump();
        // The displays the test made go with the server; the workspace lets them go first.
        std::vector<Uuid> ids;
        for (const auto& d : workspace->displays()) ids.push_back(d.id);
        if (!ids.empty()) finish(spawn(h.queue, workspace->removeAndConfirm(ids, nullptr)));
        service.reset();
        h.queue.runUntilIdle();
        bridge.reset();
    }

    // The coordinator's queue (with the reports the server's thread posts) and the window, until idle.
    void pump() {
        for (int i = 0; i < 3; ++i) {
            h.queue.runUntil([] { return false; }, 0.01);
            h.queue.runUntilIdle();
            if (driver) driver->settle();
        }
    }
    // Virtual time passes in small steps, each one letting the server's reports arrive.
    void pass(double seconds) {
        for (double t = 0; t < seconds; t += 0.125) {
            h.queue.advance(0.125);
            pump();
        }
    }
    // Runs until the card's road is idle again (a minute of virtual time at most).
    void settle() {
        for (int i = 0; i < 480 && service->workspaceCard()->busy(); ++i) {
            h.queue.advance(0.125);
            pump();
        }
        pump();
        ASSERT_FALSE(service->workspaceCard()->busy());
    }
    template <class T>
    void finish(const TaskHandle<T>& handle) {
        for (int i = 0; i < 480 && !handle.isFinished(); ++i) {
            h.queue.advance(0.125);
            h.queue.runUntil([] { return false; }, 0.01);
        }
    }
    void click(const char* name) {
        driver->click(name);
        pump();
    }
    QString text(const char* name) { return driver->text(name); }
    // The agent's outputs as another client of the server sees them: name → size.
    std::map<std::string, Size> agentOutputs() {
        auto observer = platform::x11::XcbConnection::open(server->display());
        auto state = platform::x11::RandrState::read(*observer);
        std::map<std::string, Size> outputs;
        if (state)
            for (const auto& o : state->outputs)
                if (o.identity)
                    if (auto display = system->display(o.id)) outputs[o.identity->name] = display->bounds.size;
        return outputs;
    }
    std::optional<Rect> frame(const testing::TestWindow& w) const { return windowServer->frameOf(w.id()); }
    bool put(testing::TestWindow& w, Rect to) { return testing::putWindow(*windowServer, w, to); }
    bool activate(const testing::TestWindow& w) { return testing::activateWindow(*connection, *access, w, owner); }

    // Owned by another process that lives as long as the test: its parent stands in for the application.
    const std::int32_t owner = std::int32_t(getppid());
    testing::HostHarness h;
    std::unique_ptr<testing::XorgDummyServer> server;
    std::unique_ptr<testing::WindowManager> manager;
    std::shared_ptr<platform::x11::XcbConnection> connection;
    std::shared_ptr<platform::x11::X11DisplaySystem> system;
    std::shared_ptr<platform::x11::X11WindowServer> windowServer;
    std::shared_ptr<platform::x11::X11WindowAccess> access;
    std::shared_ptr<VirtualDisplayWorkspace> workspace;
    std::shared_ptr<windows::WorkspaceWindowRecovery> recovery;
    std::unique_ptr<CoordinatorActions> actions;
    std::unique_ptr<CoordinatorSharingActions> sharingActions;
    std::unique_ptr<DashboardBridge> bridge;
    std::shared_ptr<DashboardService> service;
    std::unique_ptr<DashboardWindow> window;
    std::unique_ptr<Driver> driver;
};

TEST_F(WorkspaceOnDummyServer, AddChangeSaveRemoveAndRestoreFromTheCard) {
    // The dummy server's monitor is one independent display; the simulated capture offers no source on it.
    EXPECT_EQ(text("physicalDisplayText"), "독립 물리 화면 P1 감지됨 · 화면 기록 권한과 공유 대상 목록을 확인하세요.");
    EXPECT_FALSE(driver->shown("workspaceRow0"));

    click("workspaceAdd");
    settle();
    ASSERT_EQ(workspace->displays().size(), 1u) << (service->workspaceCard()->snapshot(std::nullopt).error.value_or(""));
    ASSERT_TRUE(driver->shown("workspaceRow0"));
    EXPECT_EQ(text("workspaceAvailability"), "컴퓨터에서 사용 가능 1/1대");
    auto outputs = agentOutputs();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs.begin()->second, (Size{1920, 1080}));
    driver->shoot("workspace-dummy-1-added");

    // The mode menu offers the display's family only: pick the first other mode there.
    auto* menuButton = driver->item("workspaceModeMenu");
    ASSERT_TRUE(menuButton && menuButton->isEnabled());
    click("workspaceModeMenu");
    // An open menu lives in the window's overlay, outside the dashboard's own item tree.
    auto* menu = menuButton->findChild<QObject*>("workspaceModeMenuItems");
    ASSERT_TRUE(menu);
    QQuickItem* choice = nullptr;
    for (int i = 0; i < 8 && !choice; ++i) {
        QQuickItem* item = nullptr;
        QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, i));
        if (item && item->isVisible() && item->isEnabled()) choice = item;
    }
    ASSERT_TRUE(choice) << "no other mode in the menu";
    const auto chosen = choice->property("text").toString();
    driver->shoot("workspace-dummy-2-mode-menu");
    driver->clickAt(choice->mapToScene(QPointF(choice->width() / 2, choice->height() / 2)));
    pump();
    settle();
    for (int i = 0; i < 80 && !workspace->displays().front().available; ++i) pass(0.125);
    ASSERT_TRUE(workspace->displays().front().available);
    EXPECT_NE(workspace->displays().front().mode, Mode::standard);
    EXPECT_EQ(workspace->displays().front().mode.label(), chosen.toStdString());
    outputs = agentOutputs();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs.begin()->second,
              (Size{double(workspace->displays().front().mode.width()), double(workspace->displays().front().mode.height())}))
        << "the server shows the new mode";
    driver->shoot("workspace-dummy-3-mode-changed");

    click("workspaceSave");
    settle();
    ASSERT_TRUE(workspace->savedProfile());
    EXPECT_TRUE(driver->shown("workspaceRestore"));
    EXPECT_TRUE(driver->shown("workspaceNotice")) << text("workspaceError").toStdString();
    driver->shoot("workspace-dummy-4-saved");

    const auto savedID = workspace->displays().front().id;
    click("workspaceRemove");
    ASSERT_TRUE(driver->shown("promptConfirm"));
    click("promptConfirm");
    settle();
    EXPECT_TRUE(workspace->displays().empty());
    EXPECT_TRUE(agentOutputs().empty()) << "the server no longer shows the display";
    EXPECT_EQ(text("workspaceNotice"), "가상 화면 1대의 제거를 확인했습니다.");
    driver->shoot("workspace-dummy-5-removed");

    click("workspaceRestore");
    settle();
    for (int i = 0; i < 80 && (workspace->displays().empty() || !workspace->displays().front().available); ++i)
        pass(0.125);
    ASSERT_EQ(workspace->displays().size(), 1u) << text("workspaceError").toStdString();
    EXPECT_EQ(workspace->displays().front().id, savedID) << "the saved slot comes back";
    EXPECT_EQ(workspace->displays().front().mode.label(), chosen.toStdString());
    EXPECT_EQ(agentOutputs().size(), 1u);
    EXPECT_TRUE(driver->shown("workspaceRow0"));
    EXPECT_FALSE(driver->shown("workspaceError")) << text("workspaceError").toStdString();
    driver->shoot("workspace-dummy-6-restored");
}

TEST_F(WorkspaceOnDummyServer, CancellingTheBatchOfThreeAfterTheFirstKeepsOneDisplayAndSaysSo) {
    ASSERT_TRUE(driver->shown("workspacePreset"));
    EXPECT_EQ(text("workspacePreset"), "기본 화면 3대 추가");
    click("workspacePreset");
    auto card = service->workspaceCard();
    for (int i = 0; i < 480 && card->snapshot(std::nullopt).additionStatus.value_or(displays::AdditionBatchStatus(0)).confirmed < 1;
         ++i) {
        h.queue.advance(0.125);
        pump();
    }
    ASSERT_TRUE(driver->shown("workspaceCancelAddition"));
    driver->shoot("workspace-dummy-batch-adding");
    click("workspaceCancelAddition");
    settle();
    const auto notice = text("workspaceNotice").toStdString();
    EXPECT_EQ(notice.rfind("가상 화면 추가를 취소했습니다.\n요청 3대 · 확인 완료 1대 · 실패 0대", 0), 0u) << notice;
    EXPECT_EQ(workspace->displays().size(), 1u);
    EXPECT_EQ(agentOutputs().size(), 1u) << "the display being made when the cancel came is gone from the server";
    EXPECT_FALSE(driver->shown("workspaceProgress"));
    driver->shoot("workspace-dummy-batch-cancelled");
}

TEST_F(WorkspaceOnDummyServer, AWindowMarkedWithTheCardIsPutBackAfterAnAdditionCarriedItOff) {
    testing::TestWindow editor(server->display(), 600, 150, 400, 300, "Editor", owner);
    ASSERT_TRUE(waitFor([&] { return frame(editor).has_value(); }));
    const Rect home = at(600, 150, 400, 300);
    ASSERT_TRUE(put(editor, home));
    ASSERT_TRUE(activate(editor));

    EXPECT_EQ(text("windowMark"), "앞 창 위치 기억");
    click("windowMark");
    EXPECT_EQ(text("windowRecoveryProgress"), "3초 안에 기억할 앱의 창을 앞에 두세요.");
    EXPECT_TRUE(driver->shown("windowMarkCancel"));
    driver->shoot("workspace-dummy-window-marking");
    pass(3.5);
    ASSERT_EQ(recovery->markedCount(), 1u) << text("windowRecoveryLine0").toStdString();
    EXPECT_EQ(text("windowRecoveryLine0"), "기억한 창 1개");
    EXPECT_TRUE(driver->shown("windowClear"));
    driver->shoot("workspace-dummy-window-marked");

    // The addition carries the window onto the new display, at the same place on it, as a desktop does
    // when displays are rearranged.
    bool carried = false;
    auto watch = system->observeChanges([&] {
        if (carried) return;
        for (auto id : system->onlineDisplays().value_or(std::vector<platform::DisplayID>{})) {
            auto added = system->display(id);
            if (id == system->mainDisplay() || !added || added->bounds.size.width <= 0) continue;
            carried = true;
            const auto origin = added->bounds.origin;
            EXPECT_TRUE(put(editor, at(origin.x + 600, origin.y + 150, 400, 300)));
            return;
        }
    });
    click("workspaceAdd");
    settle();
    ASSERT_TRUE(carried);
    ASSERT_NE(frame(editor), home);
    ASSERT_TRUE(driver->shown("windowRestore")) << text("windowRecoveryLine1").toStdString();
    EXPECT_EQ(text("windowRecoveryLine1"), "복구 가능 1개 · 제자리 0개 · 미확인 0개");
    driver->shoot("workspace-dummy-window-offered");

    click("windowRestore");
    for (int i = 0; i < 80 && service->windowMemory()->running(); ++i) pass(0.125);
    EXPECT_EQ(frame(editor), home) << "the window is back, as the X server has it";
    EXPECT_EQ(text("windowRecoveryLine1"), "복구 완료 1개 · 정리 직후 제자리 0개 · 미확인 0개");
    EXPECT_TRUE(driver->shown("windowMark"));
    driver->hoverAt(QPoint(5, 5));  // the restore button's tooltip would cover the card
    driver->shoot("workspace-dummy-window-restored");
}

}  // namespace
}  // namespace quendrift::ui
