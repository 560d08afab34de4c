// The window memory on real X11 windows: Xvfb with openbox, the windows read and moved through the X11
// access layer, displays from the simulated display system laid over the screen (display A its left
// half; B, added after the marks were prepared, its right half).

#include "windows/NativeWindow.hpp"

#include "platform/linux/system/ProcRunningApplications.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/SimDisplaySystem.hpp"
#include "platform/sim/SimSessionMonitor.hpp"
#include "platform/linux/x11/X11WindowAccess.hpp"
#include "platform/linux/x11/X11WindowList.hpp"
#include "platform/linux/x11/X11WindowServer.hpp"
#include "support/InputRecorder.hpp"
#include "support/ManagedWindows.hpp"
#include "support/Xvfb.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace quendrift::windows {
namespace {

using Recovery = WorkspaceWindowRecovery;
using testing::waitFor;
using Status = Recovery::Status;

Rect at(double x, double y, double w, double h) { return {{x, y}, {w, h}}; }

class X11WindowRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        server = testing::XvfbServer::start(3840, 1080, why);
        if (!server) GTEST_SKIP() << why;
        startWindowManager();
        if (IsSkipped()) return;
        connection = platform::x11::XcbConnection::open(server->display());
        windows = std::make_shared<platform::x11::X11WindowServer>(connection);
        access = std::make_shared<platform::x11::X11WindowAccess>(connection);
        displayA = displays->plugIn(sim::SimDisplaySystem::monitor("A", 1));
        displays->move(displayA, {0, 0});
        Recovery::Options options;
        options.ownProcess = std::int32_t(getpid());
        // A real window manager settles a move in its own time: a longer pause between the reads that
        // verify a restored window than a desktop needs.
        options.sleep = [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
        recovery = makeSystemWindowRecovery(queue, access, windows, displays,
                                            std::make_shared<platform::ProcRunningApplications>(), session, options);
    }
    void TearDown() override {
        manager.reset();
    }
    void startWindowManager() {
        std::string why;
        manager = testing::WindowManager::start(server->display(), why);
        if (!manager) GTEST_SKIP() << why;
    }

    std::optional<Rect> frame(const testing::TestWindow& w) const { return windows->frameOf(w.id()); }
    bool put(testing::TestWindow& w, Rect to) { return testing::putWindow(*windows, w, to); }
    bool activate(const testing::TestWindow& w) { return testing::activateWindow(*connection, *access, w, owner); }

    void run(Task<void> task) {
        auto handle = spawn(queue, std::move(task));
        queue.runUntilIdle();
        ASSERT_TRUE(handle.isFinished());
    }
    void markFront(const testing::TestWindow& w) {
        ASSERT_TRUE(activate(w));
        run(recovery->markFrontWindow());
    }

    // Owned by another process that runs as long as the test: its parent stands in for the application.
    const std::int32_t owner = std::int32_t(getppid());
    sim::ManualQueue queue;
    std::unique_ptr<testing::XvfbServer> server;
    std::unique_ptr<testing::WindowManager> manager;
    std::shared_ptr<platform::x11::XcbConnection> connection;
    std::shared_ptr<platform::x11::X11WindowServer> windows;
    std::shared_ptr<platform::x11::X11WindowAccess> access;
    std::shared_ptr<sim::SimDisplaySystem> displays = std::make_shared<sim::SimDisplaySystem>(queue);
    std::shared_ptr<sim::SimSessionMonitor> session = std::make_shared<sim::SimSessionMonitor>(queue);
    platform::DisplayID displayA = 0;
    std::shared_ptr<Recovery> recovery;
};

TEST_F(X11WindowRecoveryTest, AWindowCarriedToTheAddedDisplayIsPutBackAClosedOneIsSkipped) {
    testing::TestWindow closed(server->display(), 100, 100, 400, 300, "Closed", owner);
    testing::TestWindow carried(server->display(), 600, 150, 400, 300, "Carried", owner, 1);  // a terminal's border
    testing::TestWindow untouched(server->display(), 1100, 200, 400, 300, "Untouched", owner);
    ASSERT_TRUE(waitFor([&] { return frame(closed) && frame(carried) && frame(untouched); }));
    ASSERT_TRUE(put(closed, at(100, 100, 400, 300)));
    ASSERT_TRUE(put(carried, at(600, 150, 400, 300)));
    ASSERT_TRUE(put(untouched, at(1100, 200, 400, 300)));

    markFront(closed);
    ASSERT_EQ(recovery->status().get(), Status::marked());
    markFront(carried);
    markFront(untouched);
    markFront(carried);  // marking twice keeps one entry
    ASSERT_EQ(recovery->status().get(), Status::marked());
    ASSERT_EQ(recovery->markedCount(), 3u);
    EXPECT_EQ(recovery->marks()[1].id, carried.id());
    EXPECT_EQ(recovery->marks()[1].bounds, at(600, 150, 400, 300));

    run(recovery->prepare());
    EXPECT_EQ(recovery->status().get(), Status::marked());

    // Display B is added; the system carries one window onto it, at the same place on B as it had on A.
    auto displayB = displays->plugIn(sim::SimDisplaySystem::monitor("B", 2));
    displays->move(displayB, {1920, 0});
    closed.destroy();
    ASSERT_TRUE(put(carried, at(1920 + 600, 150, 400, 300)));
    ASSERT_TRUE(waitFor([&] { return !frame(closed); }));

    run(recovery->finish(true));
    ASSERT_EQ(recovery->status().get(), Status::available({1, 1, 1}));

    run(recovery->restore());
    EXPECT_EQ(recovery->status().get(), Status::restored({1, 1, 1}));
    EXPECT_EQ(frame(carried), at(600, 150, 400, 300));  // as the server has it now
    EXPECT_EQ(frame(untouched), at(1100, 200, 400, 300));
    EXPECT_EQ(recovery->markedCount(), 2u);
}

TEST_F(X11WindowRecoveryTest, DialogsTransientsAndALockedSessionCannotBeMarked) {
    testing::TestWindow main(server->display(), 100, 100, 400, 300, "Main", owner);
    ASSERT_TRUE(waitFor([&] { return frame(main).has_value(); }));
    ASSERT_TRUE(put(main, at(100, 100, 400, 300)));

    testing::TestWindow dialog(server->display(), 700, 100, 300, 200, "Dialog", owner);
    dialog.setAtoms("_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_DIALOG"});
    testing::TestWindow sheet(server->display(), 1200, 100, 300, 200, "Sheet", owner);
    const std::uint32_t parent = main.id();
    sheet.setProperty("WM_TRANSIENT_FOR", "WINDOW", 32, &parent, 1);
    ASSERT_TRUE(waitFor([&] { return frame(dialog) && frame(sheet); }));

    for (auto* w : {&dialog, &sheet}) {
        // The window manager may still hand the focus on (to a transient's parent, say) right after it
        // activated the window: marked again until the window was in front when it was read.
        for (int attempt = 0; attempt < 10; ++attempt) {
            markFront(*w);
            if (!(recovery->status().get() == Status::unavailable(Recovery::noFrontWindowText))) break;
        }
        EXPECT_EQ(recovery->status().get(), Status::unavailable(Recovery::unreadableWindowText));
        EXPECT_EQ(recovery->markedCount(), 0u);
    }

    // A standard window can be, until the screen locks.
    markFront(main);
    EXPECT_EQ(recovery->status().get(), Status::marked());
    session->lockScreen();
    queue.runUntilIdle();
    EXPECT_EQ(recovery->status().get(), Status::idle());
    markFront(main);
    EXPECT_EQ(recovery->status().get(), Status::unavailable(Recovery::unreadableWindowText));
}

// Either mark of a minimised window makes it one on its own: the desktop's hidden state, or the
// iconic state the window manager keeps for it.
TEST_F(X11WindowRecoveryTest, EitherMinimisedStateIsReadAsMinimised) {
    struct Case {
        const char* name;
        std::function<void(testing::TestWindow&)> minimise;
    };
    const Case cases[] = {
        {"hidden", [](testing::TestWindow& w) { w.setAtoms("_NET_WM_STATE", {"_NET_WM_STATE_HIDDEN"}); }},
        {"iconic", [](testing::TestWindow& w) {
             const std::uint32_t iconic[] = {3, 0};
             w.setProperty("WM_STATE", "WM_STATE", 32, iconic, 2);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TestWindow w(server->display(), 100, 100, 400, 300, c.name, owner);
        ASSERT_TRUE(waitFor([&] { return frame(w).has_value(); }));
        auto before = access->describe(w.id());
        ASSERT_TRUE(before);
        EXPECT_TRUE(before->standard);
        EXPECT_FALSE(before->minimised);
        c.minimise(w);
        w.sync();
        EXPECT_TRUE(waitFor([&] {
            auto now = access->describe(w.id());
            return now && now->minimised;
        }));
    }
}

TEST_F(X11WindowRecoveryTest, ASessionMonitorThatOnlyStandsInMarksNoWindowAndSaysWhy) {
    testing::TestWindow main(server->display(), 100, 100, 400, 300, "Main", owner);
    ASSERT_TRUE(waitFor([&] { return frame(main).has_value(); }));
    // Unlocked as far as it says, but it cannot know.
    auto standIn = std::make_shared<sim::SimSessionMonitor>(queue, "no system bus");
    Recovery::Options options;
    options.ownProcess = std::int32_t(getpid());
    recovery = makeSystemWindowRecovery(queue, access, windows, displays,
                                        std::make_shared<platform::ProcRunningApplications>(), standIn, options);
    EXPECT_EQ(recovery->movesRefused(), "no system bus");
    markFront(main);
    EXPECT_EQ(recovery->status().get(), Status::unavailable(Recovery::sessionUnknownText));
    EXPECT_EQ(recovery->markedCount(), 0u);
    // Its events change nothing.
    standIn->unlockScreen();
    queue.runUntilIdle();
    markFront(main);
    EXPECT_EQ(recovery->markedCount(), 0u);
}

}  // namespace
}  // namespace quendrift::windows
