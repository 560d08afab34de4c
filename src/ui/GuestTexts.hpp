/*
 * Holds the Korean texts of the guest and setup parts of the dashboard as constants in two
 * namespaces, one for the guest card and one for the setup cards and sheet. The view model picks
 * between them by state and joins prefixes and suffixes with values from the snapshot. Being
 * inline, each constant is one object for the whole program however many sources include it.
 */
#pragma once

// The texts of the browser guest card, the away-readiness check, the permission rows, the settings card
// and the relay settings sheet, byte for byte.

namespace quendrift::texts::ui::guest {

inline constexpr const char* card = "브라우저 공유";
inline constexpr const char* close = "닫기";
// The card shows this or the next text, depending on whether the picked scope is a full display.
inline constexpr const char* fullDisplay = "이 디스플레이 전체가 게스트에게 보입니다.";
inline constexpr const char* windowOnly = "선택한 앱 창만 게스트에게 보입니다.";
inline constexpr const char* previewPending = "미리보기 준비 중";
// Chosen by the frozen flag alone, as is the live label below; neither tells whether a picture has
// arrived.
inline constexpr const char* previewFrozen = "정지한 공유 화면";
inline constexpr const char* previewLive = "공유할 화면 미리보기";
inline constexpr const char* invite = "게스트 초대 만들기";
inline constexpr const char* inviteQr = "게스트 초대 QR 코드";
inline constexpr const char* copyInvite = "초대 링크 복사";
// Appended straight to the guest's name, so the leading space is part of the text.
inline constexpr const char* requestSuffix = " 님의 요청";
inline constexpr const char* approve = "화면 공유 승인";
// Names what the button will do, not the present state: this one while the picture runs,
// `unfreeze` while it is frozen.
inline constexpr const char* freeze = "화면 정지";
inline constexpr const char* unfreeze = "실시간 화면으로";
inline constexpr const char* clearMarks = "표시 지우기";
inline constexpr const char* markHint = "화면을 클릭해 표시를 추가하세요.";
inline constexpr const char* sendOwnerLink = "Viewer에 소유자 링크 보내기";
inline constexpr const char* copyOwnerLink = "소유자 링크 복사";
inline constexpr const char* ownerLinkHint = "복사한 링크는 별도의 기기나 화면에서 여세요.";
// Used while the share has no call link; once there is one, the button takes `newCall`.
inline constexpr const char* inviteCall = "음성 통화 초대";
inline constexpr const char* newCall = "새 통화 초대";

}  // namespace quendrift::texts::ui::guest

namespace quendrift::texts::ui::setup {

// The away-readiness check at the foot of a device block.
inline constexpr const char* awayCheck = "외출 전 점검";
// Prefixes end in their own separator and space, and the value follows directly: here the address,
// ":" and the port. They are plain char pointers, so one side of each + has to be a std::string.
inline constexpr const char* localAddressPrefix = "컴퓨터의 로컬 주소 · ";
inline constexpr const char* webrtcAddressPrefix = "컴퓨터의 WebRTC 주소 · ";
inline constexpr const char* signalingStatusPrefix = "이 컴퓨터의 시그널링 상태 · ";
inline constexpr const char* viewerCheckHint = "Android Viewer의 외출 전 점검에서 현재 회선의 직접 제어 경로를 확인하세요.";
inline constexpr const char* openRelaySettings = "외부 접속용 WebRTC 설정 열기";
inline constexpr const char* keepAwake =
    "컴퓨터를 켜 두고 로그인 상태를 유지하세요. 컴퓨터가 잠기면 공유가 종료되며 작업공간의 사전 승인은 다시 지정해야 합니다.";

// The permission rows.
inline constexpr const char* screenRecording = "화면 및 시스템 오디오 기록";
inline constexpr const char* accessibility = "손쉬운 사용";
inline constexpr const char* granted = "허용됨";
inline constexpr const char* notGranted = "허용 안 됨";
inline constexpr const char* screenRecordingGrantedBy = "X 서버가 화면 읽기를 허용하면 켜집니다.";
inline constexpr const char* accessibilityGrantedBy = "X 서버의 XTEST 확장으로 입력을 보냅니다.";
inline constexpr const char* permissionsSection = "컴퓨터 권한";

// The settings card.
inline constexpr const char* disclosure = "네트워크 및 실행 설정";
inline constexpr const char* lanDiscovery = "로컬 네트워크에서 이 컴퓨터 찾기";
inline constexpr const char* lanAliasPrefix = "검색 요청 이름 ";
// Shown only while discovery is on and no alias is published yet.
inline constexpr const char* lanWaiting = "사용 가능한 로컬 연결을 기다리는 중";
inline constexpr const char* externalNetwork = "외부 네트워크";
// Stands in for an empty relay status on the settings card.
inline constexpr const char* webrtcOff = "WebRTC 꺼짐";
inline constexpr const char* webrtcSettings = "WebRTC 설정";
inline constexpr const char* launchAtLogin = "로그인 시 Pelmora 실행";
inline constexpr const char* loginItemSettings = "로그인 항목 설정";

// The relay settings sheet.
inline constexpr const char* endpointPrompt = "시그널링 HTTPS 주소";
inline constexpr const char* accessKeyPrompt = "서버 액세스 키";
inline constexpr const char* pinPrompt = "개발 인증서 SHA-256 (선택)";
inline constexpr const char* relayOff = "끄기";
inline constexpr const char* defaultServer = "Pelmora 기본 서버";
inline constexpr const char* save = "저장";

}  // namespace quendrift::texts::ui::setup
