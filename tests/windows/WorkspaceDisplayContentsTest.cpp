// Whether a display is blank: which windows count on a display (a table), an unreadable list, and the
// log's description of a window.

#include "windows/WorkspaceDisplayContents.hpp"

#include "platform/sim/SimWindowServer.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quendrift::windows {
namespace {

using Window = platform::WindowServer::Window;

// Position first, then size, so the right edge is x + w: at(1520, 100, 400, 300) ends at x = 1920.
Rect at(double x, double y, double w, double h) { return {{x, y}, {w, h}}; }

// Covers x from 1920 to 3840; `physical` below ends where it begins, so a window can touch or
// straddle their common edge.
const Rect display = at(1920, 0, 1920, 1080);
const Rect physical = at(0, 0, 1920, 1080);
constexpr auto layers = sim::SimWindowServer::simulatedLayers;

TEST(WorkspaceDisplayContentsTest, WhichWindowsCountOnTheDisplay) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        Window window;
        // The display being mirrored, absent when there is none; a window that also reaches into
        // it does not count.
        std::optional<Rect> shared;
        bool desktopOwned;
        bool counted;
    };
    // The frames sit at the limits of the rules. The window at 1520 ends exactly at 1920 and
    // overlaps nothing; the one from 1800 to 2200 lies on both displays, so it drops out once
    // `physical` is shared. The pointer's frame runs from 3835 to 3845, 5 past the right edge. The
    // two menu strips differ only in `desktopOwned`, so ownership alone decides there. A place
    // that cannot be read counts, so a display is not taken for blank on missing data.
    const std::vector<Case> cases = {
        {"applicationWindow", {1, 10, at(2000, 100, 400, 300), 0}, std::nullopt, false, true},
        {"agentOwnWindowOfAHighLayer", {1, 10, at(2000, 100, 400, 300), 5}, std::nullopt, false, true},
        {"anotherAppsPanelStrip", {1, 10, at(1920, 0, 1920, 24), layers.menuBar}, std::nullopt, false, true},
        {"invisible", {1, 10, at(2000, 100, 400, 300), 0, 0.0}, std::nullopt, false, false},
        {"halfTransparent", {1, 10, at(2000, 100, 400, 300), 0, 0.5}, std::nullopt, false, true},
        {"elsewhere", {1, 10, at(100, 100, 400, 300), 0}, std::nullopt, false, false},
        {"touchesTheEdgeOnly", {1, 10, at(1520, 100, 400, 300), 0}, std::nullopt, false, false},
        {"straddlesTheSharedDisplay", {1, 10, at(1800, 100, 400, 300), 0}, physical, false, false},
        {"onlyOnTheNewDisplayWhileMirroring", {1, 10, at(2000, 100, 400, 300), 0}, physical, false, true},
        {"unreadablePlace", {1, 10, at(nan, 100, 400, 300), 0}, std::nullopt, false, true},
        {"noPlace", {1, 10, Rect::null(), 0}, std::nullopt, false, true},
        {"desktopMenuStrip", {1, 10, at(1920, 0, 1920, 24), layers.menuBar}, std::nullopt, true, false},
        {"desktopBackground", {1, 10, at(0, 0, 3840, 1080), layers.desktop}, std::nullopt, true, false},
        {"pointerAtTheRightEdge", {1, 10, at(3835, 0, 10, 10), layers.cursor}, std::nullopt, true, false},
        {"desktopWindowInTheMiddle", {1, 10, at(2000, 100, 400, 300), 0}, std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        sim::SimWindowServer server;
        server.setWindows(std::vector<Window>{c.window});
        if (c.desktopOwned) server.setDesktopOwned({c.window.id});
        // The single-window test and the list below must agree on every row; `isOff` is the
        // negation of `counted`.
        EXPECT_EQ(WorkspaceDisplayContents::isOff(c.window, display, c.shared, server), !c.counted) << c.name;
        auto on = WorkspaceDisplayContents::windowsOn(server, display, c.shared);
        // Guards the dereference below; a failure here also ends the loop, so later rows do not
        // run.
        ASSERT_TRUE(on) << c.name;
        EXPECT_EQ(on->size(), c.counted ? 1u : 0u) << c.name;
    }
}

TEST(WorkspaceDisplayContentsTest, AnEmptyRectangleOrAnUnreadableListIsNoAnswer) {
    sim::SimWindowServer server;
    // An empty list is an answer, a blank display, and must stay distinct from the absent results
    // below.
    EXPECT_EQ(WorkspaceDisplayContents::windowsOn(server, display, std::nullopt), std::vector<Window>{});
    EXPECT_FALSE(WorkspaceDisplayContents::windowsOn(server, at(1920, 0, 0, 1080), std::nullopt));
    EXPECT_FALSE(WorkspaceDisplayContents::windowsOn(server, Rect::null(), std::nullopt));
    server.setWindows(std::nullopt);
    EXPECT_FALSE(WorkspaceDisplayContents::windowsOn(server, display, std::nullopt));
}

TEST(WorkspaceDisplayContentsTest, TheListKeepsTheSystemsOrder) {
    sim::SimWindowServer server;
    // Window 1 ends at x = 10, off the display. The rest must come back as 3, 2; sorting by id
    // would give 2, 3.
    server.setWindows(std::vector<Window>{{3, 30, at(2000, 0, 10, 10), 0},
                                          {1, 10, at(0, 0, 10, 10), 0},
                                          {2, 20, at(2100, 0, 10, 10), 0}});
    auto on = WorkspaceDisplayContents::windowsOn(server, display, std::nullopt);
    ASSERT_TRUE(on);
    ASSERT_EQ(on->size(), 2u);
    EXPECT_EQ((*on)[0].id, 3u);
    EXPECT_EQ((*on)[1].id, 2u);
    EXPECT_EQ(WorkspaceDisplayContents::describe(*on), "layer 0 pid 30 (2000, 0, 10, 10); layer 0 pid 20 (2100, 0, 10, 10)");
    // A process id of 0 prints as a question mark, and the null rectangle shows its infinite
    // origin and zero size.
    EXPECT_EQ(WorkspaceDisplayContents::describe(Window{4, 0, Rect::null(), 3}), "layer 3 pid ? (inf, inf, 0, 0)");
}

}  // namespace
}  // namespace quendrift::windows
