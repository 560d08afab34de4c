// The workspace card's actions on the simulated computer, on the virtual clock: a cancelled batch, the
// busy rule during a save, a mode change and its refusal, removal (also refused while busy), and a
// cancelled restore. Every job must end with its marker cleared.

#include "../displays/WorkspaceRig.hpp"
#include "../windows/ScriptedWindows.hpp"

#include "core/QuendriftError.hpp"
#include "ui/WorkspaceService.hpp"
#include "ui/WorkspaceViewModel.hpp"

namespace quendrift::ui {
namespace {

// Fixture that puts a card over the rig's workspace and records in calls what the card asks of its
// coordinator. Jobs move on only as the virtual clock is advanced, so a test can press a button,
// look at the half-done state through snap() or model(), and then let settle() finish the job.
class WorkspaceServiceTest : public WorkspaceRig {
protected:
    std::shared_ptr<WorkspaceCardService> card;
    std::vector<std::string> calls;  // "willDisappear", "didAppear", "refreshSources"
    // Read by the willDisappear hook on each call, after the call is recorded: a refused display
    // still leaves "willDisappear" in calls.
    bool failWillDisappear = false;
    // Looked up at every change the card reports, so a test may set or clear it at any time. The
    // lambdas put here capture a test's locals by reference and must not run once those are gone.
    std::function<void()> onChange;

    // One test calls this a second time, to get a workspace and card that read what it has stored
    // in defaults. Everything here is therefore assigned anew, and the rig goes first because the
    // card is built on its queue and workspace.
    void SetUp() override {
        WorkspaceRig::SetUp();
        WorkspaceCardService::Coordinator coordinator;
        coordinator.displayWillDisappear = [this](DisplayID) {
            calls.push_back("willDisappear");
            if (failWillDisappear) throw QuendriftError("공유를 끝내지 못했습니다.");
        };
        coordinator.displayDidAppear = [this](DisplayID) { calls.push_back("didAppear"); };
        coordinator.refreshSources = [this] { calls.push_back("refreshSources"); };
        coordinator.isSharing = [](DisplayID) { return false; };
        card = WorkspaceCardService::make(queue, workspace, nullptr, coordinator);
        card->onChange = [this] {
            if (onChange) onChange();
        };
    }
    using DisplayID = platform::DisplayID;
    // The physical display is handed in as one independent panel for every snapshot, so no test
    // here depends on how it is detected.
    WorkspaceSnapshot snap() const { return card->snapshot(displays::WorkspacePhysicalDisplay::independent(panel)); }
    WorkspaceCardModel model() const { return workspaceCard(snap()); }
    // Runs the virtual clock until the card is idle again.
    void settle() {
        // At most 800 steps of 0.125, that is 100 on the virtual clock, so a job that never ends
        // fails the assertion below instead of hanging. That assertion leaves only this helper:
        // the calling test goes on.
        for (int i = 0; i < 800 && card->busy(); ++i) queue.advance(0.125);
        queue.runUntilIdle();
        ASSERT_FALSE(card->busy());
    }
    void addOne(Mode mode = Mode::standard) {
        card->addDisplays(1, mode);
        settle();
    }
};

TEST_F(WorkspaceServiceTest, CancellingABatchOfThreeAfterTheFirstKeepsItAndSaysSo) {
    bool cancelled = false;
    onChange = [&] {
        auto s = snap();
        // The gap between two displays: the first is confirmed and the second is not yet being
        // checked. The flag is set before cancelAddition() so that a change reported from inside
        // that call does not cancel again.
        if (!cancelled && s.additionStatus && s.additionStatus->confirmed == 1 && s.additionStatus->checking == 0) {
            cancelled = true;
            card->cancelAddition();
            // The job is still winding down here: the label changes at once and a second cancel is
            // not offered.
            EXPECT_EQ(model().progressLabel, "추가 취소를 정리하는 중");
            EXPECT_FALSE(model().cancelEnabled);
        }
    };
    card->addDisplays(3, Mode::standard);
    EXPECT_EQ(model().progress, WorkspaceCardModel::Progress::adding);
    settle();
    ASSERT_TRUE(cancelled);
    auto s = snap();
    EXPECT_FALSE(s.adding || s.additionStatus || s.cancellingAddition) << "the task clears its own marker";
    // The counts add up to the request: 1 confirmed + 0 failed + 2 never started = 3.
    EXPECT_EQ(model().notice, "가상 화면 추가를 취소했습니다.\n요청 3대 · 확인 완료 1대 · 실패 0대 · 시작 안 함 2대");
    ASSERT_EQ(workspace->displays().size(), 1u);
    EXPECT_TRUE(workspace->displays()[0].available);
}

TEST_F(WorkspaceServiceTest, ASaveMakesEverythingBusyAndARemovalMeanwhileIsRefusedAloud) {
    addOne();
    card->saveProfile();
    // The clock has not moved since saveProfile(), so the save is still running for all the checks
    // up to settle().
    auto busy = model();
    EXPECT_EQ(busy.progressLabel, "현재 가상 화면 확인 중");
    EXPECT_FALSE(busy.addEnabled || busy.profileEnabled || busy.removeAllEnabled || busy.rows[0].enabled);
    card->removeDisplays({workspace->displays()[0].id.uuidString()});
    EXPECT_EQ(model().notice, "다른 가상 화면 작업이 끝난 뒤 다시 제거하세요.");
    card->addDisplays(1, Mode::standard);  // refused without a trace
    EXPECT_FALSE(snap().adding);
    settle();
    EXPECT_FALSE(snap().saving);
    EXPECT_EQ(workspace->displays().size(), 1u) << "the refused removal did nothing";
    ASSERT_TRUE(workspace->savedProfile());
    // The message is evaluated only when the check fails, so the optional is dereferenced only
    // when it holds an error.
    EXPECT_FALSE(snap().error) << *snap().error;
    // Either text means the profile was stored. The second is for an arrangement whose positions
    // could not be saved along with the modes.
    EXPECT_TRUE(model().notice == "현재 가상 화면 모드와 위치를 저장했습니다." ||
                model().notice == "표시 모드를 저장했습니다. 현재 컴퓨터 구성에서는 화면 위치를 함께 저장할 수 없습니다.")
        << *model().notice;
}

TEST_F(WorkspaceServiceTest, AModeChangeRetiresTheDisplayFirstAndAFailureGivesItBack) {
    addOne();
    calls.clear();
    auto id = workspace->displays()[0].id.uuidString();
    card->updateDisplay(id, Mode::widescreen);
    // Checked before the clock moves: the display is retired, its mode changed and the sources
    // refreshed within the call itself.
    EXPECT_EQ(calls, (std::vector<std::string>{"willDisappear", "refreshSources"}));
    EXPECT_EQ(workspace->displays()[0].mode, Mode::widescreen);
    settle();
    // The card can be idle before the computer lists the display in its new mode, so availability
    // gets up to 80 steps of 0.125, or 10, of its own.
    for (int i = 0; i < 80 && !workspace->displays()[0].available; ++i) queue.advance(0.125);
    ASSERT_TRUE(workspace->displays()[0].available);

    calls.clear();
    card->updateDisplay(id, Mode::wide2560x1080);  // not in place: the workspace refuses
    // The display had already been retired when the workspace refused, so didAppear hands it back.
    // Nothing changed, hence no refreshSources.
    EXPECT_EQ(calls, (std::vector<std::string>{"willDisappear", "didAppear"}));
    EXPECT_EQ(snap().error, localizedDescription(VirtualDisplayWorkspace::Failure(Failure::Kind::wideRequiresCreation)));

    calls.clear();
    card->updateDisplay(id, Mode::widescreen);  // the mode it has: nothing at all
    EXPECT_TRUE(calls.empty());
}

TEST_F(WorkspaceServiceTest, RemovalReportsItsCountsAndAKeptDisplaysError) {
    addOne();
    addOne();
    calls.clear();
    // Makes the hook throw, so the card has to keep the display and pass the thrown text on as its
    // error.
    failWillDisappear = true;
    card->removeDisplays({workspace->displays()[0].id.uuidString()});
    EXPECT_EQ(model().progressLabel, "컴퓨터에서 가상 화면 제거를 확인하는 중");
    settle();
    EXPECT_EQ(workspace->displays().size(), 2u) << "the coordinator could not let it go";
    EXPECT_EQ(snap().error, "공유를 끝내지 못했습니다.");
    EXPECT_FALSE(snap().notice) << "nothing was removed";

    failWillDisappear = false;
    calls.clear();
    std::vector<std::string> all;
    // The ids are copied out first, because the removal changes the list they come from.
    for (const auto& d : workspace->displays()) all.push_back(d.id.uuidString());
    card->removeDisplays(all);
    settle();
    EXPECT_TRUE(workspace->displays().empty());
    EXPECT_FALSE(snap().error);
    EXPECT_EQ(model().notice, "가상 화면 2대의 제거를 확인했습니다.");
    EXPECT_EQ(calls.back(), "refreshSources");
}

TEST_F(WorkspaceServiceTest, ARemovalTheComputerDoesNotConfirmLeavesTheSourceListAlone) {
    sim::SimDisplaySystem::VirtualDisplayScript lingering;
    lingering.vanishAfter = std::nullopt;  // still listed after it was let go
    // The script applies to the next virtual display made, so it has to be set before addOne().
    system->scriptNextVirtualDisplay(lingering);
    addOne();
    calls.clear();
    card->removeDisplays({workspace->displays()[0].id.uuidString()});
    settle();
    // No refreshSources: the source list is refreshed for a confirmed removal, and this one ends
    // with an unconfirmed count of 1.
    EXPECT_EQ(calls, std::vector<std::string>{"willDisappear"});
    ASSERT_TRUE(snap().notice);
    EXPECT_EQ(snap().notice->unconfirmed, 1);
}

TEST_F(WorkspaceServiceTest, RestoreFromTheSavedProfileAndItsCancellation) {
    addOne();
    card->saveProfile();
    settle();
    std::vector<std::string> ids{workspace->displays()[0].id.uuidString()};
    card->removeDisplays(ids);
    settle();

    card->restoreProfile(true);
    EXPECT_EQ(model().progressLabel, "저장한 가상 화면을 복원하는 중");
    // Cancelled before the clock moves, while the restore has only just begun.
    card->cancelRestoration();
    EXPECT_EQ(model().progressLabel, "복원 취소를 정리하는 중");
    settle();
    EXPECT_FALSE(snap().restoring || snap().cancellingRestoration);
    EXPECT_EQ(model().notice, "저장한 가상 화면 복원을 취소했습니다.");
    // A cancelled restore is not a failed one, although it was to place the displays: modes only
    // is not offered.
    EXPECT_FALSE(snap().layoutRestoreFailed);

    // The cancellation left the saved profile in place, so it can be restored again, this time
    // without positions.
    card->restoreProfile(false);
    settle();
    ASSERT_EQ(workspace->displays().size(), 1u);
    EXPECT_EQ(workspace->displays()[0].id.uuidString(), ids[0]) << "the saved slot comes back with its id";
    EXPECT_FALSE(snap().error) << *snap().error;
    auto notice = model().notice.value_or("");
    // Finding the text at position 0 is a starts-with test; the counts that follow are left open.
    // A missing notice becomes an empty string and fails here.
    EXPECT_EQ(notice.rfind("저장한 화면 모드 확인 ", 0), 0u) << notice;
}

TEST_F(WorkspaceServiceTest, AFailedPlacedRestoreOffersModesOnlyAndASaveClearsThat) {
    addOne();
    card->saveProfile();
    settle();
    ASSERT_TRUE(workspace->savedProfile());
    bool layout = workspace->savedProfile()->layout.has_value();
    ASSERT_TRUE(layout) << "one physical primary: the arrangement is saved";
    card->restoreProfile(true);  // into a workspace that still has its display: refused by the workspace
    settle();
    EXPECT_EQ(snap().error, localizedDescription(VirtualDisplayWorkspace::Failure(Failure::Kind::workspaceNotEmpty)));
    EXPECT_EQ(snap().layoutRestoreFailed, layout) << "only a restore that was to place displays counts";
    card->saveProfile();
    settle();
    EXPECT_FALSE(snap().layoutRestoreFailed);
    EXPECT_FALSE(snap().error);
}

TEST_F(WorkspaceServiceTest, AFailedPlacedRestoreOfAProfileWithoutALayoutOffersNothingMore) {
    displays::Profile saved;
    // One slot and no layout, as in a profile saved with modes alone. It is stored before SetUp()
    // so that the new workspace finds it.
    saved.slots.push_back({1, Uuid::random(), Mode::standard});
    saved.store(*defaults);
    SetUp();  // a workspace and card that load it
    ASSERT_TRUE(workspace->savedProfile());
    ASSERT_FALSE(workspace->savedProfile()->layout);
    addOne();
    card->restoreProfile(true);
    settle();
    EXPECT_EQ(snap().error, localizedDescription(VirtualDisplayWorkspace::Failure(Failure::Kind::workspaceNotEmpty)));
    // The refusal is the same as in the test above, but without a saved layout there were no
    // positions to give up, so a modes-only retry would change nothing.
    EXPECT_FALSE(snap().layoutRestoreFailed);
}

// Window recovery is asked to check the marks before the first display is made and to classify them
// after the batch, with whether a display was allocated: a window carried off during the addition is
// offered back; one that had moved before the press was already dropped by the check; a batch cancelled
// before anything was allocated offers nothing.
TEST_F(WorkspaceServiceTest, WindowRecoveryIsToldBeforeAndAfterAnAddition) {
    using namespace windows::scripted;
    using Status = Recovery::Status;
    enum class Carry { duringAddition, beforePress };
    struct Case {
        const char* name;
        Carry carry;
        bool cancelAtOnce;
        bool pending;
        Status status;
        std::size_t displays;
    };
    // Each triple shares out the two marked windows: {1, 1, 0} is one carried off and one in
    // place, {0, 1, 1} is one in place and one no longer offered.
    for (const auto& c : std::vector<Case>{
             {"carried during the addition", Carry::duringAddition, false, true, Status::available({1, 1, 0}), 1},
             {"moved before the press", Carry::beforePress, false, false, Status::restored({0, 1, 1}), 1},
             {"cancelled before any allocation", Carry::duringAddition, true, false, Status::marked(), 0},
         }) {
        SCOPED_TRACE(c.name);
        World world;
        twoWindowsOnA(world);
        auto recovery = recoveryOver(queue, world);
        card->setWindowRecovery(recovery);
        // The front window is what gets marked, so each mark has to finish before the next owner
        // comes to the front.
        for (std::int32_t owner : {500, 501}) {
            world.front = owner;
            spawn(queue, recovery->markFrontWindow());
            queue.runUntilIdle();
        }
        ASSERT_EQ(recovery->markedCount(), 2u);
        if (c.carry == Carry::beforePress) world.carry(10);
        bool reported = false;
        onChange = [&] {
            auto s = snap();
            // Acts once, on the first report of a display being checked: the addition has begun,
            // and the check of the marks is behind it.
            if (reported || !s.additionStatus || s.additionStatus->checking == 0) return;
            reported = true;
            EXPECT_FALSE(*recovery->isBusy()) << "the check ended before the batch began";
            if (c.carry == Carry::duringAddition) world.carry(10);
            if (c.cancelAtOnce) card->cancelAddition();
        };
        card->addDisplays(1, Mode::standard);
        settle();
        // The hook refers to locals of this round, and the clean-up below reports changes too.
        onChange = nullptr;
        EXPECT_TRUE(reported);
        EXPECT_EQ(recovery->hasPendingRestoration(), c.pending);
        EXPECT_EQ(recovery->status().get(), c.status);
        EXPECT_EQ(workspace->displays().size(), c.displays);
        std::vector<std::string> all;
        for (const auto& d : workspace->displays()) all.push_back(d.id.uuidString());
        // Recovery is detached before the displays go, so the removal does not involve this
        // round's world, and the next case starts with an empty workspace, on which its display
        // count relies.
        card->setWindowRecovery(nullptr);
        if (!all.empty()) card->removeDisplays(all);
        settle();
    }
}

}  // namespace
}  // namespace quendrift::ui
