// The window memory's commands on the terminal, over a coordinator with scripted windows: marking
// after the pause, restoring with its counts, forgetting on a screen lock, and the simulated desktop
// that has no windows to remember.

#include "app/TerminalWindowMemory.hpp"

#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/SimSessionMonitor.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using Recovery = windows::WorkspaceWindowRecovery;

// The two screens stand side by side, A over x 0 to 1919 and B from 1920, so adding 1920 to a
// window's x moves it to the same spot on B.
const Recovery::Screen screenA{1, "A", {{0, 0}, {1920, 1080}}, 1, 1920, 1080, 60, 0};
const Recovery::Screen screenB{2, "B", {{1920, 0}, {1920, 1080}}, 1, 1920, 1080, 60, 0};

// The single `window` is the whole scripted desktop: the target's callbacks read and write it, and
// a test moves it by assigning to it. `queue` is declared first because `session` is built on it.
struct TerminalWindowMemoryTest : ::testing::Test {
    sim::ManualQueue queue;
    sim::SimSessionMonitor session{queue};
    Recovery::Window window{7, 500, {{100, 100}, {400, 300}}, screenA};
    std::string shown;
    std::shared_ptr<Recovery> recovery;
    std::shared_ptr<TerminalWindowMemory> memory;

    void SetUp() override {
        Recovery::Options options;
        options.ownProcess = 42;
        options.workerQueue = queue.makeSerialQueue("test.recovery");
        options.sleep = [](double) {};
        recovery = Recovery::make(
            queue, [] { return std::optional<std::int32_t>(500); },
            [this](std::int32_t) {
                Recovery::Target t;
                // Taken when the target is looked up, while `read` below returns the window as it
                // stands at each call.
                t.original = window;
                t.read = [this] { return std::optional(window); };
                t.destination = [] { return std::optional(screenA); };
                t.canSetPosition = [] { return true; };
                // Ignores the callback it is given and puts the window on screen A whatever the
                // point, so it only suits moves back to A.
                t.setPosition = [this](Point p, const std::function<bool()>&) {
                    window.bounds.origin = p;
                    window.screen = screenA;
                    return true;
                };
                return std::optional(t);
            },
            options);
        recovery->observeSession(session);
        memory = TerminalWindowMemory::make(queue, recovery, [this](const std::string& text) { shown += text; });
    }
    // Emptying `shown` on return means each call yields only the text printed since the last take.
    std::string type(const std::string& line) {
        EXPECT_TRUE(memory->line(line));
        queue.runUntilIdle();
        return std::exchange(shown, std::string());
    }
};

TEST_F(TerminalWindowMemoryTest, MarksAfterThePauseRestoresWithItsCountsAndSaysWhenALockForgotTheMarks) {
    // Called directly because `type` expects the line to be accepted, and this one must be
    // declined.
    EXPECT_FALSE(memory->line("status"));
    EXPECT_NE(type("restore").find("No window is marked"), std::string::npos);

    EXPECT_NE(type("mark").find("read in 3 seconds"), std::string::npos);
    // Running the queue until idle inside `type` printed only the announcement; the mark itself
    // needs the clock to move.
    queue.advance(TerminalWindowMemory::markDelay);
    EXPECT_EQ(std::exchange(shown, {}), "Marked. 1 window is marked.\n");

    // A display was added and the system carried the window onto it.
    window.bounds.origin.x += 1920;
    // Bounds and screen are separate fields here, so both must change: x goes from 100 to 2020,
    // which lies on B.
    window.screen = screenB;
    EXPECT_EQ(type("restore"), "Available: 1 to put back, 0 in place, 0 skipped.\n"
                               "Restored 1, 0 in place, 0 skipped. 1 window is marked.\n");
    EXPECT_EQ(window.bounds.origin, (Point{100, 100}));

    // No typed line causes this message, so the queue is run and the text taken by hand.
    session.lockScreen();
    queue.runUntilIdle();
    EXPECT_NE(std::exchange(shown, {}).find("forgotten"), std::string::npos);
    EXPECT_EQ(recovery->markedCount(), 0u);
}

TEST(TerminalWindowMemoryWithoutWindows, SaysThatTheSimulatedDesktopHasNone) {
    sim::ManualQueue queue;
    std::string shown;
    auto memory = TerminalWindowMemory::make(queue, nullptr, [&](const std::string& text) { shown += text; });
    for (const char* command : {"mark", "restore", "forget"}) {
        // Cleared each time so that one command's answer cannot satisfy the check for the next.
        // The queue is never run, so the answer must come from within `line`.
        shown.clear();
        EXPECT_TRUE(memory->line(command));
        EXPECT_NE(shown.find("needs the X11 desktop"), std::string::npos) << command;
    }
}

}  // namespace
}  // namespace quendrift
