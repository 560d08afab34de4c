#pragma once

// The user-facing texts of the core model, byte for byte.

namespace quendrift::texts {

inline constexpr const char* randomBytesFailed = "보안 난수를 만들 수 없습니다.";
inline constexpr const char* identityUnreadable = "이 Mac의 TLS 인증서를 불러올 수 없습니다.";

}  // namespace quendrift::texts
