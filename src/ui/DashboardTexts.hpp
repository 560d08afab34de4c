#pragma once

// The dashboard shell's user-facing texts, byte for byte.

namespace quendrift::texts::ui {

inline constexpr const char* title = "Pelmora";
inline constexpr const char* subtitle = "컴퓨터 화면 공유";

// The status pill.
inline constexpr const char* statusSharing = "공유 중";
inline constexpr const char* statusListening = "로컬 연결 대기";
inline constexpr const char* statusUnavailable = "연결 불가";

// The header's stop button, for one panel (or none) and for two or more.
inline constexpr const char* stopSharing = "공유 종료";
inline constexpr const char* stopAllSharing = "전체 공유 종료";

// Card titles.
inline constexpr const char* permissionsCard = "컴퓨터 권한";
inline constexpr const char* sourceCard = "공유 대상";
inline constexpr const char* activeSharingCard = "화면 공유 중";
inline constexpr const char* registrationCard = "기기 등록";
inline constexpr const char* workspaceCard = "컴퓨터 작업공간";
inline constexpr const char* settingsCard = "설정";

// The approval card's titles; an additional panel's label precedes the suffix.
inline constexpr const char* pairingRequest = "휴대폰 등록 요청";
inline constexpr const char* panelRequestSuffix = " 공유 요청";
inline constexpr const char* shareRequest = "화면 공유 요청";

// The one-display prompt: the display's name precedes the message and the button's suffix.
inline constexpr const char* removeDisplayTitle = "가상 화면 제거";
inline constexpr const char* removeDisplayMessageSuffix =
    "의 공유가 종료됩니다. 컴퓨터는 남아 있는 화면에 열린 창도 다른 화면으로 옮길 수 있습니다.";
inline constexpr const char* removeDisplayButtonSuffix = " 제거";

// The all-displays prompt.
inline constexpr const char* removeAllDisplaysTitle = "가상 화면을 모두 제거할까요?";
inline constexpr const char* removeAllDisplaysMessage =
    "Pelmora가 만든 화면의 공유를 종료합니다. 컴퓨터는 열린 창을 남은 화면에 다시 배치할 수 있습니다.";
inline constexpr const char* removeAllDisplaysButton = "모두 제거";

// The unregister prompt: the device's name precedes the message.
inline constexpr const char* unregisterTitle = "휴대폰 등록을 해제할까요?";
inline constexpr const char* unregisterMessageSuffix = "의 연결이 종료됩니다. 다시 쓰려면 페어링하세요.";
inline constexpr const char* unregisterButton = "등록 해제";

// The system-sound prompt: the device's name precedes the message.
inline constexpr const char* systemSoundTitle = "이 기기에 컴퓨터 전체 소리를 항상 허용할까요?";
inline constexpr const char* systemSoundMessageSuffix =
    "에서 화면 공유가 승인된 연결을 열면 앱 소리와 알림음이 자동으로 전달됩니다.";
inline constexpr const char* systemSoundButton = "항상 허용";

inline constexpr const char* cancel = "취소";

}  // namespace quendrift::texts::ui
