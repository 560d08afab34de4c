// The real dashboard QML over a bridge fed with hand-made snapshots, on a private X server with Qt's
// software renderer at a fixed size, scale and font DPI. Each fixture saves a picture under the build
// folder (screenshots/) for a person to look at, and checks the structure through object names and
// clicks made with Qt Test. The status menu and the window are also checked through the real
// application delegate on the Qt shell.

#include "DashboardScreens.hpp"

#include "app/AgentDelegate.hpp"
#include "app/Texts.hpp"
#include "platform/qt/QtAppShell.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/SimPlatform.hpp"
#include "support/TempDir.hpp"
#include "ui/DashboardBridge.hpp"
#include "ui/DashboardViewModel.hpp"
#include "ui/DashboardWindow.hpp"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFontInfo>
#include <QFontMetrics>
#include <QMenu>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSystemTrayIcon>
#include <QTest>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace quendrift::ui {
namespace {

using namespace screens;


TEST_F(DashboardScreens, Idle) {
    show(snapshot());
    auto image = shoot("idle");
    EXPECT_EQ(image.size(), QSize(550, 690));

    EXPECT_EQ(text("titleText"), "Pelmora");
    EXPECT_EQ(text("subtitleText"), "컴퓨터 화면 공유");
    EXPECT_EQ(text("statusText"), "로컬 연결 대기");
    EXPECT_EQ(colour("statusDot"), QColor("#0068ff"));
    EXPECT_EQ(item("statusText")->property("color").value<QColor>(), QColor("#0068ff"));
    EXPECT_FALSE(shown("stopButton"));
    EXPECT_FALSE(shown("requestCard"));
    EXPECT_FALSE(shown("noticeLine"));
    EXPECT_FALSE(shown("permissionsCard"));
    EXPECT_FALSE(shown("sharingCard"));
    EXPECT_EQ(column(), (std::vector<std::string>{"activeSharing", "sourceCard", "registrationCard", "workspaceCard",
                                                  "settingsCard"}));
    EXPECT_EQ(cardTitle("sourceCard"), "공유 대상");
    EXPECT_EQ(cardTitle("settingsCard"), "설정");

    // The picture is the dashboard: a white window with the tint in the header's tile.
    EXPECT_EQ(image.pixelColor(540, 680), QColor(Qt::white));
}

TEST_F(DashboardScreens, PairingRequestPending) {
    show(snapshot([](auto& s) {
        s.approval = DashboardSnapshot::Request{DashboardSnapshot::Request::Kind::pairing, "민수의 휴대폰", ""};
        s.notice = "새 기기가 등록을 요청했습니다.";
    }));
    shoot("pairing-request");

    ASSERT_TRUE(shown("requestCard"));
    EXPECT_EQ(cardTitle("requestCard"), "휴대폰 등록 요청");
    EXPECT_EQ(text("requestMessage"), "민수의 휴대폰의 이 컴퓨터 등록을 승인할까요?");
    // Above the scrolling column, never inside it.
    EXPECT_LE(top("requestCard") + item("requestCard")->height(), top("cardScroll"));
    EXPECT_EQ(column(), (std::vector<std::string>{"noticeLine", "sourceCard", "activeSharing", "registrationCard",
                                                  "workspaceCard", "settingsCard"}));
    EXPECT_EQ(text("noticeLine"), "새 기기가 등록을 요청했습니다.");

    // The request ends: the card goes and the picker returns below active sharing.
    show(snapshot());
    EXPECT_FALSE(shown("requestCard"));
    EXPECT_EQ(column(), (std::vector<std::string>{"activeSharing", "sourceCard", "registrationCard", "workspaceCard",
                                                  "settingsCard"}));
}

TEST_F(DashboardScreens, ShareOnTwoPanels) {
    show(snapshot([](auto& s) {
        s.sharingName = "민수의 휴대폰";
        s.listening = false;  // sharing wins over the listener's state
        s.sharedPanels = {{1, "첫 화면", "내장 디스플레이", true}, {2, "두 번째 화면", "Pelmora V1", false}};
    }));
    shoot("share-two-panels");

    EXPECT_EQ(text("statusText"), "공유 중");
    EXPECT_EQ(colour("statusDot"), QColor("#ff3b30"));
    EXPECT_EQ(item("statusText")->property("color").value<QColor>(), QColor("#1d1d1f"));
    ASSERT_TRUE(shown("stopButton"));
    EXPECT_EQ(text("stopButton"), "전체 공유 종료");
    ASSERT_TRUE(shown("sharingCard"));
    EXPECT_EQ(text("sharingName"), "민수의 휴대폰");
    EXPECT_EQ(window->items("panelRow").size(), 2);

    click("stopButton");
    EXPECT_EQ(actions.calls, std::vector<std::string>{"stopSharing"});

    // One panel left: the plain stop text.
    show(snapshot([](auto& s) {
        s.sharingName = "민수의 휴대폰";
        s.sharedPanels = {{1, "첫 화면", "내장 디스플레이", true}};
    }));
    EXPECT_EQ(text("stopButton"), "공유 종료");
}

TEST_F(DashboardScreens, PromptsCallTheirCoordinatorMethodExactlyOnce) {
    show(snapshot());
    struct Case {
        const char* name;
        std::function<void()> open;
        QString title;
        std::string call;
    };
    for (const auto& c : std::vector<Case>{
             {"prompt-unregister", [&] { bridge->askRemoveDevice("D1"); }, "휴대폰 등록을 해제할까요?", "removeDevice D1"},
             {"prompt-system-sound", [&] { bridge->askRememberSystemAudio("D2"); },
              "이 기기에 컴퓨터 전체 소리를 항상 허용할까요?", "rememberSystemAudio D2"},
             {"prompt-remove-display", [&] { bridge->askRemoveDisplay("U2"); }, "가상 화면 제거",
              "removeWorkspaceDisplays U2"},
             {"prompt-remove-all-displays", [&] { bridge->askRemoveAllDisplays(); }, "가상 화면을 모두 제거할까요?",
              "removeWorkspaceDisplays U1 U2"},
         }) {
        SCOPED_TRACE(c.name);
        actions.calls.clear();
        c.open();
        settle();
        shoot(c.name);
        ASSERT_TRUE(shown("prompt"));
        EXPECT_EQ(text("promptTitle"), c.title);

        click("promptCancel");
        EXPECT_FALSE(shown("prompt"));
        EXPECT_TRUE(actions.calls.empty()) << "cancel calls nothing";

        c.open();
        settle();
        click("promptConfirm");
        EXPECT_FALSE(shown("prompt"));
        EXPECT_EQ(actions.calls, std::vector<std::string>{c.call});
    }
}

TEST_F(DashboardScreens, ClosingHidesTheWindowAndShowingItAgainKeepsItsState) {
    show(snapshot([](auto& s) { s.notice = "그대로"; }));
    view().close();
    settle();
    EXPECT_FALSE(view().isVisible());
    EXPECT_EQ(actions.count("windowClosed"), 1u);
    view().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view()));
    settle();
    EXPECT_EQ(actions.count("windowShown"), 1u);
    EXPECT_EQ(text("noticeLine"), "그대로");
}

TEST_F(DashboardScreens, KoreanTextsUseTheCjkFontAndEverySymbolHasItsIcon) {
    ASSERT_TRUE(Desktop::get().koreanFont) << "fonts-noto-cjk is missing (scripts/setup installs it)";
    auto* status = item("statusText");
    QFont font = status->property("font").value<QFont>();
    EXPECT_TRUE(QFontMetrics(font).inFont(QChar(0xACF5)));  // 공
    EXPECT_TRUE(QFontInfo(font).family().contains("CJK")) << QFontInfo(font).family().toStdString();
    for (const auto& symbol : shellSymbols())
        EXPECT_TRUE(QFile::exists(QString::fromStdString(symbolResource(symbol)))) << symbol;
    EXPECT_TRUE(QFile::exists(QString::fromStdString(symbolResource("unknown"))));
    EXPECT_FALSE(QIcon(QString::fromStdString(symbolResource("display"))).pixmap(22, 22).isNull());
}

// The application delegate launched on the Qt shell of the simulated computer, with the dashboard's
// view as the shell's window.
struct DelegateOnQtShell {
    explicit DelegateOnQtShell(QQuickView& window) {
        window.hide();
        shell->setWindow(&window);
        auto platform = computer.platform();
        platform.shell = shell;
        delegate = AgentDelegate::make(
            {queue, platform, Host::Configuration(LocalFiles(dir / "Quendrift")), std::nullopt, {}, nullptr});
        delegate->applicationDidFinishLaunching();
        queue.runUntilIdle();
    }

    testing::TempDir dir;
    sim::ManualQueue queue{1000};
    sim::SimPlatform computer{queue};
    std::shared_ptr<platform::qt::QtAppShell> shell = std::make_shared<platform::qt::QtAppShell>(
        queue, [](const std::string& symbol) { return QIcon(QString::fromStdString(symbolResource(symbol))); });
    std::shared_ptr<AgentDelegate> delegate;
};

// The delegate's status menu and window on the Qt shell. A bare X server has no tray: the menu is
// built all the same, and choosing an item runs it on the coordinator's queue.
TEST_F(DashboardScreens, StatusMenuAndWindowThroughTheDelegate) {
    DelegateOnQtShell agent(view());
    auto& queue = agent.queue;
    auto& shell = agent.shell;
    auto& delegate = agent.delegate;
    settle();

    EXPECT_EQ(shell->tray() != nullptr, QSystemTrayIcon::isSystemTrayAvailable());
    auto menuActions = shell->menu()->actions();
    ASSERT_EQ(menuActions.size(), 4);
    EXPECT_EQ(menuActions[0]->text(), texts::app::openItem);
    EXPECT_TRUE(menuActions[0]->isEnabled());
    EXPECT_EQ(menuActions[1]->text(), texts::app::endItem);
    EXPECT_FALSE(menuActions[1]->isEnabled()) << "nothing is shared";
    EXPECT_TRUE(menuActions[2]->isSeparator());
    EXPECT_EQ(menuActions[3]->text(), texts::app::quitItem);
    EXPECT_EQ(menuActions[3]->shortcut(), QKeySequence("Ctrl+Q"));
    EXPECT_EQ(shell->look().symbol, "display");

    // The window: titled, sized and shown by the delegate at launch.
    EXPECT_EQ(view().title(), "Pelmora");
    EXPECT_EQ(view().size(), QSize(550, 690));
    EXPECT_EQ(view().minimumSize(), QSize(490, 480));
    EXPECT_TRUE(view().isVisible());
    EXPECT_TRUE(shell->windowVisible());

    // Sharing: the status item's look changes and the end item is enabled.
    queue.post([&] { delegate->updateStatus(true); });
    queue.runUntilIdle();
    settle();
    EXPECT_EQ(shell->look().symbol, "record.circle.fill");
    EXPECT_EQ(shell->look().title, texts::app::sharingTitle);
    EXPECT_TRUE(menuActions[1]->isEnabled());

    // Closing hides; "Pelmora 열기" shows the same window again, on the coordinator's queue.
    view().close();
    settle();
    EXPECT_FALSE(view().isVisible());
    menuActions[0]->trigger();
    EXPECT_FALSE(view().isVisible()) << "the choice waits for the coordinator's queue";
    queue.runUntilIdle();
    settle();
    EXPECT_TRUE(view().isVisible());

    // Quit runs the termination order once.
    bool terminated = false;
    shell->setTerminationHandler([&] { terminated = true; });
    menuActions[3]->trigger();
    queue.runUntilIdle();
    EXPECT_TRUE(terminated);
    delegate->applicationWillTerminate();
    queue.runUntilIdle();
}

// A system tray on the test's X server, as far as an application can tell: a window that owns the
// screen's tray selection. Nothing is docked in it; the owner goes with the object.
class TraySelectionOwner {
public:
    explicit TraySelectionOwner(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(connection_)) return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        const char* name = "_NET_SYSTEM_TRAY_S0";
        auto* atom = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
        if (!atom) return;
        xcb_set_selection_owner(connection_, window_, atom->atom, XCB_CURRENT_TIME);
        auto* owner = xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, atom->atom), nullptr);
        owned_ = owner && owner->owner == window_;
        free(owner);
        free(atom);
    }
    ~TraySelectionOwner() { xcb_disconnect(connection_); }
    bool owned() const { return owned_; }

private:
    xcb_connection_t* connection_;
    xcb_window_t window_ = 0;
    bool owned_ = false;
};

// Qt's warnings while it lives.
class QtWarnings {
public:
    QtWarnings() { previous_ = qInstallMessageHandler(&QtWarnings::record); }
    ~QtWarnings() { qInstallMessageHandler(previous_); }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> recorded;
        return recorded;
    }

private:
    static void record(QtMsgType, const QMessageLogContext&, const QString& message) {
        lines().push_back(message.toStdString());
    }
    QtMessageHandler previous_ = nullptr;
};

// On a desktop with a tray: the item appears with its icon (Qt warns of an item shown without one),
// and its tooltip says the state once.
TEST_F(DashboardScreens, TheTrayItemShowsWithItsIconAndSaysSharingOnce) {
    TraySelectionOwner trayOwner(Desktop::get().server->display());
    ASSERT_TRUE(trayOwner.owned());
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    QtWarnings::lines().clear();
    QtWarnings warnings;

    DelegateOnQtShell agent(view());
    auto& queue = agent.queue;
    auto& shell = agent.shell;
    auto& delegate = agent.delegate;
    settle();

    ASSERT_TRUE(shell->tray());
    EXPECT_TRUE(shell->tray()->isVisible());
    EXPECT_FALSE(shell->tray()->icon().isNull());
    EXPECT_EQ(shell->tray()->toolTip(), "Pelmora");
    for (const auto& line : QtWarnings::lines()) EXPECT_EQ(line.find("No Icon set"), std::string::npos) << line;

    queue.post([&] { delegate->updateStatus(true); });
    queue.runUntilIdle();
    settle();
    EXPECT_EQ(shell->tray()->toolTip(), "Pelmora 화면 공유 중");
    delegate->applicationWillTerminate();
    queue.runUntilIdle();
}

// The tooltip joins the title to the description only when it says something more.
TEST(StatusToolTip, TheTitleJoinsOnlyWhatTheDescriptionDoesNotSay) {
    using Look = platform::AppShell::StatusLook;
    struct Case {
        Look look;
        const char* expected;
    } cases[] = {
        {{"record.circle.fill", texts::app::sharingDescription, true, texts::app::sharingTitle}, "Pelmora 화면 공유 중"},
        {{"display", "Pelmora", false, ""}, "Pelmora"},
        {{"display", "Pelmora", false, "   "}, "Pelmora"},
        {{"display", "Pelmora", false, " 대기"}, "Pelmora 대기"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::qt::QtAppShell::toolTip(c.look), c.expected) << c.look.title;
}

}  // namespace
}  // namespace quendrift::ui
