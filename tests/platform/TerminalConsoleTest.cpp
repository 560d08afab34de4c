#include "platform/linux/system/TerminalConsole.hpp"

#include "platform/FileDescriptor.hpp"
#include "platform/sim/ManualQueue.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace quendrift::platform {
namespace {

struct Pipe {
    FileDescriptor read, write;
    Pipe() {
        int fds[2];
        if (::pipe(fds) == 0) read.reset(fds[0]), write.reset(fds[1]);
    }
    void send(const std::string& text) const {
        ASSERT_EQ(::write(write.get(), text.data(), text.size()), ssize_t(text.size()));
    }
};

// Lines reach the main queue whole, however the input is split; releasing the console while its
// input stays open and silent returns at once (the reader sleeps in the kernel, with no time-out to
// notice a release by).
TEST(TerminalConsole, HandsOverWholeLinesAndStopsOnReleaseWhileTheInputStaysOpen) {
    sim::ManualQueue queue;
    Pipe input;
    ASSERT_TRUE(input.read.valid());
    std::vector<std::string> lines;
    {
        TerminalConsole console(queue, [&](const std::string& line) { lines.push_back(line); }, input.read.get());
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
    TerminalConsole console(queue, [&](const std::string& line) { lines.push_back(line); }, input.read.get());
    input.send("last\npartial");
    input.write.reset();
    ASSERT_TRUE(queue.runUntil([&] { return !lines.empty(); }));
    queue.runUntilIdle();
    EXPECT_EQ(lines, (std::vector<std::string>{"last"}));
}

}  // namespace
}  // namespace quendrift::platform
