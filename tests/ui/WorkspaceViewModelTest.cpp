// The workspace card's rules and texts worked out from its snapshot: the busy rule, the display rows and
// their mode menus, the profile row, the progress slot, the notices and the refresh-rate formatting.

#include "ui/WorkspaceViewModel.hpp"

#include <gtest/gtest.h>

namespace quendrift::ui {
namespace {

using Mode = WorkspaceSnapshot::Mode;
using Physical = displays::WorkspacePhysicalDisplay;
using Progress = WorkspaceCardModel::Progress;
using NoticeKind = WorkspaceSnapshot::Notice::Kind;

// Takes sizes and rate from the mode so that a row agrees with itself; tests then override single
// fields. The id comes from the mode as well, so two rows of one mode share an id and are told
// apart by position.
WorkspaceSnapshot::Row row(Mode mode, bool available = true) {
    WorkspaceSnapshot::Row r;
    r.id = "id-" + std::string(mode.rawValue());
    r.name = "Pelmora V1";
    r.mode = mode;
    r.available = available;
    r.width = mode.width();
    r.height = mode.height();
    r.pixelWidth = mode.pixelWidth();
    r.pixelHeight = mode.pixelHeight();
    r.refreshRate = mode.refreshRate();
    return r;
}

// Folds the enabled flag into the text, so that one comparison covers the items, their order and
// which are off.
std::vector<std::string> labels(const std::vector<WorkspaceModeItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.label + (item.enabled ? "" : " (off)"));
    return out;
}

TEST(WorkspaceViewModel, EveryJobMakesTheCardBusyAndDisablesEveryControl) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas capture nothing.
        void (*set)(WorkspaceSnapshot&);
    };
    const Case cases[] = {
        {"adding", [](WorkspaceSnapshot& s) { s.adding = true; }},
        {"saving", [](WorkspaceSnapshot& s) { s.saving = true; }},
        {"restoring", [](WorkspaceSnapshot& s) { s.restoring = true; }},
        {"removing", [](WorkspaceSnapshot& s) { s.removing = true; }},
        {"window job", [](WorkspaceSnapshot& s) { s.windowRecoveryWork = true; }},
        {"window recovery busy", [](WorkspaceSnapshot& s) { s.windowRecoveryBusy = true; }},
        {"wide resize", [](WorkspaceSnapshot& s) { s.resizingWide = true; }},
    };
    // One available display and one saved slot: with these an idle card has its controls on, so
    // the flag set by each case is what turns them off.
    WorkspaceSnapshot idle;
    idle.displays = {row(Mode::standard)};
    idle.savedSlots = 1;
    auto free = workspaceCard(idle);
    EXPECT_FALSE(free.busy);
    // restoreEnabled is left out here, because a display that is present already rules out a
    // restore.
    EXPECT_TRUE(free.addEnabled && free.profileEnabled && free.saveEnabled && free.removeAllEnabled && free.rows[0].enabled);
    for (const auto& c : cases) {
        // Each case starts from a fresh copy, so flags do not add up and each has to make the card
        // busy by itself.
        auto s = idle;
        c.set(s);
        auto model = workspaceCard(s);
        EXPECT_TRUE(model.busy) << c.name;
        EXPECT_FALSE(model.addEnabled || model.profileEnabled || model.saveEnabled || model.restoreEnabled ||
                     model.removeAllEnabled || model.rows[0].enabled)
            << c.name;
    }
}

TEST(WorkspaceViewModel, RowCaptionsByState) {
    struct Case {
        WorkspaceSnapshot::Row row;
        std::string caption;
        bool warning;
    };
    // All three troubled rows are unavailable. The extra flag decides the text: mirrored and
    // confirmationFailed warn, while a row with neither is just still being looked for and does
    // not.
    auto mirrored = row(Mode::standard, false);
    mirrored.mirrored = true;
    auto failed = row(Mode::portrait, false);
    failed.confirmationFailed = true;
    auto hidpi = row(Mode::hiDPI);
    auto odd = row(Mode::standard30);
    // Differs from the mode's own rate to show that the caption prints the rate the row reports,
    // 29.97Hz. The failed row names its mode instead, in the menu's wording with "60 Hz".
    odd.refreshRate = 29.97;
    const Case cases[] = {
        {hidpi, "작업 1920 × 1080 · 출력 3840 × 2160 · 60Hz", false},
        {odd, "작업 1920 × 1080 · 출력 1920 × 1080 · 29.97Hz", false},
        {mirrored, "컴퓨터에서 미러링으로 인식했습니다. 확장 디스플레이로 전환하면 공유할 수 있습니다.", true},
        {failed, "컴퓨터에서 세로 · 1080 × 1920 · 60 Hz 모드를 확인하지 못했습니다.", true},
        {row(Mode::standard, false), "컴퓨터에서 화면을 확인하는 중", false},
    };
    for (const auto& c : cases) {
        WorkspaceSnapshot s;
        s.displays = {c.row};
        auto model = workspaceCard(s);
        EXPECT_EQ(model.rows[0].caption, c.caption);
        EXPECT_EQ(model.rows[0].captionWarning, c.warning) << c.caption;
    }
}

TEST(WorkspaceViewModel, RefreshRatesUseTheLocalesMarkAndAtMostTwoDigits) {
    struct Case {
        double rate;
        const char* mark;
        const char* text;
    };
    // Rounding comes first and trailing zeros go after it: 59.996 becomes 60.00 and then "60",
    // 29.5 keeps one digit, and the inner zero of 0.05 stays. The decimal mark is an argument, so
    // the result does not hang on the machine's locale.
    const Case cases[] = {{60, ".", "60"},      {59.94, ",", "59,94"}, {29.5, ".", "29.5"},
                          {60.004, ".", "60"},  {59.996, ".", "60"},   {0.05, ".", "0.05"}};
    for (const auto& c : cases) EXPECT_EQ(refreshRateText(c.rate, c.mark), c.text) << c.rate;
}

TEST(WorkspaceViewModel, ModeMenusOfferTheDisplaysFamilyOnly) {
    WorkspaceSnapshot s;
    auto wide = row(Mode::wide3440x1440);
    auto sharedWide = row(Mode::wide2560x1080);
    sharedWide.shared = true;
    auto sharedStandard = row(Mode::widescreen);
    sharedStandard.shared = true;
    auto failed = row(Mode::standard, false);
    failed.confirmationFailed = true;
    // The checks below go by position: 0 standard, 1 wide, 2 HiDPI, 3 shared wide, 4 shared
    // standard family, 5 failed confirmation, 6 not yet available.
    s.displays = {row(Mode::standard), wide, row(Mode::hiDPI), sharedWide, sharedStandard, failed,
                  row(Mode::standard30, false)};
    auto model = workspaceCard(s);
    // The mode a display already has stays in the list but is off. HiDPI and the wide modes are
    // missing, since this display cannot be changed to them in place.
    EXPECT_EQ(labels(model.rows[0].menuItems),
              (std::vector<std::string>{"1920 × 1080 · 60 Hz (off)", "1920 × 1080 · 30 Hz", "1920 × 1200 · 60 Hz",
                                        "세로 · 1080 × 1920 · 60 Hz"}));
    // A wide display is offered the four wide modes and none of the others.
    EXPECT_EQ(labels(model.rows[1].menuItems),
              (std::vector<std::string>{"2560 × 1080 · 60 Hz", "3440 × 1440 · 60 Hz (off)", "3840 × 1080 · 60 Hz",
                                        "5120 × 1440 · 60 Hz"}));
    EXPECT_TRUE(model.rows[1].menuEnabled);
    // The tooltip is there before anything is shared, as a notice that sharing will lock the menu.
    EXPECT_EQ(model.rows[1].menuTooltip, "공유 중인 와이드 화면은 공유를 끝낸 뒤 표시 모드를 바꿀 수 있습니다.");
    EXPECT_FALSE(model.rows[2].menuVisible) << "a HiDPI display changes mode only by being made again";
    EXPECT_FALSE(model.rows[3].menuEnabled) << "a shared wide display keeps its mode";
    // Sharing does not lock a display of the standard family: the change is allowed, and the
    // tooltip says that it ends the share.
    EXPECT_TRUE(model.rows[4].menuEnabled);
    EXPECT_EQ(model.rows[4].menuTooltip, "표시 모드를 변경하면 이 화면의 공유가 종료됩니다.");
    // After a failed confirmation the retry button takes the menu's place.
    EXPECT_TRUE(model.rows[5].retryVisible);
    EXPECT_FALSE(model.rows[5].menuVisible);
    EXPECT_FALSE(model.rows[6].menuEnabled) << "not available yet";
    // Adding is not bound to a family: the four standard modes, the four wide ones and HiDPI make
    // nine.
    EXPECT_EQ(model.addModes.size(), 9u);
    EXPECT_EQ(model.addModes[3].label, "1920 × 1080 · 60 Hz HiDPI");
}

TEST(WorkspaceViewModel, ProfileRowAvailabilityAndPreset) {
    WorkspaceSnapshot empty;
    auto model = workspaceCard(empty);
    // With no displays there is nothing to count, remove or save, so the line is absent rather
    // than "0/0".
    EXPECT_FALSE(model.availability);
    EXPECT_FALSE(model.removeAllVisible);
    EXPECT_FALSE(model.saveEnabled);
    EXPECT_FALSE(model.preset) << "none while the physical display is being read";
    // The preset needs exactly one independent physical display; two detected ones do not qualify.
    empty.physical = Physical::multiple(2);
    EXPECT_FALSE(workspaceCard(empty).preset);
    empty.physical = Physical::independent(1);
    EXPECT_EQ(workspaceCard(empty).preset, "기본 화면 3대 추가");

    WorkspaceSnapshot two;
    two.physical = Physical::independent(1);
    // One of the two is unavailable. That gives the 1/2 count and also blocks saving, since a
    // profile is saved only when its displays can be used.
    two.displays = {row(Mode::standard), row(Mode::widescreen, false)};
    two.savedSlots = 2;
    model = workspaceCard(two);
    EXPECT_EQ(model.availability, "컴퓨터에서 사용 가능 1/2대");
    EXPECT_FALSE(model.saveEnabled);
    // The physical display would allow the preset, but it is offered only to an empty workspace.
    EXPECT_FALSE(model.preset);
    EXPECT_TRUE(model.restoreVisible);
    EXPECT_FALSE(model.restoreEnabled) << "displays exist";
    EXPECT_EQ(model.savedCount, "2대 저장됨");
    EXPECT_EQ(model.profileHint, "화면 수와 표시 모드를 복원합니다. 화면 공유는 다시 승인하세요.");
    // A saved layout changes only what the hint promises: the arrangement is restored as well.
    two.savedLayout = true;
    EXPECT_EQ(workspaceCard(two).profileHint, "화면 수, 모드, 컴퓨터 화면 배치를 복원합니다. 화면 공유는 다시 승인하세요.");

    WorkspaceSnapshot unsupported;
    // On an unsupported computer the rows stay empty even though the snapshot lists a display.
    unsupported.supported = false;
    unsupported.displays = {row(Mode::standard)};
    model = workspaceCard(unsupported);
    EXPECT_FALSE(model.supported);
    EXPECT_TRUE(model.rows.empty());
}

TEST(WorkspaceViewModel, ProgressSlotTakesTheFirstRunningJob) {
    WorkspaceSnapshot s;
    s.adding = true;
    // The waiting count in the text is worked out: 3 requested - 1 confirmed - 1 being checked - 0
    // failed = 1.
    s.additionStatus = displays::AdditionBatchStatus(3, 1, 1, 0, 0);
    auto model = workspaceCard(s);
    EXPECT_EQ(model.progress, Progress::adding);
    EXPECT_EQ(model.progressLabel, "가상 화면 추가 중");
    EXPECT_TRUE(model.cancelEnabled);
    EXPECT_EQ(model.additionStatus, "요청 3대 · 확인 완료 1대 · 확인 중 1대 · 실패 0대 · 대기 1대");
    // The job keeps the slot while it winds down; only its label changes, and cancel goes off.
    s.cancellingAddition = true;
    model = workspaceCard(s);
    EXPECT_EQ(model.progressLabel, "추가 취소를 정리하는 중");
    EXPECT_FALSE(model.cancelEnabled);

    WorkspaceSnapshot restoring;
    restoring.restoring = true;
    restoring.cancellingRestoration = true;
    EXPECT_EQ(workspaceCard(restoring).progressLabel, "복원 취소를 정리하는 중");
    WorkspaceSnapshot failed;
    // Modes only is offered after a failed placed restore, but only while the workspace is empty:
    // with a display present a restore would be refused, so the offer goes.
    failed.layoutRestoreFailed = true;
    EXPECT_EQ(workspaceCard(failed).progress, Progress::modesOnly);
    failed.displays = {row(Mode::standard)};
    EXPECT_EQ(workspaceCard(failed).progress, Progress::none);
    WorkspaceSnapshot saving;
    // Two flags at once show the order: saving is named ahead of removing.
    saving.saving = true;
    saving.removing = true;
    EXPECT_EQ(workspaceCard(saving).progressLabel, "현재 가상 화면 확인 중");
}

TEST(WorkspaceViewModel, NoticesAndTheErrorLine) {
    // The two numbers are confirmed and unconfirmed removals. The text shows the first over their
    // sum, 1/2, and with none unconfirmed it becomes the plain sentence tested next.
    WorkspaceSnapshot::Notice partly{NoticeKind::removedDisplays, {}, 1, 1};
    EXPECT_EQ(workspaceNoticeText(partly),
              "제거 확인 1/2대. 나머지 화면의 제거 상태는 컴퓨터의 디스플레이 설정에서 확인하세요.");
    WorkspaceSnapshot::Notice all{NoticeKind::removedDisplays, {}, 2, 0};
    EXPECT_EQ(workspaceNoticeText(all), "가상 화면 2대의 제거를 확인했습니다.");

    WorkspaceSnapshot s;
    s.error = "오류";
    s.notice = partly;
    auto model = workspaceCard(s);
    EXPECT_EQ(model.error, "오류");
    EXPECT_TRUE(model.notice) << "a removal's counts stay beside its error";
    // A plain message gives way to the error, unlike a removal's counts, and shows again once the
    // error is cleared.
    s.notice = WorkspaceSnapshot::Notice{NoticeKind::message, "저장했습니다", 0, 0};
    EXPECT_FALSE(workspaceCard(s).notice);
    s.error.reset();
    EXPECT_EQ(workspaceCard(s).notice, "저장했습니다");
}

TEST(WorkspaceViewModel, PhysicalDisplayLineByStatus) {
    using K = PhysicalLineModel::Kind;
    // The entry in the source list for the physical display with id 7, which is why the p1 cases
    // use independent(7).
    WorkspaceSnapshot::PhysicalSource p1{"display-7", "모니터 · 2560 × 1440", false};
    struct Case {
        const char* name;
        std::optional<Physical> physical;
        std::optional<WorkspaceSnapshot::PhysicalSource> source;
        bool captureAllowed, sharing;
        K kind;
        std::string text;
        bool choose;
    };
    auto selected = p1;
    selected.selected = true;
    // The choose button appears in one case only: P1 is listed, capture is allowed, it is not
    // selected yet and no viewer is served. Change any of these and it goes. With two displays the
    // line ignores the listed source altogether.
    const Case cases[] = {
        {"reading", std::nullopt, p1, true, false, K::reading, "컴퓨터 물리 화면 확인 중", false},
        {"two", Physical::multiple(2), p1, true, false, K::text,
         "물리 화면 2대 감지됨 · 공유 대상에서 첫 작업 화면을 선택하세요.", false},
        {"p1", Physical::independent(7), p1, true, false, K::p1, "P1 · 모니터 · 2560 × 1440", true},
        {"p1 selected", Physical::independent(7), selected, true, false, K::p1, "P1 · 모니터 · 2560 × 1440", false},
        {"p1 while a viewer is served", Physical::independent(7), p1, true, true, K::p1, "P1 · 모니터 · 2560 × 1440", false},
        {"p1 not listed", Physical::independent(7), std::nullopt, true, false, K::text,
         "독립 물리 화면 P1 감지됨 · 화면 기록 권한과 공유 대상 목록을 확인하세요.", false},
        {"p1 without capture", Physical::independent(7), p1, false, false, K::text,
         "독립 물리 화면 P1 감지됨 · 화면 기록 권한과 공유 대상 목록을 확인하세요.", false},
        {"unavailable", Physical::unavailable(), std::nullopt, true, false, K::unavailable,
         "P1으로 쓸 물리 화면을 확인하지 못했습니다.", false},
        {"mirrored", Physical::mirrored(), std::nullopt, true, false, K::mirrored,
         "물리 화면이 미러링 중입니다. 독립 작업 화면으로 쓰려면 컴퓨터의 디스플레이 설정을 확인하세요.", false},
        {"inactive", Physical::inactive(), std::nullopt, true, false, K::text,
         "물리 화면이 비활성 상태입니다. 모니터 전원과 연결을 확인하세요.", false},
    };
    for (const auto& c : cases) {
        WorkspaceSnapshot s;
        s.physical = c.physical;
        s.physicalSource = c.source;
        s.captureAllowed = c.captureAllowed;
        s.sharingViewer = c.sharing;
        auto line = physicalLine(s);
        EXPECT_EQ(line.kind, c.kind) << c.name;
        EXPECT_EQ(line.text, c.text) << c.name;
        EXPECT_EQ(line.chooseVisible, c.choose) << c.name;
    }
}

TEST(WorkspaceViewModel, WindowMemorySummaryByStatus) {
    using Memory = WorkspaceSnapshot::WindowMemory;
    using Status = Memory::Status;
    struct Case {
        const char* name;
        Status status;
        bool pending, viewer, browser;
        std::vector<std::string> lines;  // after "기억한 창 2개"
    };
    // The warning about restored windows showing in a share needs both a pending restoration and a
    // share, of either kind. The "restored" case has a viewer but nothing pending, so it gets no
    // warning.
    for (const auto& c : std::vector<Case>{
             {"marked", Status::marked, false, false, false, {}},
             {"offered", Status::available, true, false, false, {"복구 가능 3개 · 제자리 1개 · 미확인 2개"}},
             {"offered during a viewer's share", Status::available, true, true, false,
              {"복구 가능 3개 · 제자리 1개 · 미확인 2개", "복구한 창이 현재 공유 중인 화면에 보일 수 있습니다. (orange)"}},
             {"offered during a browser share", Status::available, true, false, true,
              {"복구 가능 3개 · 제자리 1개 · 미확인 2개", "복구한 창이 현재 공유 중인 화면에 보일 수 있습니다. (orange)"}},
             {"restored", Status::restored, false, true, false, {"복구 완료 3개 · 정리 직후 제자리 1개 · 미확인 2개"}},
             {"marking failed", Status::unavailable, false, false, false, {"이 앱 창의 위치를 확인할 수 없습니다. (orange)"}},
         }) {
        SCOPED_TRACE(c.name);
        WorkspaceSnapshot s;
        s.inputAllowed = true;
        s.sharingViewer = c.viewer;
        s.browserShare = c.browser;
        Memory m;
        m.markedCount = 2;
        m.status = c.status;
        m.pendingRestoration = c.pending;
        // Three different counts, so that a mix-up of two of them in the text would show.
        m.moved = 3;
        m.unchanged = 1;
        m.skipped = 2;
        // Set for every case, though only the unavailable status prints it; the others must leave
        // it out.
        m.text = "이 앱 창의 위치를 확인할 수 없습니다.";
        s.windowMemory = m;
        auto model = windowMemory(s);
        std::vector<std::string> lines;
        // The warning flag is turned into a suffix, so that text and colour are compared together.
        for (const auto& line : model.lines) lines.push_back(line.text + (line.warning ? " (orange)" : ""));
        auto expected = c.lines;
        expected.insert(expected.begin(), "기억한 창 2개");
        EXPECT_EQ(lines, expected);
        // The restore button follows the pending flag and not the status text, while clearing
        // stays possible in every case here.
        EXPECT_EQ(model.restoreButton, c.pending);
        EXPECT_TRUE(model.clearVisible);

        // While a job runs the summary is hidden; the count stays.
        s.windowMemory->work = Memory::Work::restoring;
        EXPECT_EQ(windowMemory(s).lines.size(), 1u);
    }
}

}  // namespace
}  // namespace quendrift::ui
