#pragma once

// A child process for tests that run real daemons and tools: its output (stdout and stderr together)
// is read line by line; it dies with the test, even when the test crashes.

#include "platform/FileDescriptor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace quendrift::testing {

// A child process whose output (stdout and stderr together) the test reads line by line.
class Child {
public:
    // `input`: a file the process reads as its standard input (else it inherits ours).
    explicit Child(std::vector<std::string> argv, const std::string& input = {}) {
        // Ours close when the constructor ends; the child keeps its copies.
        platform::FileDescriptor in(input.empty() ? -1 : ::open(input.c_str(), O_RDONLY | O_CLOEXEC));
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        platform::FileDescriptor readEnd(fds[0]), writeEnd(fds[1]);
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls until exec. The child dies with the test, even when it crashes.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (in.valid()) dup2(in.get(), 0);
            dup2(writeEnd.get(), 1);
            dup2(writeEnd.get(), 2);
            execve(args[0], args.data(), environ);
            _exit(127);
        }
        output_ = std::move(readEnd);
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Every line read so far.
    const std::string& transcript() const { return transcript_; }

    // Waits for the process to end; its exit status, or -1 (also when it still runs after `seconds`,
    // if given).
    int exitCode(std::optional<double> seconds = std::nullopt) {
        int status = 0;
        if (pid_ <= 0) return -1;
        if (seconds) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(*seconds);
            pid_t ended = 0;
            while ((ended = waitpid(pid_, &status, WNOHANG)) == 0) {
                if (std::chrono::steady_clock::now() >= deadline) return -1;
                usleep(20000);
            }
            if (ended != pid_) return -1;
        } else if (waitpid(pid_, &status, 0) != pid_) {
            return -1;
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Reads lines until one satisfies `wanted` (returned) or `seconds` pass or the output ends.
    std::optional<std::string> lineMatching(const std::function<bool(const std::string&)>& wanted, double seconds = 10) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                transcript_ += line + "\n";
                if (wanted(line)) return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fd{output_.get(), POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buffer[4096];
            ssize_t n = read(output_.get(), buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    platform::FileDescriptor output_;
    std::string pending_;
    std::string transcript_;
};

}  // namespace quendrift::testing
