/*
 * Holds the Korean messages and status fragments of the virtual-display workspace as constants.
 * Some are whole sentences, others are pieces to be joined around a number or a reason, so the
 * spaces at their ends are part of the wording. They are plain character pointers, so joining two
 * of them needs a std::string on one side. Changing a piece means reading it again together with
 * its partners.
 */
#pragma once

// The virtual-display workspace's own texts, byte for byte as the user reads them.
namespace quendrift::displays::texts {

// Slot-carrying failures: prefix + slot number + suffix.
inline constexpr const char* identityInUsePrefix = "가상 디스플레이 V";
// Starts with a particle that attaches straight to the number, so slot 3 reads "가상 디스플레이 V3의 ID가
// 이미 사용 중입니다."
inline constexpr const char* identityInUseSuffix = "의 ID가 이미 사용 중입니다.";
inline constexpr const char* slotStillOnlinePrefix = "컴퓨터에 가상 디스플레이 V";
// Starts with a space, unlike the other slot suffixes, because a separate word follows the number:
// "V3 항목이".
inline constexpr const char* slotStillOnlineSuffix = " 항목이 남아 있습니다. 화면이 사라진 뒤 다시 시도하세요.";
inline constexpr const char* creationFailedPrefix = "컴퓨터에서 가상 디스플레이 V";
inline constexpr const char* creationFailedSuffix =
    "를 만들지 못했습니다. 다른 모드를 선택하거나 사용하지 않는 화면을 정리한 뒤 다시 시도하세요.";
inline constexpr const char* settingsRejectedPrefix = "컴퓨터가 가상 디스플레이 V";
inline constexpr const char* settingsRejectedSuffix =
    "의 모드를 확인하지 못했습니다. 다른 모드를 선택하거나 잠시 뒤 다시 시도하세요.";

// Reason-carrying failures: reason + " " + one of these; or reason + the cleanup suffix.
inline constexpr const char* layoutRestored = "이전 화면 배치를 복원했습니다.";
// Has no leading space, since the joining rule above supplies it.
inline constexpr const char* layoutNotRestored =
    "자동으로 이전 배치를 복원하지 못했습니다. 컴퓨터의 디스플레이 배치를 확인하세요.";
// Brings its own leading space, so adding another when joining would double it.
inline constexpr const char* restoreCleanupUnconfirmedSuffix =
    " 임시 화면 제거와 기존 화면 배치를 확인하지 못했습니다. 컴퓨터의 디스플레이 설정을 확인하세요.";

inline constexpr const char* changedExistingDisplayReason =
    "가상 디스플레이를 만드는 중 기존 화면 상태가 바뀌어 작업을 취소했습니다.";
// The leading space lets this follow the reason above directly, as a second sentence.
inline constexpr const char* changedExistingDisplayAdvice = " 컴퓨터의 디스플레이 배치를 확인하고 다시 시도하세요.";

inline constexpr const char* unsupported = "이 빌드 또는 컴퓨터에서는 가상 디스플레이를 만들 수 없습니다.";
inline constexpr const char* limitReached = "이 컴퓨터에서 가상 디스플레이의 새 식별 번호를 할당할 수 없습니다.";
inline constexpr const char* noPrimaryDisplay =
    "가상 디스플레이를 추가하려면 컴퓨터의 기존 디스플레이가 연결되어 있어야 합니다.";
inline constexpr const char* creationInProgress =
    "다른 Pelmora 프로세스가 가상 화면을 만드는 중입니다. 잠시 뒤 다시 시도하세요.";
inline constexpr const char* creationLockUnavailable = "가상 디스플레이 생성 상태를 확인할 수 없습니다.";
inline constexpr const char* displayEnumerationFailed =
    "컴퓨터의 디스플레이 목록을 확인하지 못했습니다. 화면 설정이 적용된 뒤 다시 시도하세요.";
// The wording speaks of adding a display. Restore reads turn the failure kind of this name into
// profileRestoreTimedOut, whose text speaks of restoring.
inline constexpr const char* additionPreflightTimedOut =
    "컴퓨터가 기존 화면 상태에 제때 응답하지 않아 추가를 중단했습니다.";
inline constexpr const char* additionPreflightBusy = "컴퓨터의 이전 화면 조회가 끝나면 다시 시도하세요.";
inline constexpr const char* changedPrimaryDisplay =
    "가상 디스플레이를 만드는 중 주 화면 상태가 바뀌어 작업을 취소했습니다.";
inline constexpr const char* unavailableDisplay = "컴퓨터에서 해당 가상 디스플레이를 찾을 수 없습니다.";
inline constexpr const char* scaleRequiresCreation = "HiDPI 배율은 새 화면을 추가할 때 설정할 수 있습니다.";
inline constexpr const char* wideSourceAlreadyExists = "기존 와이드 화면의 표시 모드를 변경하세요.";
inline constexpr const char* wideRequiresCreation = "와이드는 새 화면을 만들 때 선택하세요.";
inline constexpr const char* wideResizeWouldChangeLayout = "현재 화면 배치를 유지하면서 이 크기로 바꿀 수 없습니다.";
inline constexpr const char* wideResizeRollbackUnconfirmed =
    "이전 와이드 표시 모드를 확인하지 못했습니다. 컴퓨터의 화면 설정을 확인하세요.";
inline constexpr const char* emptyWorkspace = "먼저 저장할 가상 화면을 추가하세요.";
inline constexpr const char* workspaceNotEmpty =
    "현재 가상 화면을 모두 제거한 뒤 저장한 설정으로 다시 만들 수 있습니다.";
inline constexpr const char* noSavedProfile = "저장한 가상 화면 설정이 없습니다.";
inline constexpr const char* workspaceNotReady = "컴퓨터가 모든 가상 화면의 표시 모드를 확인한 뒤 저장하세요.";
inline constexpr const char* profileSaveTimedOut = "컴퓨터가 화면 상태에 제때 응답하지 않아 저장을 중단했습니다.";
inline constexpr const char* profileSaveChanged = "저장 중 화면 구성이 바뀌었습니다. 화면을 확인하고 다시 저장하세요.";
// Tells the user that the previously saved settings are still there, which holds only if a failed
// save leaves the stored profile untouched.
inline constexpr const char* profileSaveFailed =
    "가상 화면 설정을 저장하지 못했습니다. 이전에 저장한 설정은 그대로 남아 있습니다.";
inline constexpr const char* profileRestoreTimedOut =
    "컴퓨터가 복원 중 화면 상태에 제때 응답하지 않았습니다. 화면 구성을 확인하고 다시 시도하세요.";
// The failure kind of this name is raised when the physical display found by a restore read is not
// the baseline's main display.
inline constexpr const char* layoutTopologyChanged =
    "저장한 배치를 복원하려면 당시와 같은 독립 물리 주 화면 한 대가 필요합니다.";
inline constexpr const char* invalidSavedLayout = "저장한 배치에서 화면이 겹치거나 서로 연결되지 않습니다.";
// Placement raises the kind of this name both for an arrangement that fits neither the old nor the
// new one and when its time runs out while polling.
inline constexpr const char* layoutConfigurationRejected = "컴퓨터가 저장한 가상 화면 위치를 적용하지 못했습니다.";
inline constexpr const char* layoutActivationTimeout = "컴퓨터가 새 가상 화면의 표시 모드를 제때 확인하지 못했습니다.";
inline constexpr const char* mirrorNeedsOnePhysicalDisplay = "물리 모니터가 하나일 때만 와이드 화면에 복제할 수 있습니다.";
inline constexpr const char* mirrorUnavailable =
    "물리 모니터를 와이드 화면에 복제하지 못했습니다. 컴퓨터의 디스플레이 설정을 확인하세요.";

// Status lines.
inline constexpr const char* separator = " · ";
// A counter word that attaches to the number without a space, as in "3대".
inline constexpr const char* unitSuffix = "대";
// Ends in a space to leave room for a value after it, as do the labels below up to the cancelled
// one.
inline constexpr const char* modeRestoreConfirmed = "저장한 화면 모드 확인 ";
inline constexpr const char* checking = "확인 중 ";
inline constexpr const char* checkFailed = "확인 실패 ";
inline constexpr const char* batchRequested = "요청 ";
inline constexpr const char* batchConfirmed = "확인 완료 ";
inline constexpr const char* batchFailed = "실패 ";
inline constexpr const char* batchCancelled = "취소 ";
// No trailing space here or in the next one: both are complete without a value.
inline constexpr const char* batchNotStarted = "시작 안 함";
inline constexpr const char* batchWaiting = "대기";

}  // namespace quendrift::displays::texts
