// The X11 pointer layer on a private Xvfb server: wheel clicks from pixel amounts, the window list and
// hit test the window checks read, the agent's own windows, and raising a window with and without a
// window manager.

#include "platform/linux/x11/X11PointerInput.hpp"
#include "platform/linux/x11/X11WindowList.hpp"

#include "input/RemoteInput.hpp"
#include "support/InputRecorder.hpp"
#include "support/Xvfb.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace quendrift {
namespace {

using platform::x11::X11PointerInput;
using testing::InputRecorder;
using Kind = InputRecorder::Event::Kind;

// Process ids, not window ids: the pointer layer is built with the first as its own process, and
// the test windows carry one of the three as their owner.
constexpr std::int32_t agent = 777, application = 4321, otherApplication = 4322;

class X11PointerInputTest : public ::testing::Test {
protected:
    // A server that can't start skips the test: GTEST_SKIP leaves SetUp before the pointer is
    // made, and the test body doesn't run with a null one.
    void SetUp() override {
        std::string why;
        server = testing::XvfbServer::start(1280, 720, why);
        if (!server) GTEST_SKIP() << why;
        pointer = std::make_shared<X11PointerInput>(platform::x11::XcbConnection::open(server->display()), agent);
    }
    // Drains what the recorder has heard and keeps the presses only, so a wheel click, which is a
    // press and a release, counts once. Each call sees just the events since the one before.
    std::vector<int> wheel(InputRecorder& recorder) {
        std::vector<int> presses;
        for (const auto& e : recorder.takeButtons())
            if (e.kind == Kind::press) presses.push_back(e.button);
        return presses;
    }
    // Polls the server (a window manager acts on its own time).
    template <class F>
    bool eventually(F condition) {
        // The sleep sits in the loop's step, so a condition that already holds returns at once.
        // The condition may run many times within the 5 s, and callers rely on that to repeat an
        // action or add up events.
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(20)))
            if (condition()) return true;
        return false;
    }

    // Declared before the pointer, so that it is destroyed after it: members go in reverse order,
    // and the fixture drops its connection while the server still runs.
    std::unique_ptr<testing::XvfbServer> server;
    std::shared_ptr<X11PointerInput> pointer;
};

TEST_F(X11PointerInputTest, PixelAmountsBecomeWheelClicksWithTheRemainderCarried) {
    ASSERT_TRUE(pointer->trusted());
    // Covers the whole screen, so a scroll at any position lands on a window that records it.
    InputRecorder recorder(server->display(), 0, 0, 1280, 720, application);
    const int step = X11PointerInput::pixelsPerWheelClick;
    struct Case {
        int dx, dy;
        std::vector<int> buttons;
    };
    // The rows depend on their order, because the remainder passes from one to the next. Step - 1
    // gives nothing, 1 more completes a click and leaves 0. In the last three, 10 and -10 cancel,
    // so step - 10 stays short of a click; a leftover 10 would have completed one. The two halves
    // add up to a click only while the step is even.
    const Case cases[] = {
        {0, step - 1, {}},        // not a click yet
        {0, 1, {4}},              // the carried pixels make it one
        {0, -2 * step, {5, 5}},
        {step / 2, 0, {}},
        {step / 2, 0, {6}},       // positive: towards the left edge
        {-step, 0, {7}},
        {0, 10, {}},
        {0, -10, {}},             // back to nothing carried
        {0, step - 10, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.dx) + ", " + std::to_string(c.dy));
        ASSERT_TRUE(pointer->scroll(Point{640, 360}, c.dx, c.dy));
        EXPECT_EQ(wheel(recorder), c.buttons);
    }
    // Every wheel press was also released: none of the buttons is left held on the server.
    EXPECT_EQ(pointer->buttonsDown(), std::vector<int>{});
}

TEST_F(X11PointerInputTest, APositionedScrollLeavesThePointerWhereItWas) {
    InputRecorder recorder(server->display(), 0, 0, 1280, 720, application);
    // Parks the pointer away from the scroll's position, so that a missing return would show in
    // the last check.
    ASSERT_TRUE(pointer->move({10, 20}, std::nullopt));
    ASSERT_TRUE(pointer->scroll(Point{600, 300}, 0, X11PointerInput::pixelsPerWheelClick));
    auto events = recorder.takeButtons();
    // One click's worth of pixels: its press and its release. The press must carry the scroll's x,
    // which proves the pointer really went there before coming back to 10, 20.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].rootX, 600);
    EXPECT_EQ(pointer->pointerLocation(), (Point{10, 20}));
}

TEST_F(X11PointerInputTest, TheWindowListAndHitTestSeeStackingKindsOpacityAndOwners) {
    testing::TestWindow below(server->display(), 100, 100, 400, 300, "below", application);
    testing::TestWindow panel(server->display(), 300, 200, 200, 100, "panel", otherApplication);
    panel.setAtoms("_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_DOCK"});
    testing::TestWindow faint(server->display(), 150, 350, 50, 50, "faint", otherApplication);
    // About 0.004 of full opacity, well under the 0.05 checked below.
    const std::uint32_t almostClear = 0x01000000;  // of 0xffffffff
    faint.setProperty("_NET_WM_WINDOW_OPACITY", "CARDINAL", 32, &almostClear, 1);
    testing::TestWindow own(server->display(), 800, 100, 200, 200, "own", agent);
    own.sync();

    auto all = pointer->windows(true);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 4u);
    // The server puts a new window above its siblings, so the one created last comes first.
    EXPECT_EQ((*all)[0].id, own.id()) << "front to back";
    auto find = [&](std::uint32_t id) { return *std::find_if(all->begin(), all->end(), [&](auto& w) { return w.id == id; }); };
    EXPECT_EQ(find(below.id()).layer, 0);
    EXPECT_EQ(find(below.id()).pid, application);
    EXPECT_EQ(find(below.id()).bounds, (Rect{{100, 100}, {400, 300}}));
    EXPECT_GT(find(panel.id()).layer, 0);
    EXPECT_LT(find(faint.id()).alpha, 0.05);
    EXPECT_EQ(pointer->windows(false)->size(), 3u) << "the nearly clear window is left out";

    // This point is inside both "below" (100 to 500 across, 100 to 400 down) and "panel" (300 to
    // 500, 200 to 300); the upper one must win.
    EXPECT_EQ(pointer->windowAt({350, 250})->id, panel.id());
    EXPECT_EQ(pointer->windowAt({160, 360})->id, below.id()) << "through the nearly clear window";
    EXPECT_EQ(pointer->windowAt({900, 150})->pid, agent);
    EXPECT_FALSE(pointer->windowAt({1200, 700}));

    // A remote press on the agent's own window is dropped; beside it, on the desktop, it acts.
    RemoteInput::DisplayMapping m;
    m.uuid = "U";
    m.bounds = Rect{{0, 0}, {1280, 720}};
    RemoteInput input(CaptureSource(platform::CaptureKit::Display{1, 1280, 720, m.bounds, 1}), m, {pointer, {}});
    // Positions are fractions of the display, with 1 as the last pixel: hence 1279 and 719 as
    // divisors. This one is pixel 900, 150, inside the agent's window.
    input.apply({{"kind", "button"}, {"down", true}, {"x", 900.0 / 1279}, {"y", 150.0 / 719}}, {});
    EXPECT_FALSE(input.holdsButton());
    EXPECT_EQ(pointer->buttonsDown(), std::vector<int>{});
    // The bottom right corner, which none of the four windows covers.
    input.apply({{"kind", "button"}, {"down", true}, {"x", 1}, {"y", 1}}, {});
    EXPECT_EQ(pointer->buttonsDown(), std::vector<int>{1});
    input.apply({{"kind", "button"}, {"down", false}}, {});
    EXPECT_EQ(pointer->buttonsDown(), std::vector<int>{});
}

TEST_F(X11PointerInputTest, FocusRaisesACoveredWindowWithAndWithoutAWindowManager) {
    // The unmanaged round comes first, on the same server. The manager and both windows live in
    // the loop's body, so the second round starts with new ones.
    for (const bool managed : {false, true}) {
        SCOPED_TRACE(managed ? "openbox" : "no window manager");
        std::unique_ptr<testing::WindowManager> manager;
        if (managed) {
            std::string why;
            manager = testing::WindowManager::start(server->display(), why);
            if (!manager) GTEST_SKIP() << why;
        }
        InputRecorder shared(server->display(), 100, 100, 400, 300, application, "shared");
        InputRecorder cover(server->display(), 300, 200, 400, 300, otherApplication, "cover");
        platform::CaptureKit::Window w;
        w.windowID = shared.id();
        w.owningApplication = platform::CaptureKit::RunningApplication{application, "Editor", "dev.example"};
        RemoteInput input(CaptureSource(w), std::nullopt, {pointer, {}});
        // A window manager that is still settling may place the cover elsewhere: it is asked again.
        ASSERT_TRUE(eventually([&] {
            auto at = pointer->windowAt({400, 300});
            if (at && at->id == cover.id()) return true;
            cover.place(300, 200);
            return false;
        }))
            << [&] {
                   // Evaluated only when the assertion fails. It reads the window list over a
                   // connection of its own and prints each entry's place, frame and state.
                   std::string list;
                   auto x = platform::x11::XcbConnection::open(server->display());
                   platform::x11::X11WindowList l(*x);
                   for (const auto& w : l.read().value_or(std::vector<platform::x11::X11WindowList::Entry>{}))
                       list += std::to_string(w.id) + "/" + std::to_string(w.topLevel) + " pid " + std::to_string(w.processID.value_or(-1)) + " at " +
                               std::to_string(w.bounds.minX()) + "," + std::to_string(w.bounds.minY()) + " frame " +
                               std::to_string(w.frame.minX()) + "," + std::to_string(w.frame.minY()) + " " +
                               std::to_string(w.frame.size.width) + "x" + std::to_string(w.frame.size.height) + " opacity " +
                               std::to_string(w.opacity) + " viewable " +
                               std::to_string(w.viewable) + " hidden " + std::to_string(w.hidden) + " kind " + std::to_string(int(w.kind)) + "; ";
                   return list + " shared " + std::to_string(shared.id()) + " cover " + std::to_string(cover.id());
               }();
        auto bounds = input.activeBounds();
        ASSERT_TRUE(bounds);
        // Measured from the bounds just read, since a window manager may have moved the window.
        // With the window at 100, 100 this is 400, 250, which the cover (from 300, 200) hides.
        const Point covered{bounds->minX() + 300, bounds->minY() + 150};
        EXPECT_FALSE(input.allowsPointer(covered, true, std::nullopt));

        EXPECT_TRUE(input.focusApprovedWindow(true, [] { return true; }));
        // Polled, because a window manager carries out the raise in its own time.
        EXPECT_TRUE(eventually([&] { return input.allowsPointer(covered, true, std::nullopt); }));
        // Now the press lands on the shared window.
        pointer->move(covered, std::nullopt);
        // The click names no position, so it acts where the move above left the pointer.
        input.apply({{"kind", "click"}}, {});
        // The fake input is the pointer connection's request; the recorder hears of it on its own.
        std::size_t heard = 0;
        // The press and the release may arrive in different polls, and each take empties the
        // recorder, so the counts are summed. The exact check after it catches extra events.
        EXPECT_TRUE(eventually([&] { return (heard += shared.takeButtons().size()) >= 2; }));
        EXPECT_EQ(heard, 2u);
        EXPECT_TRUE(cover.takeButtons().empty());
    }
}

}  // namespace
}  // namespace quendrift
