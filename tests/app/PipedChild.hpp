#pragma once

// What the black-box tests of the built agent share: a child process talked to through its standard
// input and output, and the access units of the H.264 stream a viewer wrote.

#include "platform/Bytes.hpp"
#include "platform/FileDescriptor.hpp"
#include "platform/NalUnits.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quendrift::testing {

using namespace std::chrono_literals;

// A child process with its standard input and output on pipes and its error output in a file.
class PipedChild {
public:
    PipedChild(std::vector<std::string> argv, std::vector<std::string> environment, const std::string& errorFile) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        platform::FileDescriptor childInput(in[0]);
        input_.reset(in[1]);
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        platform::FileDescriptor childOutput(out[1]);
        output_.reset(out[0]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, childInput.get(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, childOutput.get(), STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        int error = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The child's copies alone stay open: its exit ends our reads.
        childInput.reset();
        childOutput.reset();
        if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    ~PipedChild() {
        if (!exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Reads the output until `text` appears; true when it did before `limit`.
    bool waitFor(const std::string& text, std::chrono::seconds limit = 30s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto at = read_.find(text, searched_); at != std::string::npos) {
                searched_ = at + text.size();
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{output_.get(), POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
            if (n <= 0) return false;
            read_.append(buffer, std::size_t(n));
        }
    }
    // The output after the last text waited for, up to `end`.
    std::string nextUpTo(char end) {
        std::string text;
        for (;;) {
            if (searched_ < read_.size()) {
                char c = read_[searched_++];
                if (c == end) return text;
                text += c;
                continue;
            }
            if (!waitFor(std::string(1, end), 10s)) return text;
            searched_ -= 1;
        }
    }
    void write(const std::string& text) {
        if (::write(input_.get(), text.data(), text.size()) != ssize_t(text.size())) ADD_FAILURE() << "cannot write";
    }
    void signal(int number) { kill(pid_, number); }
    pid_t pid() const { return pid_; }
    // The exit status, or -1 when the child is still running after `limit`.
    int wait(std::chrono::seconds limit = 30s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // Keep its output flowing while it ends.
            pollfd p{output_.get(), POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buffer[4096];
                ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
                if (n > 0) read_.append(buffer, std::size_t(n));
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return -1;
    }
    const std::string& output() const { return read_; }

private:
    pid_t pid_ = 0;
    platform::FileDescriptor input_, output_;
    bool exited_ = false;
    std::string read_;
    std::size_t searched_ = 0;
};

// The access units of an H.264 stream written frame after frame. A picture may come in several slices:
// a new one begins with a slice that starts at the first macroblock, or with a unit other than a slice
// after a slice.
inline std::vector<Bytes> accessUnits(const Bytes& stream) {
    std::vector<Bytes> units;
    Bytes current;
    bool hasSlice = false;
    for (ByteView nal : platform::nal::splitAnnexB(stream)) {
        if (nal.size() < 2) continue;
        int type = platform::nal::unitType(platform::VideoCodec::h264, nal);
        bool slice = type == 1 || type == 5;
        bool startsPicture = slice && (nal[1] & 0x80) != 0;  // first_mb_in_slice, ue(v), is 0
        if (hasSlice && (startsPicture || !slice)) {
            units.push_back(std::exchange(current, {}));
            hasSlice = false;
        }
        current.insert(current.end(), {0, 0, 0, 1});
        current.insert(current.end(), nal.begin(), nal.end());
        hasSlice = hasSlice || slice;
    }
    if (hasSlice) units.push_back(std::move(current));
    return units;
}

}  // namespace quendrift::testing
