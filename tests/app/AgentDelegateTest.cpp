/*
 * Drives the agent's application delegate against a simulated platform and checks what the user
 * and the system would see: the window, status item, menu, login item, hot key, log and displays.
 * The tests build an Agent, adjust its simulated computer, call launch(), and then act through the
 * shell, the host or the delegate. Work runs on a manual queue, so time moves only when a test
 * runs or advances it. Tests that need a running share place a session into the host through
 * HostProbe instead of connecting a viewer. One test calls the login item rules directly, without
 * an agent.
 */
#include "app/AgentDelegate.hpp"
#include "app/AgentLoginItemDefault.hpp"
#include "support/HostHarness.hpp"
#include "support/LogRecorder.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace quendrift {
namespace {

namespace fs = std::filesystem;
using testing::FakeRTCPeer;
using testing::LogRecorder;
using testing::RecordingPeer;
using testing::TempDir;
using Status = platform::LoginItems::Status;

// Member order matters: the simulated computer is built on the queue and the paths on the
// temporary folder. The delegate is declared last, so its pointer is released before the things it
// was built from.
struct Agent {
    TempDir dir;
    sim::ManualQueue queue{1000};
    sim::SimPlatform computer{queue};
    fs::path installed = dir / "apps";
    std::optional<fs::path> executable = dir / "build" / "quendrift-agent";
    std::vector<fs::path> applicationDirectories{installed};
    std::function<void()> signal;  // what SIGUSR1 would call
    std::shared_ptr<AgentDelegate> delegate;

    LocalFiles files() const { return LocalFiles(dir / "Quendrift"); }

    // Inputs such as the executable path, login state or recorded defaults must be set before this
    // call, because the delegate reads its environment and finishes launching here. host()
    // dereferences the delegate and is usable only afterwards.
    AgentDelegate& launch() {
        AgentDelegate::Environment environment{
            queue,
            computer.platform(),
            Host::Configuration(files()),
            executable,
            applicationDirectories,
            [this](std::function<void()> onSignal) -> std::shared_ptr<void> {
                // Keeps the handler so that a test can raise the signal by calling `signal`,
                // without a real process signal. The returned pointer is only a non-null token for
                // the registration.
                signal = std::move(onSignal);
                return std::make_shared<int>(0);
            },
        };
        delegate = AgentDelegate::make(std::move(environment));
        delegate->applicationDidFinishLaunching();
        // Runs the work that launching queued, so a test sees the settled state.
        queue.runUntilIdle();
        return *delegate;
    }
    Host& host() { return *delegate->host(); }
    platform::HeadlessAppShell& shell() { return *computer.shell; }
};

TEST(AgentDelegate, ShowsTheWindowUnlessStartedAtLogin) {
    for (bool atLogin : {false, true}) {
        Agent agent;
        agent.computer.loginItems->setLaunchedAtLogin(atLogin);
        // Recording starts before the launch because the expected line is written during it.
        LogRecorder log;
        agent.launch();
        auto& shell = agent.shell();
        ASSERT_TRUE(shell.window());
        EXPECT_EQ(shell.window()->title, "Pelmora");
        EXPECT_EQ(shell.window()->contentSize, (Size{550, 690}));
        EXPECT_EQ(shell.window()->minimumSize, (Size{490, 480}));
        EXPECT_EQ(shell.windowVisible(), !atLogin);
        EXPECT_TRUE(log.contains(atLogin ? "Pelmora launched at login" : "Pelmora opened"));
        EXPECT_TRUE(shell.hasStatusItem());
        std::vector<std::string> titles;
        // Separators are listed as "-" and count as entries, which is why the quit entry below has
        // index 3 and not 2.
        for (const auto& item : shell.menu()) titles.push_back(item.separator ? "-" : item.title);
        EXPECT_EQ(titles, (std::vector<std::string>{"Pelmora 열기", "화면 공유 종료", "-", "Pelmora 종료"}));
        EXPECT_EQ(shell.menu()[3].keyEquivalent, "q");
        EXPECT_FALSE(shell.menu()[AgentDelegate::endItemIndex].enabled);
        EXPECT_EQ(shell.statusLook(), (platform::AppShell::StatusLook{"display", "Pelmora", false, ""}));
    }
}

// Recording the decision and registering the login item are separate outcomes: a launch can settle
// the question for good and still register nothing, as when an identity file already exists.
TEST(AgentDelegate, TheFirstLaunchFromAnInstallationFolderDecidesTheLoginItemOnce) {
    struct Case {
        const char* name;
        bool installed;
        bool atLogin;
        bool identityExists;
        Status status;
        bool decisionRecorded;
        bool expectDecision;
        bool expectRegistration;
    };
    // The first row is the only one that registers. Each other row changes exactly one input of
    // it, so a failing row points to the condition that is no longer respected.
    const std::vector<Case> cases = {
        {"firstInstalledLaunch", true, false, false, Status::notRegistered, false, true, true},
        {"identityFromAnOlderInstallation", true, false, true, Status::notRegistered, false, true, false},
        {"requiresApproval", true, false, false, Status::requiresApproval, false, true, false},
        {"notFound", true, false, false, Status::notFound, false, true, false},
        {"buildFolder", false, false, false, Status::notRegistered, false, false, false},
        {"atLogin", true, true, false, Status::notRegistered, false, false, false},
        {"alreadyDecided", true, false, false, Status::notRegistered, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Agent agent;
        // The default path lies in the build folder, outside the installation folders, so only
        // these rows launch from an installed place.
        if (c.installed) agent.executable = agent.installed / "quendrift-agent";
        agent.computer.loginItems->setLaunchedAtLogin(c.atLogin);
        agent.computer.loginItems->setStatus(c.status);
        if (c.decisionRecorded) agent.computer.defaults->setBoolean(AgentLoginItemDefault::preference, true);
        if (c.identityExists) {
            // The folder has to be created first, since opening an output stream does not create
            // missing directories.
            fs::create_directories(agent.files().directory());
            std::ofstream(agent.files().file(HostIdentity::fileName)) << "{}";
        }
        agent.launch();
        // In the alreadyDecided row the key is present because the test set it, so there the
        // registration count below is what shows that the launch decided nothing.
        EXPECT_EQ(agent.computer.defaults->contains(AgentLoginItemDefault::preference),
                  c.expectDecision || c.decisionRecorded);
        EXPECT_EQ(agent.computer.loginItems->registrations(), c.expectRegistration ? 1 : 0);
    }
}

TEST(AgentLoginItemDefault, MatchesInstallationFoldersWithLinksResolved) {
    TempDir dir;
    fs::create_directories(dir / "apps");
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "apps", dir / "linked-apps");
    std::ofstream(dir / "real" / "agent") << "";
    // The agent in `apps` is a link whose target lies in `real`, so comparing parent folders after
    // resolving the executable alone would miss the installation.
    fs::create_symlink(dir / "real" / "agent", dir / "apps" / "agent");
    using AgentLoginItemDefault::needsDecision;
    EXPECT_TRUE(needsDecision(dir / "apps" / "agent", {dir / "apps"}, false));
    EXPECT_TRUE(needsDecision(dir / "apps" / "agent", {dir / "linked-apps"}, false)) << "a linked folder";
    // The executable is given by its real path, whose parent is not listed. It matches through the
    // link of the same name in `apps`, the second folder, so the search must go past the first.
    EXPECT_TRUE(needsDecision(dir / "real" / "agent", {dir / "other", dir / "apps"}, false))
        << "the folder holds a link to the executable";
    // Without `apps` in the list nothing leads to the real file, and the listed folder does not
    // even exist on disk.
    EXPECT_FALSE(needsDecision(dir / "real" / "agent", {dir / "other"}, false));
    EXPECT_FALSE(needsDecision(dir / "apps" / "agent", {}, false));
    // The same paths as in the first check, so the last argument alone turns the answer around.
    EXPECT_FALSE(needsDecision(dir / "apps" / "agent", {dir / "apps"}, true));
    EXPECT_TRUE(AgentLoginItemDefault::shouldRegister(false, true));
    EXPECT_FALSE(AgentLoginItemDefault::shouldRegister(true, true));
    EXPECT_FALSE(AgentLoginItemDefault::shouldRegister(false, false));
}

TEST(AgentDelegate, TheStatusItemShowsWhetherAShareRuns) {
    Agent agent;
    agent.launch();
    agent.host().sharingChanged(true);
    EXPECT_EQ(agent.shell().statusLook(),
              (platform::AppShell::StatusLook{"record.circle.fill", "Pelmora 화면 공유 중", true, " 공유 중"}));
    EXPECT_TRUE(agent.shell().menu()[AgentDelegate::endItemIndex].enabled);
    agent.host().sharingChanged(false);
    EXPECT_EQ(agent.shell().statusLook().symbol, "display");
    EXPECT_FALSE(agent.shell().menu()[AgentDelegate::endItemIndex].enabled);
}

TEST(AgentDelegate, TheWindowComesBackAndGoesAsTheUserAndTheHostAsk) {
    Agent agent;
    agent.launch();
    auto& shell = agent.shell();
    shell.closeWindow();
    EXPECT_FALSE(shell.windowVisible());
    EXPECT_TRUE(shell.choose("Pelmora 열기"));
    EXPECT_TRUE(shell.windowVisible());
    agent.host().hideWindow();
    EXPECT_FALSE(shell.windowVisible());
    agent.computer.permissions->setAccessibility(false);
    agent.host().bringToFront();
    EXPECT_TRUE(shell.windowVisible());
    EXPECT_FALSE(*agent.host().published().inputAllowed) << "showing reads the permissions first";
    shell.closeWindow();
    // The window was closed just before, and it must come back even though the argument is true.
    EXPECT_TRUE(agent.delegate->applicationShouldHandleReopen(true));
    EXPECT_TRUE(shell.windowVisible());
}

TEST(AgentDelegate, TheMenusEndItemStopsTheShare) {
    Agent agent;
    // The display must exist before the capture source is made, because the lookup result is
    // dereferenced.
    auto display = agent.computer.plugInDisplay(sim::SimDisplaySystem::monitor("Main", 1));
    agent.launch();
    HostProbe probe{agent.host()};
    auto peer = std::make_shared<RecordingPeer>();
    auto source = CaptureSource(*agent.computer.content->display(display));
    probe.session() = std::make_shared<Host::Session>(
        peer, testing::HostHarness::device(), std::make_shared<RemoteInput>(source, std::nullopt),
        WorkspacePanel::primary, false, std::nullopt, agent.queue.now());
    // The session was placed directly, so the delegate is told by hand that a share runs; the
    // menu's end entry is disabled after a plain launch.
    agent.delegate->updateStatus(true);
    EXPECT_TRUE(agent.shell().choose("화면 공유 종료"));
    EXPECT_FALSE(agent.host().session());
    EXPECT_EQ(peer->finished, (Json{{"type", "ended"}, {"message", "화면 공유를 종료했습니다."}, {"code", "ended"}}));
}

TEST(AgentDelegate, TerminationWithdrawsDiscoveryBeforeItEndsTheShare) {
    Agent agent;
    auto display = agent.computer.plugInDisplay(sim::SimDisplaySystem::monitor("Main", 1));
    agent.launch();
    HostProbe probe{agent.host()};
    probe.published().lanDiscoveryAlias = std::string("Quendrift-0123456789ab");
    auto peer = std::make_shared<FakeRTCPeer>();
    auto source = CaptureSource(*agent.computer.content->display(display));
    probe.session() = std::make_shared<Host::Session>(
        peer, testing::HostHarness::device(), std::make_shared<RemoteInput>(source, std::nullopt),
        WorkspacePanel::primary, false, std::nullopt, agent.queue.now());
    std::vector<std::string> order;
    // The observer looks at the peer at the moment the alias becomes empty, which turns the order
    // of two effects into text that can be compared. The subscription is held in a variable so
    // that it lasts through the termination.
    auto withdrawn = agent.host().published().lanDiscoveryAlias.observe([&](const auto& alias) {
        if (!alias) order.push_back(peer->closed() ? "withdrawn after the stop" : "withdrawn");
    });
    bool terminated = false;
    // Quitting goes through the menu and the shell's handler, and `terminated` shows that the
    // handler ran before choose() returned.
    agent.shell().setTerminationHandler([&] {
        agent.delegate->applicationWillTerminate();
        terminated = true;
    });
    LogRecorder log;
    EXPECT_TRUE(agent.shell().choose("Pelmora 종료"));
    EXPECT_TRUE(terminated);
    // A single entry means that the alias was withdrawn once, while the peer was still open.
    EXPECT_EQ(order, (std::vector<std::string>{"withdrawn"}));
    EXPECT_EQ(peer->recorder.closedImmediately, true) << "every share ends at once";
    EXPECT_FALSE(agent.host().session());
    EXPECT_TRUE(log.contains("Pelmora terminated"));
}

TEST(AgentDelegate, TerminationEndsTheMirrorAndRemovesEveryVirtualDisplay) {
    Agent agent;
    auto panel = agent.computer.plugInDisplay(sim::SimDisplaySystem::monitor("Main", 1));
    agent.launch();
    auto& workspace = *agent.delegate->workspace();
    auto& displays = *agent.computer.displays;
    auto added = spawn(agent.queue, workspace.addConfirmed(VirtualDisplayWorkspace::Mode::wide2560x1080, false, nullptr,
                                                           nullptr, nullptr));
    // Adding a display takes simulated time. The loop allows up to 200 steps of 0.125, 25 seconds
    // in all, and stops as soon as the task is finished, so a stuck task fails the assertion below
    // instead of hanging.
    for (int i = 0; i < 200 && !added.isFinished(); ++i) agent.queue.advance(0.125);
    ASSERT_TRUE(added.isFinished());
    auto wide = added.result();
    workspace.mirrorPhysical(wide.id);
    // The physical panel now mirrors the virtual display, so termination has to undo the mirror as
    // well as remove the display.
    ASSERT_EQ(displays.display(panel)->mirrorsDisplay, wide.displayID);

    agent.delegate->applicationWillTerminate();
    // Gives the removal simulated time to complete before the displays are counted.
    agent.queue.advance(1);
    EXPECT_FALSE(workspace.ownedMirror());
    EXPECT_EQ(displays.display(panel)->mirrorsDisplay, platform::nullDisplay);
    EXPECT_TRUE(workspace.displays().empty());
    EXPECT_EQ(displays.liveVirtualDisplays(), 0u);
    // Only the plugged-in monitor is left.
    EXPECT_EQ(displays.onlineDisplays()->size(), 1u);
}

TEST(AgentDelegate, TheHotKeyIsClaimedOnlyWhileTheViewerTakesTheViewShortcut) {
    Agent agent;
    agent.launch();
    auto& keys = *agent.computer.hotKeys;
    agent.host().viewShortcutChanged(true);
    agent.host().viewShortcutChanged(true);
    EXPECT_EQ(keys.claims(), 1) << "claiming twice claims once";
    auto shortcut = keys.shortcut(ViewShortcutHotKey::identifier);
    ASSERT_TRUE(shortcut);
    EXPECT_EQ(shortcut->key, 'r');
    EXPECT_TRUE(shortcut->control && shortcut->option && shortcut->command && !shortcut->shift);
    agent.host().viewShortcutChanged(false);
    EXPECT_EQ(keys.claimed(), 0u);
    agent.host().viewShortcutChanged(false);

    // The next claim is refused with status 10, the number expected in the log.
    keys.refuseNext(10);
    LogRecorder log;
    agent.host().viewShortcutChanged(true);
    EXPECT_TRUE(log.contains("View shortcut claimed: status=10"));
    EXPECT_FALSE(agent.delegate->viewShortcut()->isRegistered());
    // The same value is announced again with no release in between. The first refused claim left
    // nothing registered, so this call must claim, unlike the repeated call at the start of the
    // test.
    agent.host().viewShortcutChanged(true);
    EXPECT_TRUE(agent.delegate->viewShortcut()->isRegistered()) << "a failed claim is tried again";
    EXPECT_TRUE(log.contains("View shortcut claimed: status=0"));
    // Three claims were attempted, one of them refused, yet the event handler was installed once.
    EXPECT_EQ(keys.handlerInstalls(), 1);
}

TEST(AgentDelegate, TheHotKeyAndTheSignalBothSendTheViewShortcut) {
    Agent agent;
    auto display = agent.computer.plugInDisplay(sim::SimDisplaySystem::monitor("Main", 1));
    agent.launch();
    LogRecorder log;
    ASSERT_TRUE(agent.signal);
    agent.signal();  // nobody to send it to: harmless
    EXPECT_TRUE(log.contains("View shortcut requested by signal"));

    RTCWorkspaceOffer offer;
    offer.acceptsViewShortcut = true;
    auto peer = std::make_shared<FakeRTCPeer>(offer);
    auto source = CaptureSource(*agent.computer.content->display(display));
    HostProbe{agent.host()}.session() = std::make_shared<Host::Session>(
        peer, testing::HostHarness::device(), std::make_shared<RemoteInput>(source, std::nullopt),
        WorkspacePanel::primary, false, std::nullopt, agent.queue.now());
    // The hot key has to be claimed before the simulated press can reach a handler.
    agent.host().viewShortcutChanged(true);
    EXPECT_TRUE(agent.computer.hotKeys->press(ViewShortcutHotKey::identifier));
    agent.signal();
    EXPECT_TRUE(log.contains("View shortcut requested by hot key"));
    // One message comes from the key press and one from the signal. The signal raised before the
    // session existed adds nothing.
    EXPECT_EQ(peer->recorder.sent.size(), 2u);
}

}  // namespace
}  // namespace quendrift
