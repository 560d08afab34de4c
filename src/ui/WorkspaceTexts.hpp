/*
 * Supplies the Korean strings that WorkspaceViewModel.cpp assembles into the card's lines. Many
 * are fragments: the names ending in Prefix, Part or Suffix carry their own spaces and counting
 * words, and numbers or labels are set between them with no further separator. A space or unit
 * changed in one fragment therefore changes the finished sentence. The constants are plain const
 * char*, so a concatenation compiles only when a std::string stands among its first two operands.
 */
#pragma once

// The workspace card's texts, byte for byte as the user reads them.
namespace quendrift::ui::texts::workspace {

inline constexpr const char* unsupported = "이 컴퓨터에서 가상 화면을 만들 수 없습니다.";
inline constexpr const char* intro = "필요한 컴퓨터 확장 화면을 추가하고 공유 대상을 선택하세요.";
// Two usable displays out of three read "컴퓨터에서 사용 가능 2/3대", with unit closing the line.
inline constexpr const char* availablePrefix = "컴퓨터에서 사용 가능 ";
inline constexpr const char* unit = "대";
inline constexpr const char* newMode = "새 화면 모드";
inline constexpr const char* add = "가상 화면 추가";
// The number between the two preset pieces comes from
// VirtualDisplayWorkspace::defaultPresetDisplayCount, so the text follows that constant.
inline constexpr const char* presetPrefix = "기본 화면 ";
inline constexpr const char* presetSuffix = "대 추가";
inline constexpr const char* save = "가상 화면 설정 저장";
inline constexpr const char* restore = "저장한 가상 화면 만들기";
inline constexpr const char* savedSuffix = "대 저장됨";
// Chosen when the saved profile holds a layout; hintModesOnly stands in when it holds only the
// count and modes.
inline constexpr const char* hintWithLayout = "화면 수, 모드, 컴퓨터 화면 배치를 복원합니다. 화면 공유는 다시 승인하세요.";
inline constexpr const char* hintModesOnly = "화면 수와 표시 모드를 복원합니다. 화면 공유는 다시 승인하세요.";
inline constexpr const char* adding = "가상 화면 추가 중";
inline constexpr const char* cancellingAddition = "추가 취소를 정리하는 중";
inline constexpr const char* cancelAddition = "추가 취소";
inline constexpr const char* saving = "현재 가상 화면 확인 중";
inline constexpr const char* removing = "컴퓨터에서 가상 화면 제거를 확인하는 중";
inline constexpr const char* restoring = "저장한 가상 화면을 복원하는 중";
inline constexpr const char* cancellingRestoration = "복원 취소를 정리하는 중";
inline constexpr const char* cancelRestoration = "복원 취소";
// Takes the progress line's place after a failed layout restore, while no virtual display exists.
inline constexpr const char* modesOnly = "화면 모드만 복원";
inline constexpr const char* removeAll = "가상 화면 모두 제거";

// Display rows.
inline constexpr const char* workPrefix = "작업 ";
// Used twice in one row caption, once for points and once for pixels: "작업 1920 × 1080 · 출력 3840 ×
// 2160 · 60Hz".
inline constexpr const char* times = " × ";
inline constexpr const char* outputPart = " · 출력 ";
inline constexpr const char* dot = " · ";
inline constexpr const char* hertz = "Hz";
inline constexpr const char* mirrored =
    "컴퓨터에서 미러링으로 인식했습니다. 확장 디스플레이로 전환하면 공유할 수 있습니다.";
// The row's mode label goes between this prefix and its suffix.
inline constexpr const char* notConfirmedPrefix = "컴퓨터에서 ";
inline constexpr const char* notConfirmedSuffix = " 모드를 확인하지 못했습니다.";
inline constexpr const char* confirming = "컴퓨터에서 화면을 확인하는 중";
inline constexpr const char* retry = "다시 확인";
inline constexpr const char* modeMenu = "표시 모드";
// Shown on every wide row that has a mode menu, shared or not, which is why it is worded as a
// condition.
inline constexpr const char* wideTooltip = "공유 중인 와이드 화면은 공유를 끝낸 뒤 표시 모드를 바꿀 수 있습니다.";
inline constexpr const char* modeTooltip = "표시 모드를 변경하면 이 화면의 공유가 종료됩니다.";
inline constexpr const char* remove = "제거";

// Notices and outcomes.
inline constexpr const char* removedPartlyPrefix = "제거 확인 ";
// Follows a "confirmed/total" pair: 2 confirmed and 1 unconfirmed read "제거 확인 2/3대." and then the
// advice to check the rest.
inline constexpr const char* removedPartlySuffix = "대. 나머지 화면의 제거 상태는 컴퓨터의 디스플레이 설정에서 확인하세요.";
inline constexpr const char* removedAllPrefix = "가상 화면 ";
inline constexpr const char* removedAllSuffix = "대의 제거를 확인했습니다.";
inline constexpr const char* additionCancelled = "가상 화면 추가를 취소했습니다.";
inline constexpr const char* layoutSaved = "현재 가상 화면 모드와 위치를 저장했습니다.";
inline constexpr const char* modesSaved =
    "표시 모드를 저장했습니다. 현재 컴퓨터 구성에서는 화면 위치를 함께 저장할 수 없습니다.";
inline constexpr const char* previousLayoutKept = "현재 화면 위치를 확인하지 못해 이전에 저장한 배치를 유지했습니다.";
inline constexpr const char* layoutRestored = "저장한 컴퓨터 화면 배치를 복원했습니다.";
inline constexpr const char* restoreCancelled = "저장한 가상 화면 복원을 취소했습니다.";
inline constexpr const char* restoreChangedDisplays =
    "복원 중 기존 화면 구성이 바뀌었습니다. 컴퓨터의 디스플레이 배치를 확인하고 다시 시도하세요.";
inline constexpr const char* removalBusy = "다른 가상 화면 작업이 끝난 뒤 다시 제거하세요.";

// The physical display line.
inline constexpr const char* physicalReading = "컴퓨터 물리 화면 확인 중";
inline constexpr const char* physicalMultiplePrefix = "물리 화면 ";
inline constexpr const char* physicalMultipleSuffix = "대 감지됨 · 공유 대상에서 첫 작업 화면을 선택하세요.";
inline constexpr const char* physicalP1Prefix = "P1 · ";
inline constexpr const char* physicalChoose = "첫 공유 화면으로 선택";
inline constexpr const char* physicalP1Hint =
    "독립 물리 화면 P1 감지됨 · 화면 기록 권한과 공유 대상 목록을 확인하세요.";
inline constexpr const char* physicalUnavailable = "P1으로 쓸 물리 화면을 확인하지 못했습니다.";
inline constexpr const char* physicalRecheck = "다시 확인";
inline constexpr const char* physicalMirrored =
    "물리 화면이 미러링 중입니다. 독립 작업 화면으로 쓰려면 컴퓨터의 디스플레이 설정을 확인하세요.";
inline constexpr const char* physicalInactive = "물리 화면이 비활성 상태입니다. 모니터 전원과 연결을 확인하세요.";

// The window memory.
inline constexpr const char* windowMarkingWait = "3초 안에 기억할 앱의 창을 앞에 두세요.";
// Replaces windowMarkingWait once window recovery is busy during marking, so the two texts follow
// each other in one job.
inline constexpr const char* windowMarkingRead = "앱 창 위치를 확인하는 중";
inline constexpr const char* windowMarkCancel = "기억 취소";
inline constexpr const char* windowRestoring = "창 위치를 복구하는 중";
inline constexpr const char* windowRestoreCancel = "복구 중단";
inline constexpr const char* windowRestore = "창 위치 복구";
inline constexpr const char* windowRestoreTooltip = "해당 화면을 공유 중이면 복구한 창이 공유 화면에 보일 수 있습니다.";
inline constexpr const char* windowMark = "앞 창 위치 기억";
inline constexpr const char* windowMarkTooltip = "다른 앱 창을 기억하려면 이 버튼을 다시 누르세요.";
inline constexpr const char* windowClear = "기억 지우기";
inline constexpr const char* windowNeedsPermission = "창 위치를 기억하고 복구하려면 손쉬운 사용 권한이 필요합니다.";
inline constexpr const char* windowMarkedPrefix = "기억한 창 ";
inline constexpr const char* windowCountSuffix = "개";
inline constexpr const char* windowRecoverablePrefix = "복구 가능 ";
// Opens with the counter that closes the number before it. With 2 recoverable, 1 unchanged and 0
// skipped, the line reads "복구 가능 2개 · 제자리 1개 · 미확인 0개".
inline constexpr const char* windowUnchangedPart = "개 · 제자리 ";
// Shared by the recoverable and the restored summaries, so an edit here changes both.
inline constexpr const char* windowSkippedPart = "개 · 미확인 ";
inline constexpr const char* windowSharedWarning = "복구한 창이 현재 공유 중인 화면에 보일 수 있습니다.";
inline constexpr const char* windowRestoredPrefix = "복구 완료 ";
inline constexpr const char* windowRestoredUnchangedPart = "개 · 정리 직후 제자리 ";

}  // namespace quendrift::ui::texts::workspace
