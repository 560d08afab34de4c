#pragma once

// The user-facing texts of screen capture and video encoding, byte for byte.

namespace quendrift::texts {

// Source labels.
inline constexpr const char* displayFallbackName = "디스플레이";
inline constexpr const char* windowFallbackApplication = "앱";
inline constexpr const char* windowUntitled = "제목 없는 창";
inline constexpr const char* labelSeparator = " · ";
inline constexpr const char* sizeSeparator = " × ";

// Failures of a running capture.
inline constexpr const char* sharedScreenUnavailable = "공유 화면이 잠겼거나 사용할 수 없습니다.";
inline constexpr const char* captureStoppedPrefix = "화면 공유가 중단되었습니다. ";

// Encoder failures; a status in parentheses follows the first, third and fourth.
inline constexpr const char* encoderOpenFailedPrefix = "H.264 인코더를 열 수 없습니다 (";
inline constexpr const char* encoderLowLatencyRefused = "H.264 저지연 인코더 설정을 적용할 수 없습니다.";
inline constexpr const char* encoderPrepareFailedPrefix = "H.264 인코더를 준비할 수 없습니다 (";
inline constexpr const char* encodingFailedPrefix = "영상 인코딩 중 오류가 발생했습니다 (";
inline constexpr const char* statusSuffix = ").";

}  // namespace quendrift::texts
