#pragma once

// The application shell's user-facing texts, byte for byte.

namespace quendrift::texts::app {

// The status menu's items.
inline constexpr const char* endItem = "화면 공유 종료";
inline constexpr const char* openItem = "Pelmora 열기";
inline constexpr const char* quitItem = "Pelmora 종료";

// The window title and the status item's description while not sharing.
inline constexpr const char* appName = "Pelmora";

// The status item while sharing: its description and the title beside the icon.
inline constexpr const char* sharingDescription = "Pelmora 화면 공유 중";
inline constexpr const char* sharingTitle = " 공유 중";

}  // namespace quendrift::texts::app
