#include "windows/WorkspaceDisplayOccupancy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quendrift::windows {
namespace {


// Layer numbers as a window system might give them; the rules take them from there, so none of
// these values appears in them.
const platform::WindowServer::Layers layers{-7, 24, 25, 2000};

const Rect display{{1000, 0}, {1920, 1080}};
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct Case {
    std::string name;
    Rect frame;
    std::int64_t layer;
    std::optional<Point> pointer;  // where the pointer is; absent: it cannot be read
    bool pointerClosure = true;    // false: the caller passes none
    std::optional<bool> owned = true;  // absent: the owner cannot be told
    bool chrome;
};

// Frames are given as x, y, width, height in global points.
Rect at(double x, double y, double w, double h) { return {{x, y}, {w, h}}; }

const std::vector<Case> cases = {
    // A panel strip along an edge.
    {"topPanel", at(1000, 0, 1920, 24), 25, {}, true, true, true},
    {"bottomPanel", at(1000, 1080 - 40, 1920, 40), 25, {}, true, true, true},
    {"leftPanel", at(1000, 0, 48, 1080), 25, {}, true, true, true},
    {"rightPanel", at(2920 - 64, 0, 64, 1080), 25, {}, true, true, true},
    {"panel65High", at(1000, 0, 1920, 65), 25, {}, true, true, false},
    {"panelHalfPointHigh", at(1000, 0, 1920, 0.5), 25, {}, true, true, false},
    {"panelHalfPointRight", at(1000.5, 0, 1920, 24), 25, {}, true, true, false},
    {"panelOfAnApplication", at(1000, 0, 1920, 24), 25, {}, true, false, false},
    {"panelOwnerUnknown", at(1000, 0, 1920, 24), 25, {}, true, std::nullopt, false},
    {"panelStripOnTheDockLayerAlone", at(1000, 0, 1920, 24), 24, {}, true, true, false},
    // The desktop's background, wherever it lies.
    {"desktop", at(0, 0, 4000, 2000), -7, {}, true, true, true},
    {"desktopOfAnApplication", at(0, 0, 4000, 2000), -7, {}, true, false, false},
    // Edge rule of the pointer's layer.
    {"crossesLeftEdge8Inside", at(1000 - 8, 0, 16, 16), 2000, {}, true, true, true},
    {"crossesLeftEdge9Inside", at(1000 - 7, 0, 16, 16), 2000, {}, true, true, false},
    {"pastRightEdgeBy8", at(2920 - 8, 2, 16, 16), 2000, {}, true, true, true},
    {"pastRightEdgeByHalf", at(2920 - 15.5, 0, 16, 16), 2000, {}, true, true, false},
    {"top5Below", at(1000 - 8, 5, 16, 16), 2000, {}, true, true, false},
    {"top1Above", at(1000 - 8, -1, 16, 16), 2000, {}, true, true, false},
    // Pointer rule, centred case: the pointer on the display's right edge lies outside its span.
    {"centredOnPointer", at(2920 - 10, 530, 20, 20), 2000, Point{2920, 540}, true, true, true},
    {"centredTooFarInside", at(2920 - 12, 530, 20, 20), 2000, Point{2920, 540}, true, true, false},
    // Pointer rule, other case.
    {"tallAcrossLeftEdge", at(1000 - 24, 520, 30, 40), 2000, Point{990, 530}, true, true, true},
    {"shortAcrossLeftEdge", at(1000 - 24, 520, 30, 32), 2000, Point{990, 530}, true, true, false},
    {"pointerOnTheDisplay", at(1000 - 24, 520, 30, 40), 2000, Point{1001, 530}, true, true, false},
    {"pointerUnreadable", at(1000 - 24, 520, 30, 40), 2000, std::nullopt, true, true, false},
    {"pointerNotFinite", at(1000 - 24, 520, 30, 40), 2000, Point{nan, 530}, true, true, false},
    {"noPointerClosure", at(1000 - 24, 520, 30, 40), 2000, {}, false, true, false},
    // Other layers, and frames that are not numbers.
    {"applicationLayer", at(1000, 0, 1920, 24), 0, Point{990, 10}, true, true, false},
    {"widthNotANumber", at(1000, 0, nan, 24), 25, {}, true, true, false},
    {"heightNotANumber", at(1000 - 8, 0, 16, nan), 2000, Point{990, 10}, true, true, false},
};

class WorkspaceDisplayOccupancyTest : public ::testing::TestWithParam<Case> {};

TEST_P(WorkspaceDisplayOccupancyTest, Chrome) {
    const Case& c = GetParam();
    int pointerCalls = 0, ownerCalls = 0;
    WorkspaceDisplayOccupancy::PointerLocation pointer;
    if (c.pointerClosure)
        pointer = [&] {
            ++pointerCalls;
            return c.pointer;
        };
    auto owned = [&] {
        ++ownerCalls;
        return c.owned.value_or(false);
    };
    EXPECT_EQ(WorkspaceDisplayOccupancy::isWindowServerChrome(c.frame, display, c.layer, layers, pointer, owned),
              c.chrome);
    EXPECT_LE(pointerCalls, 1);
    EXPECT_LE(ownerCalls, 1);
    // The owner is asked only after a geometric match; the pointer only on the pointer's layer.
    if (c.layer != layers.cursor) { EXPECT_EQ(pointerCalls, 0); }
    if (c.chrome) { EXPECT_EQ(ownerCalls, 1); }
    if (c.layer != layers.cursor && c.layer != layers.menuBar && c.layer != layers.desktop) { EXPECT_EQ(ownerCalls, 0); }
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkspaceDisplayOccupancyTest, ::testing::ValuesIn(cases),
                         [](const auto& info) { return info.param.name; });

TEST(WorkspaceDisplayOccupancyRulesTest, TheEdgeRuleSkipsThePointerAndWithoutAnOwnerTestNothingIsChrome) {
    int pointerCalls = 0;
    auto pointer = [&]() -> std::optional<Point> {
        ++pointerCalls;
        return Point{990, 5};
    };
    EXPECT_TRUE(WorkspaceDisplayOccupancy::isWindowServerChrome(at(992, 0, 16, 16), display, layers.cursor, layers,
                                                                pointer, [] { return true; }));
    EXPECT_EQ(pointerCalls, 0);
    EXPECT_FALSE(WorkspaceDisplayOccupancy::isWindowServerChrome(at(1000, 0, 1920, 24), display, layers.menuBar, layers));
}

}  // namespace
}  // namespace quendrift::windows
