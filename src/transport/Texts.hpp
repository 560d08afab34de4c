#pragma once

// The user-facing texts of the signaling road, byte for byte.

namespace quendrift::texts {

// The signaling service's answers.
inline constexpr const char* signalAccessDenied = "시그널링 서버 액세스 키를 확인하세요.";
inline constexpr const char* signalInvalidConfiguration = "ICE 설정을 불러올 수 없습니다.";

// The signaling client's own failures.
inline constexpr const char* signalInvalidAddress = "시그널링 주소가 유효하지 않습니다.";
inline constexpr const char* signalRequestRejected = "시그널링 서버 요청이 거부되었습니다.";
inline constexpr const char* signalSealFailed = "시그널 암호화 실패";
inline constexpr const char* signalMalformed = "시그널 형식 오류";

}  // namespace quendrift::texts
