#include "platform/TerminalConsole.hpp"

#include "platform/sim/ManualQueue.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace quendrift::platform {
namespace {

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe(fds) == 0) read = fds[0], write = fds[1];
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    void send(const std::string& text) const { ASSERT_EQ(::write(write, text.data(), text.size()), ssize_t(text.size())); }
};

// Lines reach the main queue whole, however the input is split; releasing the console while its
// input stays open and silent returns at once (the reader sleeps in the kernel, with no time-out to
// notice a release by).
TEST(TerminalConsole, HandsOverWholeLinesAndStopsOnReleaseWhileTheInputStaysOpen) {
    sim::ManualQueue queue;
    Pipe input;
    ASSERT_GE(input.read, 0);
    std::vector<std::string> lines;
    {
        TerminalConsole console(queue, [&](const std::string& line) { lines.push_back(line); }, input.read);
        input.send("yes\r\nsec");
        input.send("ond\n");
        ASSERT_TRUE(queue.runUntil([&] { return lines.size() == 2; }));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"yes", "second"}));
    input.send("late\n");
    queue.runUntilIdle();
    EXPECT_EQ(lines.size(), 2u);
}

TEST(TerminalConsole, EndOfInputEndsReadingWithTheLinesBeforeIt) {
    sim::ManualQueue queue;
    Pipe input;
    std::vector<std::string> lines;
    TerminalConsole console(queue, [&](const std::string& line) { lines.push_back(line); }, input.read);
    input.send("last\npartial");
    ::close(input.write);
    input.write = -1;
    ASSERT_TRUE(queue.runUntil([&] { return !lines.empty(); }));
    queue.runUntilIdle();
    EXPECT_EQ(lines, (std::vector<std::string>{"last"}));
}

}  // namespace
}  // namespace quendrift::platform
