// The window memory's controls on the coordinator's side, on the simulated computer and the virtual
// clock, over scripted windows: the 3-second pause before the front window is read and its
// cancellation, moving windows back after an addition from the card and stopping that, the busy rule
// and the permission both ways, and the interruptions that forget everything. What is asserted is the
// card's model worked out from the published snapshot, as the user would read it.

#include "../windows/ScriptedWindows.hpp"

#include "displays/VirtualDisplayWorkspace.hpp"
#include "support/HostHarness.hpp"
#include "ui/DashboardService.hpp"
#include "ui/WorkspaceViewModel.hpp"

#include <gtest/gtest.h>

namespace quendrift::ui {
namespace {

using namespace windows::scripted;
using Row = WindowMemoryModel::Row;
using Line = WindowMemoryModel::Line;

class WindowMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        harness.plugInDisplay("Panel", 1);
        harness.start();
        VirtualDisplayWorkspace::Options options;
        options.creationLockPath = harness.dir / ".Quendrift-workspace-creation.lock";
        workspace = VirtualDisplayWorkspace::make(harness.queue, harness.computer.displays, harness.computer.defaults,
                                                  std::move(options));
        service = DashboardService::make(harness.queue, harness.computer.platform(), harness.host, workspace,
                                         [this](auto snapshot) { latest = std::move(snapshot); });
        twoWindowsOnA(world);
        recovery = recoveryOver(harness.queue, world);
        service->setWindowRecovery(recovery);
        run();
    }
    void TearDown() override {
        if (service) service->shutdown();
        run();
    }
    void run() { harness.queue.runUntilIdle(); }
    void pass(double seconds) {
        harness.queue.advance(seconds);
        run();
    }
    WorkspaceActions& actions() { return dynamic_cast<WorkspaceActions&>(service->actions()); }
    WindowMemoryModel model() { return workspaceCard(latest->workspace).windowMemory; }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const auto& line : model().lines) out.push_back(line.text + (line.warning ? " (orange)" : ""));
        return out;
    }
    // Marks the front application's window through the card, the pause included.
    void mark(std::int32_t owner) {
        world.front = owner;
        actions().markFrontWindow();
        run();
        pass(3);
    }
    // Both windows marked and a display added from the card while window 10 is carried to display B:
    // a plan with one window to move back.
    void offerPlan() {
        mark(500);
        mark(501);
        auto card = service->workspaceCard();
        // The card keeps its observer: a raw pointer, since the card owning itself would never go.
        card->onChange = [this, card = card.get(), carried = false]() mutable {
            if (!carried && card->snapshot(std::nullopt).additionStatus.value_or(displays::AdditionBatchStatus(0)).checking) {
                carried = true;
                world.carry(10);
            }
        };
        actions().addWorkspaceDisplays(1, 0);
        for (int i = 0; i < 400 && (!latest->workspace.windowMemory || !latest->workspace.windowMemory->pendingRestoration); ++i)
            pass(0.125);
        ASSERT_TRUE(recovery->hasPendingRestoration());
    }

    testing::HostHarness harness;
    std::shared_ptr<VirtualDisplayWorkspace> workspace;
    std::shared_ptr<DashboardService> service;
    World world;
    std::shared_ptr<Recovery> recovery;
    std::shared_ptr<const DashboardSnapshot> latest;
};

TEST_F(WindowMemoryTest, MarkingWaitsThreeSecondsReadsTheFrontWindowAndCountsIt) {
    auto idle = model();
    ASSERT_TRUE(idle.visible);
    EXPECT_EQ(idle.row, Row::idle);
    EXPECT_FALSE(idle.restoreButton);
    EXPECT_TRUE(idle.mainEnabled);
    EXPECT_FALSE(idle.clearVisible);
    EXPECT_TRUE(idle.lines.empty());

    world.front = 500;
    actions().markFrontWindow();
    run();
    EXPECT_EQ(model().row, Row::marking);
    EXPECT_EQ(model().progressLabel, "3초 안에 기억할 앱의 창을 앞에 두세요.");
    EXPECT_TRUE(workspaceCard(latest->workspace).busy) << "a window job makes the workspace busy";
    // The user brings another application forward during the pause: that one is read.
    world.front = 501;
    pass(2.9);
    EXPECT_EQ(recovery->markedCount(), 0u);
    EXPECT_EQ(model().row, Row::marking);

    std::string duringRead;
    world.duringJob = [&] {
        WorkspaceSnapshot s = latest->workspace;
        s.windowMemory = service->windowMemory()->snapshot();
        duringRead = windowMemory(s).progressLabel;
    };
    pass(0.1);
    world.duringJob = nullptr;
    EXPECT_EQ(duringRead, "앱 창 위치를 확인하는 중");
    ASSERT_EQ(recovery->marks().size(), 1u);
    EXPECT_EQ(recovery->marks()[0].id, 11u);
    auto after = model();
    EXPECT_EQ(after.row, Row::idle);
    EXPECT_TRUE(after.clearVisible && after.clearEnabled);
    EXPECT_EQ(lines(), std::vector<std::string>{"기억한 창 1개"});
    EXPECT_FALSE(workspaceCard(latest->workspace).busy) << "the job cleared its own marker";
}

TEST_F(WindowMemoryTest, CancellingDuringThePauseRemembersNothing) {
    world.front = 500;
    actions().markFrontWindow();
    pass(1);
    actions().cancelWindowMarking();
    run();
    EXPECT_EQ(model().row, Row::idle) << "the cancelled job ends at once";
    pass(5);
    EXPECT_EQ(recovery->markedCount(), 0u);
    EXPECT_EQ(recovery->status().get(), Recovery::Status::idle());
    EXPECT_FALSE(model().clearVisible);
}

TEST_F(WindowMemoryTest, AWindowCarriedOffByAnAdditionIsMovedBackAndTheSummaryFollows) {
    offerPlan();
    auto offered = model();
    EXPECT_TRUE(offered.restoreButton);
    EXPECT_TRUE(offered.mainEnabled);
    EXPECT_EQ(lines(), (std::vector<std::string>{"기억한 창 2개", "복구 가능 1개 · 제자리 1개 · 미확인 0개"}));

    // A viewer is being served: the windows put back may show in the share.
    harness.probe().published().sharingName = std::string("Phone");
    run();
    EXPECT_EQ(lines().back(), "복구한 창이 현재 공유 중인 화면에 보일 수 있습니다. (orange)");
    harness.probe().published().sharingName = std::nullopt;
    run();

    std::string duringMove;
    world.afterWrite = [&] {
        WorkspaceSnapshot s = latest->workspace;
        s.windowMemory = service->windowMemory()->snapshot();
        duringMove = windowMemory(s).progressLabel;
    };
    // The mark button is not what the idle row shows now.
    actions().markFrontWindow();
    run();
    EXPECT_TRUE(recovery->hasPendingRestoration());
    actions().restoreMarkedWindows();
    run();
    pass(0.5);
    EXPECT_EQ(duringMove, "창 위치를 복구하는 중");
    EXPECT_EQ(world.windows.at(10).bounds.origin, (Point{100, 100})) << "back on display A";
    EXPECT_EQ(model().row, Row::idle);
    EXPECT_FALSE(model().restoreButton);
    EXPECT_EQ(lines(), (std::vector<std::string>{"기억한 창 2개", "복구 완료 1개 · 정리 직후 제자리 1개 · 미확인 0개"}));
}

TEST_F(WindowMemoryTest, StoppingTheRestorationEndsWithWhatWindowRecoveryReports) {
    offerPlan();
    world.afterWrite = [&] { actions().cancelWindowRestoring(); };
    actions().restoreMarkedWindows();
    pass(0.5);
    EXPECT_EQ(model().row, Row::idle);
    // The window being moved when the stop came counts as not restored.
    EXPECT_EQ(lines().back(), "복구 완료 0개 · 정리 직후 제자리 1개 · 미확인 1개");
}

TEST_F(WindowMemoryTest, WithoutThePermissionNothingStartsAndTheTextReplacesTheCounts) {
    mark(500);
    ASSERT_EQ(recovery->markedCount(), 1u);
    harness.probe().published().inputAllowed = false;
    run();
    EXPECT_EQ(recovery->markedCount(), 0u) << "losing the permission forgets the marks";

    // A mark taken meanwhile still gives way to the permission text.
    world.front = 501;
    spawn(harness.queue, recovery->markFrontWindow());
    run();
    ASSERT_EQ(recovery->markedCount(), 1u);
    EXPECT_FALSE(model().mainEnabled);
    EXPECT_EQ(lines(), std::vector<std::string>{"창 위치를 기억하고 복구하려면 손쉬운 사용 권한이 필요합니다."});
    actions().markFrontWindow();
    run();
    EXPECT_EQ(model().row, Row::idle) << "refused on the coordinator's side too";
}

TEST_F(WindowMemoryTest, AWindowJobAndAWorkspaceJobExcludeEachOther) {
    // A display addition runs: no window job starts.
    actions().addWorkspaceDisplays(1, 0);
    actions().markFrontWindow();
    run();
    EXPECT_FALSE(service->windowMemory()->running());
    EXPECT_FALSE(model().mainEnabled);
    for (int i = 0; i < 400 && service->workspaceCard()->busy(); ++i) pass(0.125);
    ASSERT_EQ(workspace->displays().size(), 1u);

    // A window job runs: no display is added, and the workspace controls are off.
    actions().markFrontWindow();
    run();
    EXPECT_FALSE(workspaceCard(latest->workspace).addEnabled);
    actions().addWorkspaceDisplays(1, 0);
    pass(3);
    for (int i = 0; i < 80; ++i) pass(0.125);
    EXPECT_EQ(workspace->displays().size(), 1u);
}

TEST_F(WindowMemoryTest, AScreenLockDuringThePauseCancelsTheJobAndForgetsTheMarks) {
    mark(500);
    actions().markFrontWindow();
    pass(1);
    harness.computer.session->lockScreen();
    run();
    EXPECT_EQ(model().row, Row::idle);
    pass(5);
    EXPECT_EQ(recovery->markedCount(), 0u);
    EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace quendrift::ui
