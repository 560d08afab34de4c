#pragma once

// The user-facing texts of the core model, byte for byte.

namespace quendrift::texts {

inline constexpr const char* randomBytesFailed = "보안 난수를 만들 수 없습니다.";
inline constexpr const char* identityUnreadable = "이 컴퓨터의 TLS 인증서를 불러올 수 없습니다.";

// Panels of a viewer, by number; any other number n reads as n followed by panelSuffix.
inline constexpr const char* panelFirst = "첫 화면";
inline constexpr const char* panelSecond = "두 번째 화면";
inline constexpr const char* panelThird = "세 번째 화면";
inline constexpr const char* panelFourth = "네 번째 화면";
inline constexpr const char* panelSuffix = "번 화면";

// Remembered sound: an application's name followed by applicationSoundSuffix, or the whole computer.
inline constexpr const char* applicationSoundSuffix = " 소리";
inline constexpr const char* systemSound = "컴퓨터 전체 소리";

// Why a viewer may not resume silently.
inline constexpr const char* resumeLocked = "컴퓨터가 잠겨 이전 연결을 종료했습니다. 다시 연결하세요.";
inline constexpr const char* resumeEnded = "컴퓨터에서 화면 공유를 종료했습니다. 다시 연결하려면 새 연결을 시작하세요.";
inline constexpr const char* resumeRestarted = "컴퓨터 Agent가 다시 시작됐습니다. 뷰어에서 새로 연결하세요.";
inline constexpr const char* resumePermissionSuffix = " 뷰어에서 새로 연결하세요.";

// The dashboard's label of a virtual display mode: [portrait prefix] width × height · rate Hz [ HiDPI].
inline constexpr const char* modePortraitPrefix = "세로 · ";
inline constexpr const char* modeTimes = " × ";
inline constexpr const char* modeDot = " · ";
inline constexpr const char* modeHertz = " Hz";
inline constexpr const char* modeHiDPI = " HiDPI";

}  // namespace quendrift::texts
