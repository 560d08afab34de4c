// The wide display's resize on a real X server (Xorg with the dummy driver): switched in place to each
// other wide preset while the displays around it stay, and put back when the server refuses the mode.
// The system's settling and the caller's checks are scripted on the simulated computer (WideResizeTest).

#include "DummyServerRig.hpp"

namespace quendrift {
namespace {

using Kind = VirtualDisplayWorkspace::Failure::Kind;
using DisplayID = platform::DisplayID;

class DummyServerWideResizeTest : public DummyServerRig {
protected:
    void SetUp() override {
        DummyServerRig::SetUp();
        if (system) panel = system->mainDisplay();
    }

    Display row(const Uuid& id) const {
        for (const auto& d : workspace->displays())
            if (d.id == id) return d;
        ADD_FAILURE() << "no row";
        return {};
    }
    Rect shown(DisplayID id) const { return system->display(id)->bounds; }
    // Moves one of our displays and waits until the server's change has reached the workspace.
    void place(const Display& display, Point origin) {
        auto at = displays::LayoutOrigin::from(origin);
        workspace->applyDisplayOrigins({{display.slot, display.displayID, *at}}, nullptr);
        ASSERT_TRUE(queue.runUntil([&] { return row(display.id).bounds.origin == origin; }));
        queue.runUntilIdle();
    }

    DisplayID panel = platform::nullDisplay;
};

TEST_F(DummyServerWideResizeTest, TheWideDisplayTakesEachOtherPresetAndTheOthersKeepTheirPlaces) {
    // The monitor on the wide display's left, one of our displays on top of it.
    Display wide = add(Mode::wide3440x1440);
    Display above = add(Mode::standard);
    place(above, {1920, -1080});
    ASSERT_EQ(row(wide.id).bounds, (Rect{{1920, 0}, {3440, 1440}}));

    for (Mode mode : {Mode::wide2560x1080, Mode::wide3840x1080, Mode::wide5120x1440, Mode::wide3440x1440}) {
        SCOPED_TRACE(mode.rawValue());
        auto handle = spawn(queue, workspace->resizeWideConfirmed(row(wide.id), mode, nullptr, nullptr));
        finish(handle);
        Display resized = handle.result();
        Rect expected{{1920, 0}, {double(mode.width()), double(mode.height())}};
        EXPECT_TRUE(resized.available);
        EXPECT_EQ(resized.bounds, expected);
        EXPECT_EQ(resized.pixelWidth, std::int64_t(mode.width()));
        EXPECT_EQ(shown(wide.displayID), expected);
        EXPECT_EQ(shown(panel), (Rect{{0, 0}, {1920, 1080}}));
        EXPECT_EQ(shown(above.displayID), (Rect{{1920, -1080}, {1920, 1080}}));
        EXPECT_FALSE(workspace->isResizingWide());
    }
}

TEST_F(DummyServerWideResizeTest, AModeTheServerRefusesIsRolledBackAndReported) {
    // Fourteen of our displays right of the monitor, the wide display at the end: at 5120 points the
    // arrangement would need a screen wider than the 32767 pixels X can make.
    std::vector<Display> others;
    for (int i = 0; i < 14; ++i) others.push_back(add(Mode::standard));
    Display wide = add(Mode::wide3440x1440);
    ASSERT_EQ(wide.bounds, (Rect{{15 * 1920, 0}, {3440, 1440}}));

    auto handle = spawn(queue, workspace->resizeWideConfirmed(wide, Mode::wide5120x1440, nullptr, nullptr));
    finish(handle);
    try {
        handle.result();
        FAIL() << "the server showed a screen wider than it can make";
    } catch (const VirtualDisplayWorkspace::Failure& failure) {
        EXPECT_EQ(failure.kind(), Kind::settingsRejected);
        EXPECT_EQ(failure.errorDescription(),
                  "컴퓨터가 가상 디스플레이 V15의 모드를 확인하지 못했습니다. 다른 모드를 선택하거나 잠시 뒤 다시 "
                  "시도하세요.");
    }
    EXPECT_EQ(shown(wide.displayID), wide.bounds);
    EXPECT_EQ(shown(panel).origin, (Point{0, 0}));
    for (const auto& other : others) EXPECT_EQ(shown(other.displayID), other.bounds);
    EXPECT_EQ(row(wide.id), wide);
    EXPECT_FALSE(workspace->isResizingWide());

    // Where the screen can hold it, the same display takes the next size.
    auto smaller = spawn(queue, workspace->resizeWideConfirmed(wide, Mode::wide3840x1080, nullptr, nullptr));
    finish(smaller);
    EXPECT_EQ(smaller.result().bounds, (Rect{{15 * 1920, 0}, {3840, 1080}}));
}

}  // namespace
}  // namespace quendrift
