// The built agent as a process: it starts without a desktop, keeps running on SIGUSR1, and ends in
// order on SIGTERM. The test waits on the agent's own log lines, never on the clock.

#include "support/TempDir.hpp"
#include "support/Xvfb.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace quendrift {
namespace {

using testing::TempDir;

class AgentProcess {
public:
    explicit AgentProcess(const TempDir& dir, std::vector<std::string> extraEnvironment = {}) {
        std::vector<std::string> environment = testing::agentEnvironment(dir);
        for (auto& entry : extraEnvironment) environment.push_back(std::move(entry));
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);

        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        std::string program = QUENDRIFT_AGENT_PATH;
        char* argv[] = {program.data(), nullptr};
        int error = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        stderr_ = fds[0];
        if (error != 0) throw std::runtime_error("cannot start the agent");
    }

    ~AgentProcess() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (stderr_ >= 0) close(stderr_);
    }

    // Reads the agent's log until `text` appears (true), the agent closes its log, or `limit` passes.
    bool waitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto at = output_.find(text, searchedUpTo_); at != std::string::npos) {
                searchedUpTo_ = at + text.size();
                return true;
            }
            if (!readMore(deadline)) return false;
        }
    }

    void signal(int number) { kill(pid_, number); }
    pid_t pid() const { return pid_; }
    bool running() {
        int status = 0;
        return waitpid(pid_, &status, WNOHANG) == 0;
    }
    // The exit status once the agent has ended.
    int wait() {
        // Read the log to its end first: an agent blocked on a full log would never exit.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (readMore(deadline)) {
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::string& output() const { return output_; }
    // Closes the test's end of the agent's log: its next log line meets a broken pipe.
    void closeLog() {
        close(stderr_);
        stderr_ = -1;
    }

private:
    // Appends what the agent wrote next; false at the end of its log or at the deadline.
    bool readMore(std::chrono::steady_clock::time_point deadline) {
        if (stderr_ < 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fd{stderr_, POLLIN, 0};
        if (poll(&fd, 1, int(left.count())) <= 0) return true;
        char buffer[4096];
        ssize_t n = read(stderr_, buffer, sizeof buffer);
        if (n <= 0) return false;
        output_.append(buffer, std::size_t(n));
        return true;
    }

    pid_t pid_ = 0;
    int stderr_ = -1;
    bool exited_ = false;
    std::string output_;
    std::size_t searchedUpTo_ = 0;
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
    };
    const std::string dashboard = "The dashboard opens on the X display " + (server ? server->display() : "");
    const std::string simulated = "Displays, windows, capture and permissions are simulated";
    for (const auto& c : std::vector<Case>{
             {"no display", {}, simulated, true, false, "-"},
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
            if (c.dashboard != "-" && !c.dashboard.empty())
                EXPECT_NE(agent.output().find(c.dashboard), std::string::npos) << agent.output();
            agent.signal(SIGTERM);
            // With the dashboard the coordinator's thread ends first, then Qt's loop: the order still holds.
            ASSERT_TRUE(agent.waitFor("Pelmora terminated")) << agent.output();
            EXPECT_EQ(agent.wait(), 0) << agent.output();
            if (c.dashboard == "-")
                EXPECT_EQ(agent.output().find("The dashboard opens"), std::string::npos) << agent.output();
        } else {
            EXPECT_EQ(agent.wait(), 1) << agent.output();
        }
    }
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

}  // namespace
}  // namespace quendrift
