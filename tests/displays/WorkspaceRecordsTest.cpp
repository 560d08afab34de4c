/*
 * Pins down the small value types of the workspace: failure texts, the counts and lines of
 * progress reports, the comparison of an observed display with a mode, and the confirmation
 * states. An observation answers whether it matches a mode, and a Confirmation takes such an
 * answer together with a time and moves to its next state. No display system or clock is involved;
 * times are plain numbers handed in by the tests.
 */
#include "displays/WorkspaceFailure.hpp"
#include "displays/WorkspaceRecords.hpp"

#include <gtest/gtest.h>

namespace quendrift::displays {
namespace {

using Kind = WorkspaceFailure::Kind;
using Mode = WorkspaceMode;

// Failures that carry a slot number or a reason come from factory functions, the others straight
// from their Kind. Texts are compared whole, so a change of wording has to be made here too.
TEST(WorkspaceFailureTest, EveryCaseReadsItsText) {
    struct Case {
        WorkspaceFailure failure;
        const char* text;
    };
    // Slot numbers appear after the V, so 12 reads V12. The recovery and cleanup failures put the
    // given reason first and add their own sentences after a space; the flag of
    // additionLayoutRecovery chooses between layout restored and layout not restored.
    const Case cases[] = {
        {WorkspaceFailure::identityInUse(2), "가상 디스플레이 V2의 ID가 이미 사용 중입니다."},
        {WorkspaceFailure::slotStillOnline(12),
         "컴퓨터에 가상 디스플레이 V12 항목이 남아 있습니다. 화면이 사라진 뒤 다시 시도하세요."},
        {WorkspaceFailure::creationFailed(3),
         "컴퓨터에서 가상 디스플레이 V3를 만들지 못했습니다. 다른 모드를 선택하거나 사용하지 않는 화면을 정리한 뒤 다시 "
         "시도하세요."},
        {WorkspaceFailure::settingsRejected(65535),
         "컴퓨터가 가상 디스플레이 V65535의 모드를 확인하지 못했습니다. 다른 모드를 선택하거나 잠시 뒤 다시 시도하세요."},
        {WorkspaceFailure::additionLayoutRecovery("이유.", true), "이유. 이전 화면 배치를 복원했습니다."},
        {WorkspaceFailure::additionLayoutRecovery("이유.", false),
         "이유. 자동으로 이전 배치를 복원하지 못했습니다. 컴퓨터의 디스플레이 배치를 확인하세요."},
        {WorkspaceFailure::profileRestoreCleanupUnconfirmed("R."),
         "R. 임시 화면 제거와 기존 화면 배치를 확인하지 못했습니다. 컴퓨터의 디스플레이 설정을 확인하세요."},
        {WorkspaceFailure(Kind::unsupported), "이 빌드 또는 컴퓨터에서는 가상 디스플레이를 만들 수 없습니다."},
        {WorkspaceFailure(Kind::limitReached), "이 컴퓨터에서 가상 디스플레이의 새 식별 번호를 할당할 수 없습니다."},
        {WorkspaceFailure(Kind::noPrimaryDisplay),
         "가상 디스플레이를 추가하려면 컴퓨터의 기존 디스플레이가 연결되어 있어야 합니다."},
        {WorkspaceFailure(Kind::creationInProgress),
         "다른 Pelmora 프로세스가 가상 화면을 만드는 중입니다. 잠시 뒤 다시 시도하세요."},
        {WorkspaceFailure(Kind::creationLockUnavailable), "가상 디스플레이 생성 상태를 확인할 수 없습니다."},
        {WorkspaceFailure(Kind::displayEnumerationFailed),
         "컴퓨터의 디스플레이 목록을 확인하지 못했습니다. 화면 설정이 적용된 뒤 다시 시도하세요."},
        {WorkspaceFailure(Kind::additionPreflightTimedOut),
         "컴퓨터가 기존 화면 상태에 제때 응답하지 않아 추가를 중단했습니다."},
        {WorkspaceFailure(Kind::additionPreflightBusy), "컴퓨터의 이전 화면 조회가 끝나면 다시 시도하세요."},
        {WorkspaceFailure(Kind::changedPrimaryDisplay),
         "가상 디스플레이를 만드는 중 주 화면 상태가 바뀌어 작업을 취소했습니다."},
        {WorkspaceFailure(Kind::changedExistingDisplay),
         "가상 디스플레이를 만드는 중 기존 화면 상태가 바뀌어 작업을 취소했습니다. 컴퓨터의 디스플레이 배치를 확인하고 다시 "
         "시도하세요."},
        {WorkspaceFailure(Kind::unavailableDisplay), "컴퓨터에서 해당 가상 디스플레이를 찾을 수 없습니다."},
        {WorkspaceFailure(Kind::scaleRequiresCreation), "HiDPI 배율은 새 화면을 추가할 때 설정할 수 있습니다."},
        {WorkspaceFailure(Kind::wideSourceAlreadyExists), "기존 와이드 화면의 표시 모드를 변경하세요."},
        {WorkspaceFailure(Kind::wideRequiresCreation), "와이드는 새 화면을 만들 때 선택하세요."},
        {WorkspaceFailure(Kind::wideResizeWouldChangeLayout), "현재 화면 배치를 유지하면서 이 크기로 바꿀 수 없습니다."},
        {WorkspaceFailure(Kind::wideResizeRollbackUnconfirmed),
         "이전 와이드 표시 모드를 확인하지 못했습니다. 컴퓨터의 화면 설정을 확인하세요."},
        {WorkspaceFailure(Kind::emptyWorkspace), "먼저 저장할 가상 화면을 추가하세요."},
        {WorkspaceFailure(Kind::workspaceNotEmpty),
         "현재 가상 화면을 모두 제거한 뒤 저장한 설정으로 다시 만들 수 있습니다."},
        {WorkspaceFailure(Kind::noSavedProfile), "저장한 가상 화면 설정이 없습니다."},
        {WorkspaceFailure(Kind::workspaceNotReady), "컴퓨터가 모든 가상 화면의 표시 모드를 확인한 뒤 저장하세요."},
        {WorkspaceFailure(Kind::profileSaveTimedOut), "컴퓨터가 화면 상태에 제때 응답하지 않아 저장을 중단했습니다."},
        {WorkspaceFailure(Kind::profileSaveChanged), "저장 중 화면 구성이 바뀌었습니다. 화면을 확인하고 다시 저장하세요."},
        {WorkspaceFailure(Kind::profileRestoreTimedOut),
         "컴퓨터가 복원 중 화면 상태에 제때 응답하지 않았습니다. 화면 구성을 확인하고 다시 시도하세요."},
        {WorkspaceFailure(Kind::layoutTopologyChanged),
         "저장한 배치를 복원하려면 당시와 같은 독립 물리 주 화면 한 대가 필요합니다."},
        {WorkspaceFailure(Kind::invalidSavedLayout), "저장한 배치에서 화면이 겹치거나 서로 연결되지 않습니다."},
        {WorkspaceFailure(Kind::layoutConfigurationRejected), "컴퓨터가 저장한 가상 화면 위치를 적용하지 못했습니다."},
        {WorkspaceFailure(Kind::layoutActivationTimeout), "컴퓨터가 새 가상 화면의 표시 모드를 제때 확인하지 못했습니다."},
        {WorkspaceFailure(Kind::mirrorNeedsOnePhysicalDisplay),
         "물리 모니터가 하나일 때만 와이드 화면에 복제할 수 있습니다."},
        {WorkspaceFailure(Kind::mirrorUnavailable),
         "물리 모니터를 와이드 화면에 복제하지 못했습니다. 컴퓨터의 디스플레이 설정을 확인하세요."},
    };
    // The number is fixed by hand, so a new kind needs both a row above and a higher count here.
    EXPECT_EQ(std::size(cases), 36u);  // 35 cases, the layout recovery twice
    for (const auto& c : cases) {
        EXPECT_EQ(c.failure.errorDescription(), c.text);
        // what() has to give the same text as errorDescription, so code that catches a plain
        // standard exception still shows the full message. STREQ compares the characters, not the
        // pointers.
        EXPECT_STREQ(c.failure.what(), c.text);
    }
    // Only the first sentence of the changedExistingDisplay text, without the advice to check the
    // layout and try again.
    EXPECT_EQ(std::string(WorkspaceFailure::changedExistingDisplayReason),
              "가상 디스플레이를 만드는 중 기존 화면 상태가 바뀌어 작업을 취소했습니다.");
    // Equality covers the slot number as well as the kind.
    EXPECT_EQ(WorkspaceFailure::slotStillOnline(2), WorkspaceFailure::slotStillOnline(2));
    EXPECT_FALSE(WorkspaceFailure::slotStillOnline(2) == WorkspaceFailure::slotStillOnline(3));
}

// Sets only the id and the two flags that the counts depend on.
WorkspaceDisplay row(Uuid id, bool available, bool failed) {
    WorkspaceDisplay display;
    display.id = id;
    display.available = available;
    display.confirmationFailed = failed;
    return display;
}

// Each requested id ends up in exactly one count. An available row is confirmed; an unavailable
// one is pending, or failed once its confirmation has failed. A requested id without a row counts
// as failed, and rows nobody requested are ignored.
TEST(WorkspaceStatusTest, ModeRestoreCountsRequestedRowsOnce) {
    Uuid a = Uuid::random(), b = Uuid::random(), c = Uuid::random(), other = Uuid::random();
    struct Case {
        const char* name;
        std::unordered_set<Uuid> requested;
        std::vector<WorkspaceDisplay> rows;
        std::int64_t confirmed, pending, failed;
        const char* text;
    };
    // In "each state", a is confirmed, b pending and c failed, while other is available but not
    // requested, which gives 1 of 3. With no rows, a and b both count as failed. The text leaves
    // out the pending and failed parts when they are zero.
    const Case cases[] = {
        {"nothing requested", {}, {row(a, true, false)}, 0, 0, 0, "저장한 화면 모드 확인 0/0대"},
        {"no rows", {a, b}, {}, 0, 0, 2, "저장한 화면 모드 확인 0/2대 · 확인 실패 2대"},
        {"each state",
         {a, b, c},
         {row(a, true, false), row(b, false, false), row(c, false, true), row(other, true, false)},
         1, 1, 1, "저장한 화면 모드 확인 1/3대 · 확인 중 1대 · 확인 실패 1대"},
        {"a row listed twice counts once", {a}, {row(a, true, false), row(a, true, false)}, 1, 0, 0,
         "저장한 화면 모드 확인 1/1대"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModeRestoreStatus status(c.requested, c.rows);
        EXPECT_EQ(status.confirmed, c.confirmed);
        EXPECT_EQ(status.pending, c.pending);
        EXPECT_EQ(status.failed, c.failed);
        EXPECT_EQ(status.text(), c.text);
    }
}

// The same counts read differently while a batch runs and after it has finished.
TEST(WorkspaceStatusTest, BatchLines) {
    struct Case {
        AdditionBatchStatus status;
        bool finished;
        const char* text;
    };
    // The fields are requested, confirmed, pending, failed and cancelled, in that order. What is
    // left over is unstarted: 3 - 1 - 1 = 1 in the first row. A running batch calls that waiting
    // and shows its pending count even at zero; a finished one drops the pending part, calls the
    // rest not started, and names unstarted or cancelled displays only when there are some.
    const Case cases[] = {
        {{3, 1, 1, 0, 0}, false, "요청 3대 · 확인 완료 1대 · 확인 중 1대 · 실패 0대 · 대기 1대"},
        {{3, 1, 0, 1, 0}, true, "요청 3대 · 확인 완료 1대 · 실패 1대 · 시작 안 함 1대"},
        {{2, 0, 0, 0, 0}, false, "요청 2대 · 확인 완료 0대 · 확인 중 0대 · 실패 0대 · 대기 2대"},
        {{2, 1, 0, 0, 1}, true, "요청 2대 · 확인 완료 1대 · 실패 0대 · 취소 1대"},
        {{1, 1, 0, 0, 0}, true, "요청 1대 · 확인 완료 1대 · 실패 0대"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.status.text(c.finished), c.text);
    // A batch made from a count alone starts with everything unstarted.
    EXPECT_EQ(AdditionBatchStatus(3), (AdditionBatchStatus{3, 0, 0, 0, 0}));
    EXPECT_EQ(AdditionBatchStatus(3).unstarted(), 3);
}

// An active, unmirrored display at the origin. The braces fill the fields by position, so a new
// field in Observation has to keep this order. Width and height are in points, separate from the
// pixel counts.
Observation shown(double width, double height, std::int64_t pixelWidth, std::int64_t pixelHeight, double rate) {
    return Observation{true, false, Rect{{0, 0}, {width, height}}, pixelWidth, pixelHeight, rate};
}

// Size in points, size in pixels and refresh rate must all agree. Sizes allow no tolerance; the
// rate must be less than 1 Hz away.
TEST(ObservationTest, MatchesExactSizesAndARateWithinOneHertz) {
    struct Case {
        const char* name;
        Observation observation;
        Mode mode;
        bool matches;
    };
    // Both altered observations would otherwise match the standard mode, so the changed flag alone
    // is what refuses them.
    Observation mirrored = shown(1920, 1080, 1920, 1080, 60);
    mirrored.mirrored = true;
    Observation inactive = shown(1920, 1080, 1920, 1080, 60);
    inactive.active = false;
    // standard and hiDPI share 1920x1080 points and differ in pixels, 1920x1080 against 3840x2160,
    // so the pixels decide between them. For the rate, 60.4 is 0.4 Hz from 60 and passes, 59.0 is
    // exactly 1 Hz away and fails, and 29.97 is 0.03 Hz from 30 and passes. A width of 1920.5
    // fails because nothing is rounded.
    const Case cases[] = {
        {"HiDPI pixels at 60.4 Hz", shown(1920, 1080, 3840, 2160, 60.4), Mode::hiDPI, true},
        {"HiDPI pixels are not standard", shown(1920, 1080, 3840, 2160, 60.4), Mode::standard, false},
        {"standard pixels", shown(1920, 1080, 1920, 1080, 60.4), Mode::standard, true},
        {"59.0 Hz is a whole hertz away", shown(1920, 1080, 1920, 1080, 59.0), Mode::standard, false},
        {"59.0 Hz is not HiDPI either", shown(1920, 1080, 3840, 2160, 59.0), Mode::hiDPI, false},
        {"30 Hz mode", shown(1920, 1080, 1920, 1080, 29.97), Mode::standard30, true},
        {"30 Hz is not 60", shown(1920, 1080, 1920, 1080, 30), Mode::standard, false},
        {"portrait", shown(1080, 1920, 1080, 1920, 60), Mode::portrait, true},
        {"landscape is not portrait", shown(1920, 1080, 1920, 1080, 60), Mode::portrait, false},
        {"wide", shown(5120, 1440, 5120, 1440, 60), Mode::wide5120x1440, true},
        {"half a point off", shown(1920.5, 1080, 1920, 1080, 60), Mode::standard, false},
        {"mirrored", mirrored, Mode::standard, false},
        {"inactive", inactive, Mode::standard, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.observation.matches(c.mode), c.matches) << c.name;
}

// pending holds a deadline and whether the display was confirmed before, and failed keeps that
// second value. It decides what a late match does: failed(false) is final, while failed(true)
// returns to confirmed.
TEST(ConfirmationTest, StateMachine) {
    // expected is the state after this observation, not before it.
    struct Step {
        bool matches;
        double now;
        Confirmation expected;
    };
    struct Case {
        const char* name;
        Confirmation start;
        std::vector<Step> steps;
    };
    // The deadline itself is already too late: with a deadline of 5, a miss at 4.999 stays pending
    // and one at 5 fails. A confirmed display that misses at 100 gets until 100 + 5 = 105, and
    // another miss at 104.5 does not move that deadline. After failing at 105 it stays failed at
    // 200 and is confirmed again by the match at 300.
    const Case cases[] = {
        {"new display confirmed before its deadline",
         Confirmation::pending(5, false),
         {{false, 4.999, Confirmation::pending(5, false)}, {true, 4.999, Confirmation::confirmed()}}},
        {"new display fails at its deadline and stays failed",
         Confirmation::pending(5, false),
         {{false, 5, Confirmation::failed(false)}, {true, 6, Confirmation::failed(false)}}},
        {"confirmed display that comes back within five seconds",
         Confirmation::confirmed(),
         {{true, 99, Confirmation::confirmed()},
          {false, 100, Confirmation::pending(105, true)},
          {true, 103, Confirmation::confirmed()}}},
        {"confirmed display that comes back late",
         Confirmation::confirmed(),
         {{false, 100, Confirmation::pending(105, true)},
          {false, 104.5, Confirmation::pending(105, true)},
          {false, 105, Confirmation::failed(true)},
          {false, 200, Confirmation::failed(true)},
          {true, 300, Confirmation::confirmed()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Carried through all steps of the case, so each step starts from the state the one before
        // it left.
        Confirmation state = c.start;
        for (const auto& step : c.steps) {
            state.observe(step.matches, step.now);
            EXPECT_EQ(state, step.expected) << "at " << step.now;
        }
    }
    // The table relies on equality seeing both the deadline and the earlier confirmation; these
    // two lines make sure it does.
    EXPECT_FALSE(Confirmation::pending(5, true) == Confirmation::pending(5, false));
    EXPECT_FALSE(Confirmation::pending(5, true) == Confirmation::pending(6, true));
    EXPECT_TRUE(Confirmation::pending(5, true).isPending());
    EXPECT_TRUE(Confirmation::failed(false).isFailed());
}

}  // namespace
}  // namespace quendrift::displays
