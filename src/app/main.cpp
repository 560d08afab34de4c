// The agent's process entry. Its only arguments are --help and --version, which answer and end; every
// setting comes from the environment (listed by --help). It builds the platform and the application
// delegate, lets the delegate finish launching on the main loop, gives the headless agent its face on
// the terminal (the pairing link and the approval questions), and runs that loop until the application
// terminates (the status menu's quit, SIGTERM or SIGINT, or SIGHUP when the terminal was its only face),
// after the delegate's termination order has run.
//
// On an X11 desktop the dashboard opens beside the terminal face: Qt's loop then owns the main thread
// and the coordinator's queue runs on a thread of its own. Without a display (or with
// QUENDRIFT_DASHBOARD=off) the coordinator's queue runs on the main thread and the terminal is the face.

#include "app/AgentDelegate.hpp"
#include "app/AgentLoginItemDefault.hpp"
#include "app/AgentPlatform.hpp"
#include "app/TerminalFace.hpp"
#include "core/LocalFiles.hpp"
#include "platform/linux/asio/AsioMainQueue.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/Log.hpp"
#include "platform/linux/asio/Signals.hpp"
#include "platform/linux/system/TerminalConsole.hpp"
#include "platform/linux/desktop/XdgAutostartLoginItems.hpp"
#include "windows/NativeWindow.hpp"
#include "platform/qt/QtAppShell.hpp"
#include "platform/qt/SecretClipboard.hpp"
#include "platform/linux/x11/XcbConnection.hpp"
#include "ui/DashboardBridge.hpp"
#include "ui/DashboardService.hpp"
#include "ui/DashboardViewModel.hpp"
#include "ui/DashboardWindow.hpp"
#include "ui/SharingBridge.hpp"
#include "ui/SharingCommands.hpp"
#include "ui/SnapshotMailbox.hpp"

#include <QApplication>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace quendrift;

constexpr const char* usage =
    "Usage: quendrift-agent [--help | --version]\n"
    "\n"
    "Shares this computer's X11 desktop with paired phone viewers and browser guests, over TLS on the\n"
    "local network or over WebRTC through a signaling server. It runs in the foreground of a terminal in\n"
    "your desktop session: it prints the pairing link there and asks there before anything is shared.\n"
    "Ctrl-C ends it.\n"
    "\n"
    "Its files (TLS identity, paired devices, settings) are in $XDG_DATA_HOME/Quendrift, else\n"
    "~/.local/share/Quendrift.\n"
    "\n"
    "Typed on its terminal:\n"
    "  y (or yes), anything else        allow or refuse a pairing or a share (Enter alone refuses)\n"
    "  2, y s, 2 s                      share source 2 of the list instead of the first; \" s\": with its sound\n"
    "  Enter (or p)                     a new pairing link\n"
    "  stop                             end the running share\n"
    "  status                           the signaling relay and what each paired device would get now\n"
    "  devices, remove N                list the registered devices, remove device N of that list\n"
    "  relay off, relay default         switch the relay off, ask the default server for a key again\n"
    "  guest, guest approve             invite a browser guest to the first panel, let the guest in\n"
    "  guest freeze, guest stop         freeze the guest's picture (or make it live), end the guest's share\n"
    "  mark, restore, forget            remember the window in front, put marked windows back, forget them\n"
    "\n"
    "Environment:\n"
    "  DISPLAY                          the X11 desktop to share\n"
    "  QUENDRIFT_DESKTOP                x11 (the desktop of $DISPLAY, or stop) or simulated (a test picture);\n"
    "                                   unset: x11 when $DISPLAY opens, else simulated\n"
    "  QUENDRIFT_DASHBOARD              on (the default: the dashboard opens where a display answers) or off\n"
    "  QUENDRIFT_LAN_PORTS              network interfaces that count as LAN ports, by name, comma-separated\n"
    "                                   (a container's or virtual machine's port, for example eth0)\n"
    "  QUENDRIFT_VIRTUAL_OUTPUTS        RandR output prefixes that hold virtual displays, comma-separated\n"
    "                                   (default DUMMY,VIRTUAL)\n"
    "  QUENDRIFT_DEFAULT_SIGNAL         the default signaling server (https://host:port; empty: none)\n"
    "  QUENDRIFT_DEFAULT_SIGNAL_PIN     the SHA-256 pin of that server's certificate\n"
    "  QUENDRIFT_DEFAULT_SIGNAL_BEARER  the bearer that asks that server for a host key\n"
    "  QUENDRIFT_LOG_DEBUG=1            also write debug log lines\n"
    "  QUENDRIFT_DEV_FRAME_COUNTS=1     write frame counters as debug log lines\n"
    "  QUENDRIFT_LAUNCHED_AT_LOGIN=1    set by the login entry: this start is the one at login\n"
    "\n"
    "Options:\n"
    "  --help     print this and exit\n"
    "  --version  print the version and exit\n";

// The dashboard opens when an X display answers and it is not switched off.
bool dashboardWanted(Log& log) {
    const char* setting = std::getenv("QUENDRIFT_DASHBOARD");
    if (setting && std::string(setting) == "off") return false;
    if (setting && !std::string(setting).empty() && std::string(setting) != "on")
        log.error("QUENDRIFT_DASHBOARD must be \"on\" or \"off\"; the dashboard opens where a display answers");
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    try {
        platform::x11::XcbConnection::open();
        return true;
    } catch (const platform::x11::ConnectionError& error) {
        log.info("No dashboard: ", error.what());
        return false;
    }
}

// A cancelled task ends through a chain of posts, one turn of the queue for each task that awaited
// another, so the queue stops only after this many turns past the termination.
constexpr int cancellationTurns = 32;

// Stops `queue` once `turns` more of its turns have run (everything posted before each of them runs
// first), then calls `then`.
void stopAfterTurns(AsioMainQueue& queue, int turns, std::function<void()> then) {
    queue.post([&queue, turns, then = std::move(then)]() mutable {
        if (turns > 0) return stopAfterTurns(queue, turns - 1, std::move(then));
        queue.stop();
        then();
    });
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quendrift;
    if (argc > 1) {
        const std::string_view argument = argv[1];
        if (argc == 2 && (argument == "--help" || argument == "-h")) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (argc == 2 && argument == "--version") {
            std::printf("quendrift-agent %s\n", QUENDRIFT_VERSION);
            return 0;
        }
        std::fprintf(stderr, "quendrift-agent: unexpected argument '%s'\nTry 'quendrift-agent --help'.\n",
                     argc > 2 && (argument == "--help" || argument == "-h" || argument == "--version") ? argv[2]
                                                                                                     : argv[1]);
        return 2;
    }
    // SIGUSR1 asks for the view shortcut; it must never end the agent, not even while it starts.
    std::signal(SIGUSR1, SIG_IGN);
    // A terminal or log pipe that went away must not end the agent: every write reports EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    // A closed terminal (SIGHUP) is the agent's to answer, below; until then it must not end the agent
    // without its shutdown. An agent started with SIGHUP ignored (nohup) keeps it ignored.
    struct sigaction onEntry {};
    sigaction(SIGHUP, nullptr, &onEntry);
    const bool hangupIgnored = onEntry.sa_handler == SIG_IGN;
    std::signal(SIGHUP, SIG_IGN);

    Log log("lifecycle");
    AsioMainQueue queue;
    auto directory = LocalFiles::defaultDirectory();
    if (!directory) {
        log.error("Not starting: no home folder is known. Set HOME (or XDG_DATA_HOME) to an absolute path.");
        return 1;
    }
    LocalFiles files(*directory);
    // A kill between writing a temporary file and renaming it leaves the temporary behind.
    std::size_t stale = platform::removeStaleTemporaries(files.directory()) +
                        platform::removeStaleTemporaries(platform::XdgAutostartLoginItems::defaultFolder(),
                                                         platform::XdgAutostartLoginItems::entryFileName);
    if (stale > 0) log.info("Removed ", stale, " temporary files left by an earlier run");
    bool launchedAtLogin = platform::XdgAutostartLoginItems::takeLoginMarker();
    platform::Platform platform;
    try {
        // Said on the terminal before anything is shared, beside the log line.
        platform = makeAgentPlatform(queue, files, launchedAtLogin, [](const std::string& line) {
            std::fputs((line + "\n").c_str(), stdout);
            std::fflush(stdout);
        });
    } catch (const std::runtime_error& error) {
        log.error(error.what());
        return 1;
    }

    // The GUI's pieces, made on this thread before the coordinator's thread starts.
    bool gui = dashboardWanted(log);
    std::unique_ptr<QApplication> application;
    std::unique_ptr<ui::SnapshotMailbox> mailbox;
    std::shared_ptr<ui::DashboardService> service;  // coordinator's thread only
    std::unique_ptr<ui::DashboardActions> actions;
    std::unique_ptr<ui::SharingActions> sharingActions;
    std::unique_ptr<ui::DashboardBridge> bridge;
    std::unique_ptr<ui::DashboardWindow> window;
    std::shared_ptr<platform::qt::QtAppShell> shell;
    if (gui) {
        // The window is small and mostly text: Qt's software renderer draws it on any X server.
        if (!std::getenv("QT_QUICK_BACKEND")) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        application = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        ui::DashboardWindow::useKoreanFont(*application);
        mailbox = std::make_unique<ui::SnapshotMailbox>();
        actions = std::make_unique<ui::CoordinatorActions>(queue, [&service] { return service; });
        sharingActions = std::make_unique<ui::CoordinatorSharingActions>(
            queue, [&service] { return service ? service->host() : nullptr; });
        bridge = std::make_unique<ui::DashboardBridge>(*actions);
        // The bridge owns it.
        new ui::SharingBridge(*bridge, *sharingActions,
                              [](const QString& link) { return platform::qt::copySecretText(link.toStdString()); });
        bridge->attach(*mailbox);
        window = std::make_unique<ui::DashboardWindow>(*bridge);
        shell = std::make_shared<platform::qt::QtAppShell>(queue, [](const std::string& symbol) {
            return QIcon(QString::fromStdString(ui::symbolResource(symbol)));
        });
        shell->setWindow(&window->view());
        platform.shell = shell;
        log.info("The dashboard opens on the X display ", std::getenv("DISPLAY"));
    }

    Host::Configuration configuration(files);
    AgentDelegate::Environment environment{
        queue,
        platform,
        configuration,
        platform::XdgAutostartLoginItems::currentExecutable(),
        AgentLoginItemDefault::applicationDirectories(),
        [&queue](std::function<void()> onSignal) -> std::shared_ptr<void> {
            return std::make_shared<SignalSource>(queue, std::initializer_list<int>{SIGUSR1},
                                                  [onSignal](int) { onSignal(); });
        },
    };
    auto delegate = AgentDelegate::make(environment);

    // The window memory: one window recovery for the dashboard's workspace card and the terminal's
    // commands (none without the desktop's window access). Coordinator's thread only.
    std::shared_ptr<windows::WorkspaceWindowRecovery> recovery;
    platform.shell->setTerminationHandler([&] {
        delegate->applicationWillTerminate();
        // A window job in flight is let go of now, so that nothing waiting on it (and holding the
        // platform's pieces) outlives the queue's last turns.
        if (recovery) recovery->clear();
        if (service) service->shutdown();
        // After some turns of the queue, so that what the termination cancelled (a display read, a
        // signaling request) ends on the queue before it stops: a task left suspended would never end,
        // and one waiting on a request keeps that request's client, and itself, for good.
        auto stop = [&queue, &application] {
            stopAfterTurns(queue, cancellationTurns, [&application] {
                if (application)
                    // By name: nothing of ours is made here for the GUI thread to read.
                    QMetaObject::invokeMethod(application.get(), "quit", Qt::QueuedConnection);
            });
        };
        // A host key the default server is still issuing goes back to it before the process ends.
        if (const auto& host = delegate->host())
            host->relay().finish(6, stop);
        else
            stop();
    });
    SignalSource termination(queue, {SIGTERM, SIGINT}, [&](int signal) {
        log.info("Terminating on signal ", signal == SIGTERM ? "SIGTERM" : "SIGINT");
        platform.shell->terminate();
    });

    // The face answers the prompts the dashboard would show; it goes before the delegate's Host.
    std::unique_ptr<platform::TerminalConsole> console;
    std::shared_ptr<TerminalFace> face;
    auto write = [&console](const std::string& text) {
        if (console) console->write(text);
    };

    // The terminal closed: with the dashboard open the agent goes on without its terminal face; without
    // one the terminal was its only face, and it ends as on SIGTERM (its displays and host key given back).
    bool terminalClosed = false;  // coordinator's thread
    std::optional<SignalSource> hangup;
    if (!hangupIgnored)
        hangup.emplace(queue, std::initializer_list<int>{SIGHUP}, [&](int) {
            if (!gui) {
                log.info("Terminating on signal SIGHUP: the terminal, the agent's only face, was closed");
                platform.shell->terminate();
                return;
            }
            log.info("The terminal was closed (SIGHUP): the agent goes on with its dashboard");
            terminalClosed = true;
            face.reset();
            console.reset();
        });
    queue.post([&] {
        delegate->applicationDidFinishLaunching();
        if (mailbox)
            service = ui::DashboardService::make(queue, platform, delegate->host(), delegate->workspace(),
                                                 [box = mailbox.get()](auto snapshot) { box->offer(std::move(snapshot)); });
        if (!terminalClosed) {  // else it hung up before the face was made
            console = std::make_unique<platform::TerminalConsole>(queue, [&face](const std::string& line) {
                if (face) face->line(line);
            });
            face = TerminalFace::make(queue, delegate->host(), platform.displays, write,
                                      platform::TerminalConsole::interactive());
        }
        if (platform.windowServer && platform.windowAccess)
            recovery = windows::makeSystemWindowRecovery(queue, platform.windowAccess, platform.windowServer,
                                                         platform.displays, platform.applications, platform.session);
        if (service) service->setWindowRecovery(recovery);
        if (face) face->setWindowMemory(TerminalWindowMemory::make(queue, recovery, write));
    });

    auto runCoordinator = [&] {
        queue.run();
        face.reset();
        recovery.reset();
        console.reset();
        service.reset();
    };
    if (!gui) {
        runCoordinator();
        return 0;
    }
    std::thread coordinator(runCoordinator);
    application->exec();
    queue.stop();
    coordinator.join();
    return 0;
}
