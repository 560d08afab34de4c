// The returned windows: which windows go back (a table), the put-back's budget, its limit for each
// window and its checks against a scripted window server, and real X windows moved back on Xvfb, with a
// window manager and without.

#include "windows/WorkspaceReturnedWindows.hpp"

#include "platform/sim/ManualQueue.hpp"
#include "platform/linux/x11/X11WindowList.hpp"
#include "platform/linux/x11/X11WindowServer.hpp"
#include "support/InputRecorder.hpp"
#include "support/ThreadGate.hpp"
#include "support/Xvfb.hpp"
#include "windows/limits.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace quendrift::windows {
namespace {

using Window = WorkspaceReturnedWindows::Window;
using Move = WorkspaceReturnedWindows::Move;

Rect at(double x, double y, double w, double h) { return {{x, y}, {w, h}}; }

const Rect display = at(1920, 0, 1920, 1080);

TEST(ReturnedWindowMovesTest, OnlyWindowsThatArrivedOnTheDisplayGoBack) {
    struct Case {
        std::string name;
        std::vector<Window> before, now;
        std::vector<Move> moves;
    };
    const std::vector<Case> cases = {
        {"arrived", {{1, 10, at(100, 100, 400, 300)}}, {{1, 10, at(2000, 100, 400, 300)}},
         {{{1, 10, at(2000, 100, 400, 300)}, at(100, 100, 400, 300)}}},
        {"arrivedPartly", {{1, 10, at(100, 100, 400, 300)}}, {{1, 10, at(1800, 100, 400, 300)}},
         {{{1, 10, at(1800, 100, 400, 300)}, at(100, 100, 400, 300)}}},
        {"wasPartlyThereAlready", {{1, 10, at(1800, 100, 400, 300)}}, {{1, 10, at(2000, 100, 400, 300)}}, {}},
        {"stayedOff", {{1, 10, at(100, 100, 400, 300)}}, {{1, 10, at(200, 100, 400, 300)}}, {}},
        {"touchesTheEdgeOnly", {{1, 10, at(100, 100, 400, 300)}}, {{1, 10, at(1520, 100, 400, 300)}}, {}},
        {"newSinceTheSnapshot", {}, {{1, 10, at(2000, 100, 400, 300)}}, {}},
        {"idNowOfAnotherProcess", {{1, 10, at(100, 100, 400, 300)}}, {{1, 11, at(2000, 100, 400, 300)}}, {}},
        {"firstOfDuplicateIdsCounts",
         {{1, 10, at(100, 100, 400, 300)}, {1, 10, at(2000, 0, 10, 10)}},
         {{1, 10, at(2000, 100, 400, 300)}},
         {{{1, 10, at(2000, 100, 400, 300)}, at(100, 100, 400, 300)}}},
        {"inTheOrderOfNow",
         {{1, 10, at(0, 0, 10, 10)}, {2, 20, at(0, 50, 10, 10)}},
         {{2, 20, at(2000, 0, 10, 10)}, {1, 10, at(2100, 0, 10, 10)}},
         {{{2, 20, at(2000, 0, 10, 10)}, at(0, 50, 10, 10)}, {{1, 10, at(2100, 0, 10, 10)}, at(0, 0, 10, 10)}}},
    };
    for (const auto& c : cases) EXPECT_EQ(WorkspaceReturnedWindows::moves(c.before, c.now, display), c.moves) << c.name;
}

// A window server that tests script: its list, the frames it answers, and the moves it was asked for.
class ScriptedWindowServer final : public platform::WindowServer {
public:
    std::vector<platform::WindowServer::Window> windows;
    std::map<std::uint32_t, Rect> frames;  // what frameOf answers; the listed frame when absent
    bool trusted = true;
    double* clock = nullptr;
    double secondsPerLookup = 0;  // how long each look at a window takes (a slow application)
    struct Asked {
        std::uint32_t window;
        Rect frame;
        bool resize;
        bool operator==(const Asked&) const = default;
    };
    std::vector<Asked> asked;

    Layers layers() const override { return {-1, 20, 20, 1000}; }
    std::optional<std::vector<platform::WindowServer::Window>> onScreenWindows() const override { return windows; }
    bool isDesktopOwned(std::uint32_t) const override { return false; }
    std::optional<Point> pointerLocation() const override { return std::nullopt; }
    bool mayMoveWindows() const override { return trusted; }
    std::optional<Rect> frameOf(std::uint32_t window) const override {
        if (clock) *clock += secondsPerLookup;
        if (auto found = frames.find(window); found != frames.end()) return found->second;
        for (const auto& w : windows)
            if (w.id == window) return w.frame;
        return std::nullopt;
    }
    void moveWindow(std::uint32_t window, const Rect& frame, bool resize) override {
        if (whileMoving) whileMoving(window);
        std::lock_guard lock(mutex);
        asked.push_back({window, frame, resize});
    }
    // Runs in every move before it is recorded, on the mover's thread.
    std::function<void(std::uint32_t window)> whileMoving;
    // The windows asked for so far, in order (any thread).
    std::vector<std::uint32_t> movedIDs() {
        std::lock_guard lock(mutex);
        std::vector<std::uint32_t> ids;
        for (const auto& a : asked) ids.push_back(a.window);
        return ids;
    }

private:
    std::mutex mutex;  // guards `asked` while moves run on real threads
};

class PutBackTest : public ::testing::Test {
protected:
    void putBack(const WorkspaceReturnedWindows& snapshot) {
        server->clock = &now;
        auto handle = spawn(queue, snapshot.putBack(display, {queue, queue.makeSerialQueue("test.put-back"), server,
                                                              [this] { return now; }}));
        queue.runUntilIdle();
        ASSERT_TRUE(handle.isFinished());
        handle.result();
    }

    sim::ManualQueue queue;
    double now = 100;
    std::shared_ptr<ScriptedWindowServer> server = std::make_shared<ScriptedWindowServer>();
};

TEST_F(PutBackTest, TheListingLeavesOutTheAgentOwnTheDesktopAndEverythingFromTheDockUp) {
    const auto self = std::int32_t(getpid());
    server->windows = {{1, 10, at(0, 0, 10, 10), 0},   {2, self, at(0, 0, 10, 10), 0}, {3, 10, at(0, 0, 10, 10), 19},
                       {4, 10, at(0, 0, 10, 10), 20},  {5, 10, at(0, 0, 10, 10), -1},  {6, 0, at(0, 0, 10, 10), 0},
                       {7, 10, at(0, 0, 10, 10), 1000}};
    auto snapshot = WorkspaceReturnedWindows::snapshot(*server);
    std::vector<std::uint32_t> ids;
    for (const auto& w : snapshot.before) ids.push_back(w.id);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 3}));
}

TEST_F(PutBackTest, ReturnedWindowsGoBackSizedOnlyWhenTheirSizeChangedAndOnlyWhereTheListingSawThem) {
    WorkspaceReturnedWindows snapshot{{{1, 10, at(100, 100, 400, 300)},
                                       {2, 10, at(600, 100, 400, 300)},
                                       {3, 10, at(100, 500, 400, 300)},
                                       {4, 10, at(1900, 0, 400, 300)}}};
    server->windows = {{1, 10, at(2000, 100, 400, 300), 0},
                       {2, 10, at(2500, 100, 500, 300), 0},
                       {3, 10, at(2000, 500, 400, 300), 0},
                       {4, 10, at(2100, 0, 400, 300), 0}};
    server->frames[3] = at(2001, 500, 400, 300);  // moved again since the listing
    putBack(snapshot);
    EXPECT_EQ(server->asked, (std::vector<ScriptedWindowServer::Asked>{{1, at(100, 100, 400, 300), false},
                                                                       {2, at(600, 100, 400, 300), true}}));
    // Asked again, with the windows back in place: nothing more moves.
    server->asked.clear();
    server->windows = {{1, 10, at(100, 100, 400, 300), 0}, {2, 10, at(600, 100, 400, 300), 0}};
    putBack(snapshot);
    EXPECT_TRUE(server->asked.empty());
}

TEST_F(PutBackTest, AnUntrustedAgentMovesNothing) {
    server->trusted = false;
    WorkspaceReturnedWindows snapshot{{{1, 10, at(100, 100, 400, 300)}}};
    server->windows = {{1, 10, at(2000, 100, 400, 300), 0}};
    putBack(snapshot);
    EXPECT_TRUE(server->asked.empty());
}

TEST_F(PutBackTest, WindowsStillWaitingWhenTheSecondHasPassedStayWhereTheyAre) {
    WorkspaceReturnedWindows snapshot;
    for (std::uint32_t id = 1; id <= 6; ++id) {
        snapshot.before.push_back({id, 10, at(100.0 * id, 100, 50, 50)});
        server->windows.push_back({id, 10, at(2000 + 100.0 * id, 100, 50, 50), 0});
    }
    server->secondsPerLookup = 0.3;  // checked before each window: at 0, 0.3, 0.6 and 0.9 s
    putBack(snapshot);
    EXPECT_EQ(server->asked.size(), 4u);
}

TEST(PutBackLimitTest, AMoveThatDoesNotReturnHoldsUpOnlyItsOwnWindow) {
    sim::ManualQueue queue;
    auto server = std::make_shared<ScriptedWindowServer>();
    WorkspaceReturnedWindows snapshot;
    for (std::uint32_t id = 1; id <= 3; ++id) {
        snapshot.before.push_back({id, 10, at(100.0 * id, 100, 50, 50)});
        server->windows.push_back({id, 10, at(2000 + 100.0 * id, 100, 50, 50), 0});
    }
    testing::ThreadGate stuck;
    std::atomic<bool> moving{false};
    server->whileMoving = [&](std::uint32_t window) {
        if (window != 1) return;
        moving = true;
        queue.post([] {});  // wakes the test's wait
        stuck.wait();       // its application hangs
    };
    auto worker = std::make_shared<ThreadSerialQueue>("test.put-back");
    auto handle = spawn(queue, snapshot.putBack(display, {queue, worker, server, [&] { return queue.now(); }}));
    ASSERT_TRUE(queue.runUntil([&] { return moving.load(); }));
    queue.advance(limits::putBackWindowLimit);
    ASSERT_TRUE(queue.runUntil([&] { return handle.isFinished(); }));
    EXPECT_EQ(server->movedIDs(), (std::vector<std::uint32_t>{2, 3}));

    // The stuck move ends in its own time and changes nothing for the caller.
    stuck.open();
    testing::waitForQueuedJobs(*worker);
    queue.runUntilIdle();
    EXPECT_EQ(server->movedIDs(), (std::vector<std::uint32_t>{2, 3, 1}));
}

// Real windows on Xvfb: two windows the "system" moved onto the display's area go back to where the
// snapshot saw them, one resized as well; a window that was on the display before stays. The two carry
// borders, which X counts outside a window's own area.
class X11PutBackTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        std::string why;
        server = testing::XvfbServer::start(3840, 1080, why);
        if (!server) GTEST_SKIP() << why;
        if (GetParam()) startWindowManager();
        connection = platform::x11::XcbConnection::open(server->display());
        windows = std::make_shared<platform::x11::X11WindowServer>(connection);
    }
    void TearDown() override {
        manager.reset();
    }
    void startWindowManager() {
        std::string why;
        manager = testing::WindowManager::start(server->display(), why);
        if (!manager) GTEST_SKIP() << why;
    }
    // Real servers and a real window manager act on their own time: waits for the condition (5 s at most).
    template <class F>
    static bool waitFor(F condition, double seconds = 5) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return condition();
    }

    sim::ManualQueue queue;
    std::unique_ptr<testing::XvfbServer> server;
    std::unique_ptr<testing::WindowManager> manager;
    std::shared_ptr<platform::x11::XcbConnection> connection;
    std::shared_ptr<platform::x11::X11WindowServer> windows;
};

TEST_P(X11PutBackTest, WindowsThatArrivedOnTheDisplayAreMovedBack) {
    // Owned by another process: the test's parent stands in for an application.
    const std::int32_t owner = std::int32_t(getppid());
    // A terminal's one-pixel border, a wider one and none: each lands exactly where it is asked to,
    // inside the manager's frame or not.
    testing::TestWindow first(server->display(), 100, 100, 400, 300, "First", owner, 1);
    testing::TestWindow second(server->display(), 600, 200, 300, 200, "Second", owner, 3);
    testing::TestWindow resident(server->display(), 2200, 300, 300, 200, "Resident", owner);
    auto frame = [&](const testing::TestWindow& w) { return windows->frameOf(w.id()); };
    ASSERT_TRUE(waitFor([&] { return frame(first) && frame(second) && frame(resident); }));
    // A manager busy with the window (still placing or focusing it) may pass over a request: asked
    // again every half second.
    auto put = [&](testing::TestWindow& w, Rect to, bool resize) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            windows->moveWindow(w.id(), to, resize);
            if (waitFor([&] { return frame(w) == to; }, 0.5)) return true;
        }
        return false;
    };
    // Where a manager placed them is its own choice: put where the test wants them first.
    ASSERT_TRUE(put(first, at(100, 100, 400, 300), false));
    ASSERT_TRUE(put(second, at(600, 200, 300, 200), false));
    ASSERT_TRUE(put(resident, at(2200, 300, 300, 200), false));
    const Rect firstBefore = *frame(first), secondBefore = *frame(second), residentBefore = *frame(resident);
    auto snapshot = WorkspaceReturnedWindows::snapshot(*windows);
    ASSERT_GE(snapshot.before.size(), 3u);

    // The system pushes two of them onto the new display, one of them resized.
    auto push = put;
    ASSERT_TRUE(push(first, at(2000, 100, 400, 300), false));
    ASSERT_TRUE(push(second, at(2600, 500, 500, 250), true));

    auto handle = spawn(queue, snapshot.putBack(display, {queue, queue.makeSerialQueue("test.put-back"), windows, {}}));
    queue.runUntilIdle();
    ASSERT_TRUE(handle.isFinished());
    EXPECT_TRUE(waitFor([&] { return frame(first) == firstBefore && frame(second) == secondBefore; }))
        << "first was at " << firstBefore.minX() << "," << firstBefore.minY() << ", second at " << secondBefore.minX()
        << "," << secondBefore.minY() << "; now first at " << frame(first)->minX() << "," << frame(first)->minY() << ", second at "
        << frame(second)->minX() << "," << frame(second)->minY() << " " << frame(second)->width() << "x"
        << frame(second)->height();
    EXPECT_EQ(frame(resident), residentBefore);
}

INSTANTIATE_TEST_SUITE_P(Managers, X11PutBackTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithOpenbox" : "WithoutAManager"; });

}  // namespace
}  // namespace quendrift::windows
