#pragma once

// The control protocol's and the share requests' texts for viewers and the dashboard, byte for byte.

namespace quendrift::texts::share {

// Refusals before a session.
inline constexpr const char* versionUnsupported = "이 뷰어 버전은 지원되지 않습니다.";
inline constexpr const char* pairingRefused = "페어링 코드를 다시 발급하거나 컴퓨터의 연결 상태를 확인하세요.";
inline constexpr const char* deviceRevoked = "등록이 해제되었습니다. 새로 페어링하세요.";
inline constexpr const char* unsupportedPanel = "지원하지 않는 화면 번호입니다.";
inline constexpr const char* unsupportedVirtualDisplay = "지원하지 않는 가상 화면 요청입니다.";
inline constexpr const char* unsupportedWideDisplay = "지원하지 않는 와이드 화면 요청입니다.";

// The name of a paired device whose viewer sent none that is left after trimming.
inline constexpr const char* defaultDeviceName = "Android";

// The access check of every share request.
inline constexpr const char* lockedFresh = "컴퓨터가 잠겨 있습니다. 잠금을 해제한 뒤 연결하세요.";
inline constexpr const char* busy = "컴퓨터에서 다른 연결을 처리 중입니다.";
inline constexpr const char* resumeNeedsApproval = "다시 연결하려면 컴퓨터에서 승인하세요.";
inline constexpr const char* stalePrimaryRetried = "직접 연결을 다시 시도합니다.";

// The automatic start from a device's remembered approval.
inline constexpr const char* preapprovalRevoked = "컴퓨터에서 사전 승인을 해제했습니다.";
inline constexpr const char* sourceUnconfirmed = "공유 대상을 확인할 수 없습니다. 컴퓨터에서 다시 확인하세요.";
inline constexpr const char* preapprovedDisplayBriefly = "사전 승인한 화면을 잠시 확인할 수 없습니다. 다시 시도하세요.";
inline constexpr const char* noShareableDisplay = "현재 공유 가능한 화면이 없습니다.";
inline constexpr const char* checkPreapprovedSource = "사전 승인한 공유 대상을 확인하세요.";
inline constexpr const char* sourceUnknown = "공유 대상을 확인할 수 없습니다.";

// The pre-approved start of a panel. A panel's label goes between the prefix and the suffix.
inline constexpr const char* panelEndedPrefix = "컴퓨터에서 ";
inline constexpr const char* panelEndedSuffix = "의 공유를 종료했습니다. 휴대폰에서 해당 화면을 다시 추가하세요.";
inline constexpr const char* preapprovalUnconfirmed = "사전 승인한 화면을 확인할 수 없습니다. 컴퓨터에서 다시 승인하세요.";
inline constexpr const char* preapprovalChanged = "사전 승인한 화면이 바뀌었습니다. 컴퓨터에서 다시 승인하세요.";
inline constexpr const char* primaryRouteBeingChecked = "첫 화면의 직접 연결을 확인 중입니다. 잠시 뒤 다시 시도하세요.";
inline constexpr const char* connectFirstPanel = "먼저 휴대폰에서 첫 화면에 연결하세요.";
inline constexpr const char* panelBusy = "이미 화면을 공유 중이거나 컴퓨터에서 다른 요청을 처리 중입니다.";
inline constexpr const char* panelResumeNeedsApproval = "이 화면에 다시 연결하려면 컴퓨터에서 새로 승인하세요.";
inline constexpr const char* additionalPanelSource = "추가 화면에는 아직 공유하지 않은 확장 디스플레이나 앱 창을 선택하세요.";

// The user's decision.
inline constexpr const char* systemSoundReselect = "컴퓨터 소리를 공유할 화면을 다시 선택하세요.";
inline constexpr const char* appSoundReselect = "소리를 공유할 앱 창을 다시 선택하세요.";
inline constexpr const char* soundCannotBeRemembered = "이 연결의 소리 승인을 저장할 수 없습니다.";
inline constexpr const char* requestDenied = "컴퓨터에서 요청을 거절했습니다.";
inline constexpr const char* chooseSource = "컴퓨터에서 공유 대상을 확인하세요.";
inline constexpr const char* checkPanelOnPhone = "휴대폰에서 공유 중인 화면을 확인하고 다시 요청하세요.";
// The dashboard's notice after a pairing: the device's name, then the suffix.
inline constexpr const char* pairedSuffix = " 등록 완료";

// The beginning of a session.
inline constexpr const char* displayChanged = "선택한 디스플레이의 구성이 바뀌었습니다. 공유 대상을 다시 선택하세요.";
inline constexpr const char* windowChanged = "선택한 창이 닫혔거나 다른 창으로 바뀌었습니다. 공유 대상을 다시 선택하세요.";
inline constexpr const char* primaryRouteUnconfirmed = "첫 화면의 직접 연결을 확인할 수 없습니다.";
inline constexpr const char* rememberedSoundNotStored = "컴퓨터에서 이 기기의 소리 승인을 저장하지 못했습니다.";
inline constexpr const char* inputSourceMissing =
    "원격 컴퓨터에 같은 입력기가 활성화되어 있지 않습니다. 키보드 설정에서 해당 입력기를 추가한 뒤 연결하세요.";

// The viewer ended its own share ("disconnect").
inline constexpr const char* viewerDisconnected = "뷰어에서 연결을 종료했습니다.";

}  // namespace quendrift::texts::share
