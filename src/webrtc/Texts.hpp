#pragma once

// Texts the WebRTC host peer sends to viewers, byte for byte.
namespace quendrift::webrtc_texts {

inline constexpr const char* preparationFailed = "WebRTC 연결을 준비할 수 없습니다.";
inline constexpr const char* directRouteUnverifiable = "직접 연결 경로를 확인할 수 없습니다.";
// Internal failure texts of the negotiation; never shown to anybody.
inline constexpr const char* connectionNotMade = "WebRTC 연결을 만들 수 없습니다.";
inline constexpr const char* trackNotMade = "WebRTC 영상 트랙을 만들 수 없습니다.";

}  // namespace quendrift::webrtc_texts
