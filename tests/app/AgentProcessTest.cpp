// The built agent as a process: it starts without a desktop, keeps running on SIGUSR1, and ends in
// order on SIGTERM. The test waits on the agent's own log lines, never on the clock.

#include "input/RemoteInput.hpp"
#include "platform/FileDescriptor.hpp"
#include "platform/linux/desktop/XdgAutostartLoginItems.hpp"
#include "support/ChildProcess.hpp"
#include "support/TempDir.hpp"
#include "support/Xvfb.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quendrift {
namespace {

using testing::TempDir;

// The built agent with its log (standard error) and its terminal (standard output) on pipes of their own.
class AgentProcess {
public:
    // `prefix`: a command that runs the agent, its path the last argument (such as unshare).
    explicit AgentProcess(const TempDir& dir, std::vector<std::string> extraEnvironment = {},
                          std::string program = QUENDRIFT_AGENT_PATH, std::vector<std::string> prefix = {}) {
        std::vector<std::string> environment = testing::agentEnvironment(dir);
        for (auto& entry : extraEnvironment) environment.push_back(std::move(entry));
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);

        int log[2], terminal[2];
        if (pipe2(log, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        platform::FileDescriptor logWrite(log[1]);
        log_.fd.reset(log[0]);
        if (pipe2(terminal, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        platform::FileDescriptor terminalWrite(terminal[1]);
        terminal_.fd.reset(terminal[0]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, logWrite.get(), STDERR_FILENO);
        posix_spawn_file_actions_adddup2(&actions, terminalWrite.get(), STDOUT_FILENO);
        prefix.push_back(program);
        std::vector<char*> argv;
        for (auto& argument : prefix) argv.push_back(argument.data());
        argv.push_back(nullptr);
        int error = posix_spawn(&pid_, prefix.front().c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The agent's copies alone stay open: its exit ends our reads.
        logWrite.reset();
        terminalWrite.reset();
        if (error != 0) throw std::runtime_error("cannot start the agent");
    }

    ~AgentProcess() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }

    // Reads the agent's log until `text` appears (true), the agent closes its log, or `limit` passes.
    bool waitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
        return waitIn(log_, text, limit);
    }
    // The same for what the agent writes on its terminal.
    bool waitForTerminal(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
        return waitIn(terminal_, text, limit);
    }

    void signal(int number) { kill(pid_, number); }
    pid_t pid() const { return pid_; }
    bool running() {
        int status = 0;
        return waitpid(pid_, &status, WNOHANG) == 0;
    }
    // The exit status once the agent has ended.
    int wait() {
        // Read the log and the terminal to their ends first: an agent blocked on a full pipe would never exit.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (readMore(log_, deadline)) {
        }
        while (readMore(terminal_, deadline)) {
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The log so far, and below it what the terminal showed.
    std::string output() const { return log_.text + "---- terminal ----\n" + terminal_.text; }
    const std::string& terminal() const { return terminal_.text; }
    // Closes the test's end of the agent's log: its next log line meets a broken pipe.
    void closeLog() {
        log_.fd.reset();
    }

private:
    struct Stream {
        platform::FileDescriptor fd;
        std::string text;
        std::size_t searchedUpTo = 0;
    };

    bool waitIn(Stream& stream, const std::string& text, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto at = stream.text.find(text, stream.searchedUpTo); at != std::string::npos) {
                stream.searchedUpTo = at + text.size();
                return true;
            }
            if (!readMore(stream, deadline)) return false;
        }
    }

    // Appends what the agent wrote next on one stream, while keeping the other flowing; false at the
    // stream's end or at the deadline.
    bool readMore(Stream& stream, std::chrono::steady_clock::time_point deadline) {
        if (!stream.fd.valid()) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        Stream& other = &stream == &log_ ? terminal_ : log_;
        pollfd fds[2] = {{stream.fd.get(), POLLIN, 0}, {other.fd.get(), POLLIN, 0}};
        if (poll(fds, other.fd.valid() ? 2 : 1, int(left.count())) <= 0) return true;
        char buffer[4096];
        if (other.fd.valid() && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = read(other.fd.get(), buffer, sizeof buffer);
            if (n > 0) {
                other.text.append(buffer, std::size_t(n));
            } else {
                other.fd.reset();  // its end: everything it wrote is in its text
            }
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return true;
        ssize_t n = read(stream.fd.get(), buffer, sizeof buffer);
        if (n <= 0) return false;
        stream.text.append(buffer, std::size_t(n));
        return true;
    }

    pid_t pid_ = 0;
    Stream log_;
    Stream terminal_;
    bool exited_ = false;
};

// The names of a process's threads.
std::vector<std::string> threadNames(pid_t pid) {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

// The shared libraries a process has mapped, by file name.
std::vector<std::string> mappedLibraries(pid_t pid) {
    std::vector<std::string> names;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        auto slash = line.rfind('/');
        if (slash != std::string::npos && line.find(".so", slash) != std::string::npos)
            names.push_back(line.substr(slash + 1));
    }
    return names;
}

TEST(AgentProcess, RunsHeadlessTakesTheViewShortcutSignalAndEndsInOrder) {
    TempDir dir;
    AgentProcess agent(dir);
    ASSERT_TRUE(agent.waitFor("Pelmora opened")) << agent.output();
    // No viewer away from the LAN asked for anything: the WebRTC engine and its loop thread are not made.
    for (const auto& name : threadNames(agent.pid())) EXPECT_NE(name, "quendrift-glib");
    // Nothing was captured or encoded either: FFmpeg and GStreamer stay unloaded with the media module.
    for (const auto& library : mappedLibraries(agent.pid())) {
        EXPECT_EQ(library.find("quendrift-media"), std::string::npos) << library;
        EXPECT_EQ(library.find("libavcodec"), std::string::npos) << library;
        EXPECT_EQ(library.find("libgstreamer"), std::string::npos) << library;
    }

    agent.signal(SIGUSR1);
    ASSERT_TRUE(agent.waitFor("View shortcut requested by signal")) << agent.output();
    EXPECT_TRUE(agent.running()) << "SIGUSR1 never ends the agent";

    agent.signal(SIGTERM);
    ASSERT_TRUE(agent.waitFor("Terminating on signal SIGTERM")) << agent.output();
    ASSERT_TRUE(agent.waitFor("Pelmora terminated")) << agent.output();
    EXPECT_EQ(agent.wait(), 0) << agent.output();
}

TEST(AgentProcess, TellsALaunchAtLoginApartByTheAutostartMarker) {
    TempDir dir;
    AgentProcess agent(dir, {"QUENDRIFT_LAUNCHED_AT_LOGIN=1"});
    ASSERT_TRUE(agent.waitFor("Pelmora launched at login")) << agent.output();
    agent.signal(SIGINT);
    ASSERT_TRUE(agent.waitFor("Pelmora terminated")) << agent.output();
    EXPECT_EQ(agent.wait(), 0) << agent.output();
}

TEST(AgentProcess, SharesTheDesktopItsSettingsName) {
    std::string why;
    auto server = testing::XvfbServer::start(640, 480, why);
    const std::string display = server ? "DISPLAY=" + server->display() : "";
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::string logLine;
        bool runs;  // else it ends at once with status 1
        bool needsX11 = false;
        std::string dashboard = "";  // a line the run must log besides; "-": it must open no dashboard
        std::string terminalLine = {};  // said on the terminal too, before anything is shared
    };
    const std::string dashboard = "The dashboard opens on the X display " + (server ? server->display() : "");
    const std::string simulated = "Displays, windows, capture and permissions are simulated";
    for (const auto& c : std::vector<Case>{
             {"no display", {}, simulated, true, false, "-",
              "No X display: DISPLAY is not set, so the simulated computer's test picture is shared."},
             {"a display that does not open", {"DISPLAY=:9999"}, simulated, true, false, "-",
              "Cannot open the X display :9999 (DISPLAY=:9999): sharing the simulated computer's test picture "
              "instead."},
             {"an X display", {display}, "Sharing the X11 desktop " + (server ? server->display() : ""), true, true,
              dashboard},
             {"simulated asked for", {display, "QUENDRIFT_DESKTOP=simulated"}, simulated, true, true, dashboard},
             {"the dashboard switched off", {display, "QUENDRIFT_DASHBOARD=off"},
              "Sharing the X11 desktop " + (server ? server->display() : ""), true, true, "-"},
             {"X11 asked for without a display", {"QUENDRIFT_DESKTOP=x11", "DISPLAY=:9999"}, "cannot be opened", false},
             {"an unknown desktop", {"QUENDRIFT_DESKTOP=wayland"}, "QUENDRIFT_DESKTOP must be", false},
         }) {
        SCOPED_TRACE(c.name);
        if (c.needsX11 && !server) {
            std::cout << "skipped " << c.name << ": " << why << "\n";
            continue;
        }
        TempDir dir;
        AgentProcess agent(dir, c.environment);
        ASSERT_TRUE(agent.waitFor(c.logLine)) << agent.output();
        if (c.runs) {
            ASSERT_TRUE(agent.waitFor("Pelmora opened")) << agent.output();
            // Logged before the launch finishes.
            if (c.dashboard != "-" && !c.dashboard.empty()) {
                EXPECT_NE(agent.output().find(c.dashboard), std::string::npos) << agent.output();
            }
            if (!c.terminalLine.empty()) {
                // Written before the platform is made, so it is there once the agent opened.
                EXPECT_TRUE(agent.waitForTerminal(c.terminalLine, std::chrono::seconds(5))) << agent.output();
            }
            agent.signal(SIGTERM);
            // With the dashboard the coordinator's thread ends first, then Qt's loop: the order still holds.
            ASSERT_TRUE(agent.waitFor("Pelmora terminated")) << agent.output();
            EXPECT_EQ(agent.wait(), 0) << agent.output();
            if (c.dashboard == "-") {
                EXPECT_EQ(agent.output().find("The dashboard opens"), std::string::npos) << agent.output();
            }
            if (c.terminalLine.empty()) {
                EXPECT_EQ(agent.terminal().find("X display"), std::string::npos) << agent.output();
            }
        } else {
            EXPECT_EQ(agent.wait(), 1) << agent.output();
        }
    }
}

// An agent that cannot keep its identity cannot pair anyone: the terminal says so in English beside the
// Korean notice, with the folder and what to do.
TEST(AgentProcess, SaysOnTheTerminalWhyNobodyCanPairWhenItsFilesCannotBeStored) {
    TempDir dir;
    std::ofstream(dir / "data") << "a file where the data folder should be";
    AgentProcess agent(dir);
    ASSERT_TRUE(agent.waitFor("Pelmora opened")) << agent.output();
    const std::string folder = (dir / "data" / "Quendrift").string();
    EXPECT_TRUE(agent.waitForTerminal("Notice: ", std::chrono::seconds(10))) << agent.output();
    EXPECT_TRUE(agent.waitForTerminal("Nobody can pair: the agent cannot store its files in " + folder + " (",
                                      std::chrono::seconds(10)))
        << agent.output();
    EXPECT_TRUE(agent.waitForTerminal("Make that folder writable, or set XDG_DATA_HOME to a writable folder",
                                      std::chrono::seconds(10)))
        << agent.output();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0) << agent.output();
}

// A data folder that holds the identity but takes no new file (here a read-only mount): no pairing link
// is offered that would end in a refusal once the user allowed; the terminal says why instead.
TEST(AgentProcess, OffersNoPairingLinkWhenItsFolderCannotStoreADevice) {
    if (geteuid() != 0) GTEST_SKIP() << "a read-only mount needs root";
    TempDir dir;
    const std::string folder = (dir / "data" / "Quendrift").string();
    {
        AgentProcess first(dir);  // makes the identity
        ASSERT_TRUE(first.waitFor("Pelmora opened")) << first.output();
        first.signal(SIGTERM);
        ASSERT_EQ(first.wait(), 0) << first.output();
    }
    ASSERT_TRUE(std::filesystem::exists(dir / "data" / "Quendrift" / "identity.json"));
    AgentProcess agent(dir, {}, QUENDRIFT_AGENT_PATH,
                       {"/usr/bin/unshare", "--mount", "--net", "/bin/sh", "-c",
                        "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$1\"", folder});
    if (!agent.waitFor("Pelmora opened")) GTEST_SKIP() << "no private read-only mount here: " << agent.output();
    EXPECT_TRUE(agent.waitForTerminal("Nobody can pair: the agent cannot store its files in " + folder + " (",
                                      std::chrono::seconds(10)))
        << agent.output();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0) << agent.output();
    EXPECT_EQ(agent.terminal().find("Pair a viewer with this link"), std::string::npos) << agent.output();
}

TEST(AgentProcess, OutlivesItsLogPipe) {
    TempDir dir;
    AgentProcess agent(dir);
    ASSERT_TRUE(agent.waitFor("Pelmora opened")) << agent.output();
    agent.closeLog();
    agent.signal(SIGUSR1);  // logs a line into the broken pipe
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0) << "a write into a closed pipe must not end the agent (SIGPIPE is 13)";
}

// A closed terminal hangs up on the agent. With its dashboard open the agent goes on without the
// terminal; without one the terminal was its only face, and it ends as on SIGTERM, in order.
TEST(AgentProcess, AClosedTerminalEndsTheAgentInOrderOnlyWhenItHasNoDashboard) {
    std::string why;
    auto server = testing::XvfbServer::start(640, 480, why);
    const struct {
        const char* name;
        std::vector<std::string> environment;
        bool goesOn;
    } cases[] = {
        {"without a display", {}, false},
        {"with the dashboard", {server ? "DISPLAY=" + server->display() : ""}, true},
        {"with the dashboard switched off", {server ? "DISPLAY=" + server->display() : "", "QUENDRIFT_DASHBOARD=off"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.environment.size() && !server) {
            std::cout << "skipped " << c.name << ": " << why << "\n";
            continue;
        }
        TempDir dir;
        AgentProcess agent(dir, c.environment);
        ASSERT_TRUE(agent.waitFor("Pelmora opened")) << agent.output();
        agent.signal(SIGHUP);
        if (c.goesOn) {
            ASSERT_TRUE(agent.waitFor("The terminal was closed (SIGHUP): the agent goes on with its dashboard"))
                << agent.output();
            agent.signal(SIGUSR1);
            ASSERT_TRUE(agent.waitFor("View shortcut requested by signal")) << agent.output();
            EXPECT_TRUE(agent.running()) << agent.output();
            agent.signal(SIGTERM);
        } else {
            ASSERT_TRUE(agent.waitFor("Terminating on signal SIGHUP")) << agent.output();
        }
        ASSERT_TRUE(agent.waitFor("Pelmora terminated")) << agent.output();
        EXPECT_EQ(agent.wait(), 0) << "exit 129 is a hangup that skipped the shutdown\n" << agent.output();
    }
}

// The same through a real terminal: the agent runs on a pseudo-terminal as its controlling terminal,
// and the terminal's window closes (its master side goes). The kernel hangs up on the agent, which
// ends in order rather than dying of the hangup (status 129).
TEST(AgentProcess, ClosingItsTerminalWindowEndsTheHeadlessAgentInOrder) {
    TempDir dir;
    platform::FileDescriptor master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master.valid());
    ASSERT_EQ(grantpt(master.get()), 0);
    ASSERT_EQ(unlockpt(master.get()), 0);
    const std::string terminal = ptsname(master.get());
    int log[2];
    ASSERT_EQ(pipe2(log, O_CLOEXEC), 0);
    platform::FileDescriptor logRead(log[0]), logWrite(log[1]);

    std::vector<std::string> environment = testing::agentEnvironment(dir);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);  // a session of its own: the terminal becomes its
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminal.c_str(), O_RDWR, 0);  // controlling one
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, logWrite.get(), STDERR_FILENO);
    std::string program = QUENDRIFT_AGENT_PATH;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    logWrite.reset();

    // The log until `text` appears; the terminal's output is drained meanwhile.
    std::string logged;
    auto waitFor = [&](const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (logged.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd fds[2] = {{logRead.get(), POLLIN, 0}, {master.valid() ? master.get() : -1, POLLIN, 0}};
            if (poll(fds, 2, 200) <= 0) continue;
            char buffer[4096];
            if (fds[1].revents & POLLIN) {
                ssize_t drained = read(master.get(), buffer, sizeof buffer);
                (void)drained;
            }
            if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(logRead.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            logged.append(buffer, std::size_t(n));
        }
        return logged.find(text) != std::string::npos;
    };
    EXPECT_TRUE(waitFor("Pelmora opened")) << logged;
    master.reset();  // the terminal window closes
    EXPECT_TRUE(waitFor("Pelmora terminated")) << logged;
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) : "exit " + std::to_string(WEXITSTATUS(status)))
        << "\n" << logged;
}

TEST(AgentProcess, RemovesTemporaryFilesAnEarlierRunLeftBehind) {
    TempDir dir;
    std::filesystem::create_directories(dir / "data" / "Quendrift");
    std::filesystem::create_directories(dir / "config" / "autostart");
    const struct {
        std::filesystem::path path;
        bool stale;
    } files[] = {
        {dir / "data" / "Quendrift" / "devices.json.tmp-0123456789ab", true},
        {dir / "data" / "Quendrift" / "identity.json.tmp-ba9876543210", true},
        {dir / "config" / "autostart" / "dev.quendrift.agent.desktop.tmp-00000000ffff", true},
        {dir / "data" / "Quendrift" / "notes.tmp-kept", false},
        {dir / "config" / "autostart" / "other.desktop.tmp-00000000ffff", false},  // not the agent's
    };
    for (const auto& file : files) std::ofstream(file.path) << "partial";

    AgentProcess agent(dir);
    ASSERT_TRUE(agent.waitFor("Pelmora opened")) << agent.output();
    for (const auto& file : files) EXPECT_EQ(std::filesystem::exists(file.path), !file.stale) << file.path;
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0) << agent.output();
}

TEST(AgentProcess, AnswersHelpAndVersionAndRefusesOtherArguments) {
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string line;  // a line of what it prints
    } cases[] = {
        {{"--help"}, 0, "Usage: quendrift-agent [--help | --version]"},
        {{"-h"}, 0, "  QUENDRIFT_LAN_PORTS              network interfaces that count as LAN ports, by name, comma-separated"},
        {{"--version"}, 0, std::string("quendrift-agent ") + QUENDRIFT_VERSION},
        {{"--port", "5"}, 2, "quendrift-agent: unexpected argument '--port'"},
        {{"--help", "--verbose"}, 2, "quendrift-agent: unexpected argument '--verbose'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        std::vector<std::string> argv{QUENDRIFT_AGENT_PATH};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        testing::Child agent(argv);
        auto line = agent.lineMatching([&](const std::string& l) { return l == c.line; });
        EXPECT_TRUE(line) << agent.transcript();
        EXPECT_EQ(agent.exitCode(10), c.status) << "the agent answers and ends; it never starts sharing";
    }
}

// --help is where a person looks for what the agent can be told: every setting the code reads from the
// environment, and every command its terminal takes, is named there.
TEST(AgentProcess, HelpNamesEverySettingTheCodeReadsAndEveryTerminalCommand) {
    namespace fs = std::filesystem;
    testing::Child help({QUENDRIFT_AGENT_PATH, "--help"});
    help.lineMatching([](const std::string&) { return false; }, 10);
    ASSERT_EQ(help.exitCode(10), 0) << help.transcript();
    const std::string text = help.transcript();
    auto section = [&](const std::string& title) {
        auto begin = text.find(title + "\n");
        if (begin == std::string::npos) return std::string();
        begin += title.size() + 1;
        return text.substr(begin, text.find("\n\n", begin) - begin);
    };
    // The left column of a section: what a line names.
    auto named = [](const std::string& lines) {
        std::vector<std::string> names;
        std::istringstream in(lines);
        for (std::string line; std::getline(in, line);) {
            auto first = line.find_first_not_of(' ');
            if (first == 2) names.push_back(line.substr(2, line.find("  ", 2) - 2));
        }
        return names;
    };
    const auto settings = named(section("Environment:"));
    const auto commands = named(section("Typed on its terminal:"));
    ASSERT_FALSE(settings.empty()) << text;
    ASSERT_FALSE(commands.empty()) << text;

    // Literal strings in the sources that `pattern` begins, up to the closing quote.
    auto literals = [](const std::vector<fs::path>& files, const std::string& pattern) {
        std::set<std::string> found;
        for (const auto& file : files) {
            std::ifstream in(file);
            const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            for (auto at = source.find(pattern); at != std::string::npos; at = source.find(pattern, at + 1)) {
                auto begin = at + pattern.size();
                found.insert(source.substr(begin, source.find('"', begin) - begin));
            }
        }
        return found;
    };
    std::vector<fs::path> sources, terminal;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(QUENDRIFT_SOURCE_DIR) / "src")) {
        const auto& path = entry.path();
        if (path.extension() != ".cpp" && path.extension() != ".hpp") continue;
        sources.push_back(path);
        if (path.parent_path().filename() == "app" && path.filename().string().starts_with("Terminal"))
            terminal.push_back(path);
    }
    auto read = literals(sources, "getenv(\"QUENDRIFT_");
    ASSERT_FALSE(read.empty()) << "the scan finds what the code reads";
    std::set<std::string> wanted;
    for (const auto& name : read) wanted.insert("QUENDRIFT_" + name);
    wanted.insert(platform::XdgAutostartLoginItems::loginMarker);  // read by its constant's name
    for (const auto& name : wanted)
        EXPECT_TRUE(std::any_of(settings.begin(), settings.end(),
                                [&](const std::string& line) { return line == name || line.starts_with(name + "="); }))
            << name << " is read but --help does not name it:\n"
            << text;

    // The commands the terminal's face compares a typed line with.
    std::set<std::string> typed;
    for (const char* pattern : {"typed == \"", "typed != \"", "typed.rfind(\""})
        for (const auto& command : literals(terminal, pattern)) typed.insert(command);
    ASSERT_TRUE(typed.contains("stop") && typed.contains("mark")) << "the scan finds the terminal's commands";
    for (const auto& command : typed) {
        bool shown = std::any_of(commands.begin(), commands.end(), [&](const std::string& line) {
            for (std::size_t at = line.find(command); at != std::string::npos; at = line.find(command, at + 1)) {
                auto end = at + command.size();
                bool before = at == 0 || !std::isalnum(static_cast<unsigned char>(line[at - 1]));
                bool after = end == line.size() || !std::isalnum(static_cast<unsigned char>(line[end]));
                if (before && after) return true;
            }
            return false;
        });
        EXPECT_TRUE(shown) << "the terminal takes \"" << command << "\" but --help does not name it:\n" << text;
    }
}

// A person follows the README after `scripts/run`: every program it runs from the build folder is one
// that scripts/run builds.
TEST(AgentProcess, ScriptsRunBuildsEveryProgramTheReadmeRunsFromTheBuild) {
    auto text = [](const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string readme = text(std::filesystem::path(QUENDRIFT_SOURCE_DIR) / "README.md");
    const std::string run = text(std::filesystem::path(QUENDRIFT_SOURCE_DIR) / "scripts" / "run");
    const auto targets = run.find("--target");
    ASSERT_NE(targets, std::string::npos) << run;
    std::istringstream built(run.substr(targets, run.find('\n', targets) - targets));
    std::set<std::string> names{std::istream_iterator<std::string>(built), {}};
    std::set<std::string> runs;
    for (const std::string folder : {"build/tools/", "build/src/app/"})
        for (auto at = readme.find(folder); at != std::string::npos; at = readme.find(folder, at + 1)) {
            auto begin = at + folder.size();
            auto end = readme.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", begin);
            if (end > begin) runs.insert(readme.substr(begin, end - begin));
        }
    ASSERT_TRUE(runs.contains("quendrift-agent") && runs.contains("quendrift-fake-signal")) << "the scan finds them";
    for (const auto& program : runs) EXPECT_TRUE(names.contains(program)) << program << " is not built by scripts/run";
}

// The README's list of the names `key` takes is the agent's own table, word for word: a person who
// guesses a name ("return") finds the real one ("enter") there.
TEST(AgentProcess, TheReadmeNamesEveryKeyTheAgentTakes) {
    std::ifstream in(std::filesystem::path(QUENDRIFT_SOURCE_DIR) / "README.md");
    const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto begin = readme.find("`key` takes these names");
    ASSERT_NE(begin, std::string::npos);
    const std::string list = readme.substr(begin, readme.find("\n\n", begin) - begin);
    for (const auto& [name, code] : RemoteInput::keys()) {
        const bool letterOrDigit = name.size() == 1;  // said as the ranges a to z and 0 to 9
        if (letterOrDigit) continue;
        EXPECT_NE(list.find("`" + name + "`"), std::string::npos) << name << " is missing from the README's key names";
    }
    for (const char* range : {"`a` to `z`", "`0` to `9`"}) EXPECT_NE(list.find(range), std::string::npos) << range;
    EXPECT_TRUE(RemoteInput::keys().contains("a") && RemoteInput::keys().contains("z") &&
                RemoteInput::keys().contains("0") && RemoteInput::keys().contains("9"));
}

// `cmake --install` puts the agent and the tools into a prefix; the installed agent's first launch
// from the user's program folder registers it at login, and the entry starts that installed agent.
TEST(AgentProcess, InstallsToAPrefixAndTheLoginEntryStartsTheInstalledAgent) {
    namespace fs = std::filesystem;
    TempDir dir;
    const fs::path prefix = dir / ".local";  // HOME is the temporary folder: ~/.local/bin
    testing::Child install({QUENDRIFT_CMAKE_COMMAND, "--install", QUENDRIFT_BUILD_DIR, "--prefix", prefix.string()});
    install.lineMatching([](const std::string&) { return false; }, 120);
    ASSERT_EQ(install.exitCode(120), 0) << install.transcript();
    for (const char* program : {"quendrift-agent", "quendrift-test-viewer", "quendrift-fake-signal"})
        EXPECT_EQ(access((prefix / "bin" / program).c_str(), X_OK), 0) << program << " is not installed\n"
                                                                         << install.transcript();
    const fs::path agentPath = prefix / "bin" / "quendrift-agent";
    ASSERT_TRUE(fs::exists(agentPath));

    AgentProcess agent(dir, {}, agentPath.string());
    ASSERT_TRUE(agent.waitFor("Pelmora opened")) << agent.output();
    const fs::path entry = dir / "config" / "autostart" / platform::XdgAutostartLoginItems::entryFileName;
    std::ifstream in(entry);
    ASSERT_TRUE(in) << "no autostart entry was written\n" << agent.output();
    std::optional<std::vector<std::string>> command;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Exec=", 0) == 0) command = platform::XdgAutostartLoginItems::parseExec(line.substr(5));
    ASSERT_TRUE(command);
    ASSERT_EQ(command->size(), 3u);
    EXPECT_EQ(command->back(), fs::canonical(agentPath).string()) << "the entry must start the installed agent";
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0) << agent.output();
}

}  // namespace
}  // namespace quendrift
