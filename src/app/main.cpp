// The agent's process entry. Its only arguments are --help and --version, which answer and end; every
// setting comes from the environment (listed by --help). It builds the platform and the application
// delegate, lets the delegate finish launching on the main loop, gives the headless agent its face on
// the terminal (the pairing link and the approval questions), and runs that loop until the application
// terminates (the status menu's quit, SIGTERM or SIGINT), after the delegate's termination order has run.

#include "app/AgentDelegate.hpp"
#include "app/AgentLoginItemDefault.hpp"
#include "app/AgentPlatform.hpp"
#include "app/TerminalFace.hpp"
#include "core/LocalFiles.hpp"
#include "platform/AsioMainQueue.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/Log.hpp"
#include "platform/Signals.hpp"
#include "platform/TerminalConsole.hpp"
#include "platform/XdgAutostartLoginItems.hpp"

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace {

constexpr const char* usage =
    "Usage: quendrift-agent [--help | --version]\n"
    "\n"
    "Shares this computer's X11 desktop with paired phone viewers and browser guests, over TLS on the\n"
    "local network or over WebRTC through a signaling server. It runs in the foreground of a terminal in\n"
    "your desktop session: it prints the pairing link there and asks there before anything is shared\n"
    "(y allows; a number picks a source; `status`, `stop`, `relay off`, `relay default`). Ctrl-C ends it.\n"
    "\n"
    "Its files (TLS identity, paired devices, settings) are in $XDG_DATA_HOME/Quendrift, else\n"
    "~/.local/share/Quendrift.\n"
    "\n"
    "Environment:\n"
    "  DISPLAY                          the X11 desktop to share\n"
    "  QUENDRIFT_DESKTOP                x11 (the desktop of $DISPLAY, or stop) or simulated (a test picture);\n"
    "                                   unset: x11 when $DISPLAY opens, else simulated\n"
    "  QUENDRIFT_LAN_PORTS              network interfaces that count as LAN ports, by name, comma-separated\n"
    "                                   (a container's or virtual machine's port, for example eth0)\n"
    "  QUENDRIFT_DEFAULT_SIGNAL         the default signaling server (https://host:port; empty: none)\n"
    "  QUENDRIFT_DEFAULT_SIGNAL_PIN     the SHA-256 pin of that server's certificate\n"
    "  QUENDRIFT_DEFAULT_SIGNAL_BEARER  the bearer that asks that server for a host key\n"
    "  QUENDRIFT_LOG_DEBUG=1            also write debug log lines\n"
    "\n"
    "Options:\n"
    "  --help     print this and exit\n"
    "  --version  print the version and exit\n";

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

    platform.shell->setTerminationHandler([&] {
        delegate->applicationWillTerminate();
        queue.stop();
    });
    SignalSource termination(queue, {SIGTERM, SIGINT}, [&](int signal) {
        log.info("Terminating on signal ", signal == SIGTERM ? "SIGTERM" : "SIGINT");
        platform.shell->terminate();
    });

    // The face answers the prompts the dashboard would show; it goes before the delegate's Host.
    std::unique_ptr<platform::TerminalConsole> console;
    std::shared_ptr<TerminalFace> face;
    queue.post([&] {
        delegate->applicationDidFinishLaunching();
        console = std::make_unique<platform::TerminalConsole>(queue, [&face](const std::string& line) {
            if (face) face->line(line);
        });
        face = TerminalFace::make(
            queue, delegate->host(), platform.displays, [&console](const std::string& text) { console->write(text); },
            platform::TerminalConsole::interactive());
    });
    queue.run();
    face.reset();
    console.reset();
    return 0;
}
