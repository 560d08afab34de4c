#pragma once

// What a browser share tells the user, byte for byte: its status line, from idle to the text it closed with.
namespace quendrift::browser_texts {

inline constexpr const char* ready = "브라우저 공유를 시작할 수 있습니다.";
inline constexpr const char* creatingRoom = "초대 링크를 만드는 중입니다.";
inline constexpr const char* waitingForGuest = "게스트의 참여 요청을 기다리는 중입니다.";
inline constexpr const char* guestPending = "게스트의 요청을 확인하고 화면 공유를 승인하세요.";
inline constexpr const char* approving = "게스트를 승인하는 중입니다.";
inline constexpr const char* connecting = "게스트와 직접 연결을 확인하는 중입니다.";
inline constexpr const char* live = "게스트와 화면을 공유 중입니다.";

// The texts a share closes with.
inline constexpr const char* stopped = "브라우저 공유를 종료했습니다.";
inline constexpr const char* invitationExpired = "초대 링크가 만료됐습니다.";
inline constexpr const char* leaseExpired = "게스트 공유 연결이 만료됐습니다.";
inline constexpr const char* connectionLost = "브라우저 공유 연결을 유지할 수 없습니다.";
inline constexpr const char* unsupportedGuest = "지원하지 않는 게스트 화면 연결 요청입니다.";
inline constexpr const char* guestLeft = "게스트 연결이 종료됐습니다.";
inline constexpr const char* approvalFailed = "게스트 공유 승인을 완료할 수 없습니다.";
inline constexpr const char* peerClosed = "게스트의 직접 연결이 종료됐습니다.";
inline constexpr const char* routeChanged = "게스트의 직접 연결 경로가 바뀌어 공유를 종료했습니다.";
inline constexpr const char* invalidSetup = "브라우저 공유 설정이나 원본 크기를 확인하세요.";

// The coordinator's notice when a browser invitation has no signaling server to use.
inline constexpr const char* needsSignalSettings = "브라우저 초대에 사용할 WebRTC 연결 설정을 먼저 저장하세요.";

// The voice call's notice.
inline constexpr const char* callInviteFailed = "음성 통화 초대를 만들 수 없습니다.";
inline constexpr const char* ownerCallInviteSent = "연결된 Viewer에 초대를 보냈습니다.";
inline constexpr const char* ownerCallInviteNotSent = "연결된 Viewer로 초대를 보내지 못했습니다.";

// Errors that stay inside the share and its peer: a server reply it refused, an answer it would not send.
inline constexpr const char* unreadableReply = "브라우저 공유 응답을 확인할 수 없습니다.";
inline constexpr const char* answerExpired = "게스트 연결이 만료됐습니다.";

}  // namespace quendrift::browser_texts
