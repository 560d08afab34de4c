/*
 * Reads standard input on a thread of its own, cuts it into lines and posts each one to the main
 * queue, where the callback runs; writing goes straight to standard output on the caller's thread.
 * The callback sits in a mutex-guarded block that posted jobs share, so a line still queued after
 * destruction finds no callback and is dropped.
 */
#include "platform/TerminalConsole.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace quendrift::platform {

// What the reader thread hands over, and whether anyone still takes it.
struct TerminalConsole::Lines {
    std::mutex mutex;
    std::function<void(const std::string&)> onLine;
};

namespace {
// How long the reader waits for input before it looks whether it should stop.
constexpr int stopCheckMilliseconds = 200;
}  // namespace

TerminalConsole::TerminalConsole(MainQueue& queue, std::function<void(const std::string& line)> onLine)
    : queue_(queue), lines_(std::make_shared<Lines>()) {
    lines_->onLine = std::move(onLine);
    reader_ = std::thread([this] { readLines(); });
}

TerminalConsole::~TerminalConsole() {
    {
        std::lock_guard lock(lines_->mutex);
        lines_->onLine = nullptr;
    }
    // An idle reader sees the flag once its poll times out, after about 200 ms at most, and the
    // join waits for that.
    stopping_ = true;
    reader_.join();
}

bool TerminalConsole::interactive() { return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO); }

void TerminalConsole::write(const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // A write may take only part of the text: with 10 bytes left and 4 written, the loop goes
        // on with the other 6.
        ssize_t written = ::write(STDOUT_FILENO, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        left -= std::size_t(written);
    }
}

void TerminalConsole::readLines() {
    std::string pending;
    char buffer[512];
    while (!stopping_) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        int ready = ::poll(&input, 1, stopCheckMilliseconds);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return;
        if (ready == 0) continue;
        ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;  // end of input
        pending.append(buffer, std::size_t(count));
        // One read can hold several lines or part of one: "ab\ncd" posts "ab" and keeps "cd" until
        // its newline arrives.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            queue_.post([lines = lines_, line = std::move(line)] {
                std::function<void(const std::string&)> onLine;
                {
                    // The callback is copied out so that it runs without the mutex held.
                    std::lock_guard lock(lines->mutex);
                    onLine = lines->onLine;
                }
                if (onLine) onLine(line);
            });
        }
    }
}

}  // namespace quendrift::platform
