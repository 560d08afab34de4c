// The agent's process entry: no command-line arguments. It builds the platform and the application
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
#include <stdexcept>

int main() {
    using namespace quendrift;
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
        platform = makeAgentPlatform(queue, files, launchedAtLogin);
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
        // A host key the default server is still issuing goes back to it before the process ends.
        if (const auto& host = delegate->host())
            host->finishSignaling(6, [&queue] { queue.stop(); });
        else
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
