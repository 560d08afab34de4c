#pragma once

// The texts of the network layer's own failures, shown where a caller shows an error's description.

namespace quendrift::texts {

inline constexpr const char* httpsCancelled = "요청이 취소되었습니다.";
inline constexpr const char* httpsTimedOut = "서버 응답 시간이 초과되었습니다.";
inline constexpr const char* httpsCannotConnect = "서버에 연결할 수 없습니다.";
inline constexpr const char* httpsConnectionLost = "서버와의 연결이 끊어졌습니다.";
inline constexpr const char* httpsCertificateRejected = "서버 인증서를 신뢰할 수 없습니다.";
inline constexpr const char* httpsNotHttp = "서버의 응답이 HTTP 형식이 아닙니다.";
inline constexpr const char* httpsTooLarge = "서버의 응답이 너무 큽니다.";

}  // namespace quendrift::texts
