/*
 * Moves typed lines from a reader thread to the main queue, and writes text to standard output.
 * The reader blocks in poll on two descriptors, the input and an eventfd; the destructor writes to
 * the second to end it. The callback lives in a block that queued tasks share, so a task that runs
 * after the console is gone finds it empty and does nothing.
 */
#include "platform/linux/system/TerminalConsole.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>

namespace quendrift::platform {

// What the reader thread hands over, and whether anyone still takes it.
struct TerminalConsole::Lines {
    std::mutex mutex;
    std::function<void(const std::string&)> onLine;
};

TerminalConsole::TerminalConsole(MainQueue& queue, std::function<void(const std::string& line)> onLine, int input)
    : queue_(queue), input_(input), lines_(std::make_shared<Lines>()) {
    wake_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!wake_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
    lines_->onLine = std::move(onLine);
    // Started last, because the thread uses wake_ at once and lines_ with the first line.
    reader_ = std::thread([this] { readLines(); });
}

TerminalConsole::~TerminalConsole() {
    {
        // Cleared before the reader is stopped, so that lines already queued deliver nothing.
        std::lock_guard lock(lines_->mutex);
        lines_->onLine = nullptr;
    }
    const std::uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    reader_.join();
}

bool TerminalConsole::interactive() { return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO); }

void TerminalConsole::write(const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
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
    for (;;) {
        pollfd wait[2] = {{input_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        int ready = ::poll(wait, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || wait[1].revents != 0) return;  // released
        ssize_t count = ::read(input_, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;  // end of input
        pending.append(buffer, std::size_t(count));
        // One read may hold several lines or part of one: "ab\ncd" posts "ab" and keeps "cd" for
        // the next read. Text without a newline at the end of the input is not delivered.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            queue_.post([lines = lines_, line = std::move(line)] {
                std::function<void(const std::string&)> onLine;
                {
                    // Copied under the lock but called outside it: the destructor takes the same
                    // mutex, so a callback that destroys the console would otherwise deadlock.
                    std::lock_guard lock(lines->mutex);
                    onLine = lines->onLine;
                }
                if (onLine) onLine(line);
            });
        }
    }
}

}  // namespace quendrift::platform
