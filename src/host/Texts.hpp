#pragma once

// The coordinator's user-facing texts, byte for byte.

namespace quendrift::texts::host {

// The listing of displays and windows did not answer in time.
inline constexpr const char* lookupTimedOut = "컴퓨터 화면 목록 조회가 시간 초과됐습니다.";
// An earlier listing has still not answered.
inline constexpr const char* lookupWaitingForSystem = "컴퓨터가 이전 화면 목록 요청에 아직 응답하지 않았습니다.";

// A missing permission, as viewers and the dashboard read it.
inline constexpr const char* screenRecordingMissing = "컴퓨터의 화면 기록 권한을 허용하세요.";
inline constexpr const char* accessibilityMissing = "컴퓨터의 손쉬운 사용 권한을 허용하세요.";

// The LAN listener failed; the reason follows the blank: another program holds the port, the port may
// not be opened (each around the port's number), or else the system's description of the error.
inline constexpr const char* listenerFailedPrefix = "로컬 연결을 시작할 수 없습니다. ";
inline constexpr const char* portInUsePrefix = "다른 프로그램이 포트 ";
inline constexpr const char* portInUseSuffix = "을(를) 사용 중입니다.";
inline constexpr const char* portRefusedPrefix = "포트 ";
inline constexpr const char* portRefusedSuffix = "을(를) 열 권한이 없습니다.";
// devices.json or identity.json cannot be read: the file's path follows the prefix, then the error's
// description in parentheses, then what to do.
inline constexpr const char* damagedFilePrefix = "로컬 연결을 시작할 수 없습니다. 파일을 읽지 못했습니다: ";
inline constexpr const char* damagedFileAdvice =
    " 파일을 고치거나 다른 곳으로 옮긴 뒤 에이전트를 다시 시작하세요. 옮기면 기기를 다시 페어링해야 합니다.";
// A pairing code needs a LAN address for its link.
inline constexpr const char* noLANAddress = "같은 Wi-Fi 또는 Ethernet 네트워크에 연결하세요.";
inline constexpr const char* pairingLinkFailed = "페어링 코드를 만들 수 없습니다.";

// A viewer connection closed under a share: "뷰어" for the first panel, else the panel's label, then the
// suffix.
inline constexpr const char* primaryViewer = "뷰어";
inline constexpr const char* viewerClosedSuffix = "의 연결이 종료되었습니다.";

// A device's remembered sound could not be written; the error's description follows the blank.
inline constexpr const char* rememberedSoundChangeNotStored = "기기의 소리 승인 변경을 저장하지 못했습니다. ";
// The user's pre-approvals.
inline constexpr const char* releaseFirstPanelPreapprovalFirst = "이 기기에 사전 승인한 첫 화면을 해제한 뒤 다른 대상을 지정하세요.";
inline constexpr const char* selectPreapprovalSourceFirst = "사전 승인할 디스플레이 또는 제목이 있는 앱 창을 먼저 선택하세요.";
inline constexpr const char* virtualDisplayPreapprovalWhileSharing =
    "Pelmora 가상 화면의 사전 승인은 화면을 공유하는 동안 설정할 수 있습니다.";
// Around the panel's label.
inline constexpr const char* preapprovalRevokedPrefix = "컴퓨터에서 ";
inline constexpr const char* preapprovalRevokedSuffix = "의 사전 승인을 해제했습니다.";
// After the device's name.
inline constexpr const char* systemSoundRememberedSuffix = "에서 다음 연결부터 컴퓨터 전체 소리를 들을 수 있습니다.";

// The computer's name when the system gives none.
inline constexpr const char* defaultComputerName = "Pelmora 컴퓨터";

// The user at the computer ended one additional panel: its label precedes the suffix.
inline constexpr const char* panelStoppedSuffix = "의 공유를 종료했습니다.";
// The user at the computer unregistered the device whose share or start this was.
inline constexpr const char* deviceUnregistered = "컴퓨터에서 이 기기의 등록을 해제했습니다.";

// The stop's default message, and the lock's.
inline constexpr const char* sharingEnded = "화면 공유를 종료했습니다.";
inline constexpr const char* screenLocked = "컴퓨터가 잠겨 화면 공유를 종료했습니다.";

// The tick's messages for a viewer that went quiet; a panel's label precedes the suffixes.
inline constexpr const char* viewerSignalLost = "뷰어 연결이 끊겼습니다.";
inline constexpr const char* primaryVideoUnacknowledged = "첫 화면의 영상 응답이 없습니다.";
inline constexpr const char* panelSignalLostSuffix = "의 연결이 끊겼습니다.";
inline constexpr const char* panelVideoUnacknowledgedSuffix = "의 영상 응답이 없습니다.";

// The hints after a failed listing.
inline constexpr const char* listingRetriesAutomatically = "컴퓨터가 응답하면 자동으로 다시 확인합니다.";
inline constexpr const char* listingRetryByHand = "새로고침으로 다시 시도하세요.";

// A picked display changed while a device waits for approval.
inline constexpr const char* changedDisplaySelection = "선택한 디스플레이의 구성이 바뀌었습니다. 공유 대상을 다시 선택한 뒤 승인하세요.";
inline constexpr const char* changedWindowSelection = "선택한 창이 닫혔거나 다른 창으로 바뀌었습니다. 공유 대상을 다시 선택한 뒤 승인하세요.";

// An own virtual display went away under a share.
inline constexpr const char* virtualDisplayRetired = "컴퓨터에서 가상 디스플레이를 제거하거나 다시 설정했습니다.";
// A shared display is no longer the one the user approved.
inline constexpr const char* displayArrangementChanged = "컴퓨터의 디스플레이 배치가 바뀌었습니다. 공유할 화면을 다시 선택하세요.";

// A capture did not start; the capture's own description follows the space.
inline constexpr const char* captureStartFailedPrefix = "화면 공유를 시작할 수 없습니다. ";
// The start message could not be queued for a WebRTC viewer.
inline constexpr const char* startupNetworkFailed = "영상 시작 정보를 보내지 못했습니다. 네트워크를 확인하고 다시 연결하세요.";
// A virtual display made for a share could not be shown to be blank.
inline constexpr const char* blankDisplayUnconfirmed =
    "새 가상 화면이 비어 있는지 확인할 수 없어 공유하지 않았습니다. 컴퓨터의 화면 상태를 확인한 뒤 다시 요청하세요.";

// ---- Staged start on a virtual display: why a stage refused ---------------------------------------

inline constexpr const char* wideListChanged = "와이드 화면 목록이 바뀌었습니다. 화면을 다시 요청하세요.";
inline constexpr const char* approvedWideChanged = "승인한 와이드 화면이 바뀌었습니다. 화면을 다시 요청하세요.";
inline constexpr const char* resizedWideUnconfirmed = "크기를 바꾼 와이드 화면을 확인할 수 없습니다.";
inline constexpr const char* mirroredWideUnconfirmed = "복제한 와이드 화면을 확인할 수 없습니다.";
inline constexpr const char* virtualDisplayModeUnconfirmed = "가상 화면의 모드와 독립 구성을 확인할 수 없습니다.";
inline constexpr const char* resizedWideUnauthorized = "크기를 바꾼 와이드 화면의 권한을 확인할 수 없습니다.";
inline constexpr const char* virtualDisplayUnopenable = "가상 화면을 열 수 없습니다. 화면을 다시 요청하세요.";
// Why a wide or display-creation request is refused before anything is made.
inline constexpr const char* wideUnavailable = "이 컴퓨터에서 와이드 화면을 만들 수 없습니다.";
inline constexpr const char* wideResizing = "와이드 화면 구성을 확인하는 중입니다. 잠시 뒤 다시 요청하세요.";
inline constexpr const char* wideNotReusableNow = "와이드 화면의 공유나 구성 확인이 끝난 뒤 다시 요청하세요.";
inline constexpr const char* virtualDisplayUnavailable = "이 컴퓨터에서 가상 화면을 만들 수 없습니다.";
inline constexpr const char* panelHasPreapprovedDisplay =
    "이 번호에는 이미 사전 승인한 화면이 있습니다. 승인한 화면을 열거나 다른 번호를 선택하세요.";

// ---- Away readiness: what a device's connection would get now -----------------------------------

// The device has no standing consent for its first panel; alone, or with the hint.
inline constexpr const char* readinessNoPreapproval = "사전 승인 없음";
inline constexpr const char* readinessNoPreapprovalApproveFirst = "사전 승인 없음 · 컴퓨터에서 첫 화면을 승인하세요.";
// The device is not (or no longer) registered.
inline constexpr const char* readinessCheckRegistration = "이 기기의 등록을 확인하세요.";
// The label of the first panel of a device that shares its main display automatically.
inline constexpr const char* readinessMainDisplay = "주 화면";
// After the first panel's label.
inline constexpr const char* readinessWaitingSuffix = " · 공유 대상 확인 대기";
inline constexpr const char* readinessPreapprovedSuffix = " · 사전 승인";
inline constexpr const char* readinessAutomaticSuffix = " · 자동 연결";
inline constexpr const char* readinessAutomaticNotListedSuffix = " · 현재 화면 목록에 없습니다. 잠시 후 다시 확인하세요.";
inline constexpr const char* readinessReapproveSuffix = " · 화면을 다시 사전 승인하세요.";
inline constexpr const char* readinessDisplayNotListedSuffix = " · 현재 화면 목록에 없습니다. 연결과 승인을 확인하세요.";
inline constexpr const char* readinessWindowNotListedSuffix = " · 보이는 창 목록에 없습니다. 창이 가려졌을 수 있습니다.";
inline constexpr const char* readinessCheckSourceSuffix = " · 현재 공유 대상을 확인하세요.";
inline constexpr const char* readinessNoShareableDisplay = "현재 공유 가능한 화면이 없습니다.";
// What on this computer stops a connection now.
inline constexpr const char* readinessUnlock = "컴퓨터를 켜고 로그인한 상태에서 잠금을 해제하세요.";
inline constexpr const char* readinessListing = "공유 대상 목록을 확인하는 중입니다.";
inline constexpr const char* readinessListingFailed = "공유 대상 목록을 불러오지 못했습니다. 점검을 다시 열어 확인하세요.";
inline constexpr const char* readinessBusy = "진행 중인 공유 또는 승인 요청을 끝낸 뒤 새로 연결하세요.";
inline constexpr const char* readinessNoAutomaticResume = "이전 연결은 자동으로 복구되지 않습니다. 휴대폰에서 새 연결을 시작하세요.";

// ---- Signaling relay settings -------------------------------------------------------------------

// The settings sheet's Save got an address or key that fails the rules.
inline constexpr const char* relayProfileInvalid = "HTTPS 주소와 64자리 16진수 액세스 키를 확인하세요.";
// The end of a WebRTC share when the signaling configuration changes.
inline constexpr const char* relayChanged = "컴퓨터에서 WebRTC 설정을 변경했습니다.";

}  // namespace quendrift::texts::host

// The "code" of an "error" or "ended" message: what the viewer does next depends on it, so each is
// sent exactly as written here.
namespace quendrift::errorCode {

inline constexpr const char* approval = "approval";      // the user's approval is missing or could not be kept
inline constexpr const char* busy = "busy";              // another share or request is under way
inline constexpr const char* denied = "denied";          // refused: pairing, protocol version or the user's no
inline constexpr const char* ended = "ended";            // a person ended the share
inline constexpr const char* inputSource = "inputSource";  // the shared source's input cannot be followed
inline constexpr const char* locked = "locked";          // the screen is locked or asleep
inline constexpr const char* network = "network";        // the viewer's connection or route failed
inline constexpr const char* noShareableDisplay = "noShareableDisplay";
inline constexpr const char* permission = "permission";  // a permission of the computer is missing
inline constexpr const char* revoked = "revoked";        // the device is no longer registered
inline constexpr const char* source = "source";          // the shared source changed or cannot be shared
inline constexpr const char* sourceUnavailable = "sourceUnavailable";  // a resume whose source is not there now
inline constexpr const char* workspace = "workspace";    // a further panel that may not ride on the first

}  // namespace quendrift::errorCode
