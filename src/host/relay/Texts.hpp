#pragma once

// The relay host's texts, byte for byte: the dashboard's status line and the refusals a viewer reads.

namespace quendrift::texts::relay {

// The status line: the last ICE-configuration check, then whether the mailboxes answer.
inline constexpr const char* checking = "시그널링 설정 확인 중";
inline constexpr const char* accessDenied = "시그널링 액세스 키 확인 필요";
inline constexpr const char* invalidConfiguration = "시그널링의 직접 연결용 ICE 응답 확인 필요";
inline constexpr const char* unreachable = "시그널링 HTTPS 접속 실패 · 주소 또는 인증서 확인";
inline constexpr const char* configuredWaiting = "시그널링 설정 확인됨 · 등록 기기 대기 중";
inline constexpr const char* configuredWithoutSTUNWaiting = "시그널링 설정 확인됨 · STUN 미설정 · 등록 기기 대기 중";
inline constexpr const char* connected = "시그널링 연결됨";
inline constexpr const char* connectionFailed = "시그널링 연결 실패";
inline constexpr const char* withoutSTUNSuffix = " · STUN 미설정";

// Refusals written to a request's reply mailbox.
inline constexpr const char* directRequired = "이 컴퓨터에 연결하려면 직접 연결을 지원하는 뷰어로 업데이트하세요.";
inline constexpr const char* unsupportedRequest = "지원하지 않는 화면 요청입니다.";

}  // namespace quendrift::texts::relay

namespace quendrift::errorCode::relay {

inline constexpr const char* directRequired = "directRequired";
inline constexpr const char* workspace = "workspace";
inline constexpr const char* probeInvalid = "probeInvalid";
inline constexpr const char* probeBusy = "probeBusy";

}  // namespace quendrift::errorCode::relay
