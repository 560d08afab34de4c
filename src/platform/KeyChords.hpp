#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quendrift::platform {

// The one translation of the viewer's keyboard into this desktop's. The viewer sends the virtual key
// codes and modifier bits of its own keyboard (the US ANSI positions); Linux has its own key codes and
// its own shortcuts:
//
//   viewer                         | desktop
//   -------------------------------+--------------------------------------------
//   Command + key                  | Control + key
//   Control + key                  | Control + key
//   Option + key                   | Alt + key
//   Shift, Caps Lock               | Shift, Caps Lock
//   Command + Tab (app switch)     | Alt + Tab (Shift kept: backwards)
//   Command + Space (system search)| the Super key alone
//   Fn, help, numeric-pad bits     | nothing
//
// The viewer's gestures that this desktop can carry out, as its common shortcuts:
//   zoomIn, zoomOut                | Control + =, Control + -   (the focused application)
//   pageBack, pageForward          | Alt + Left, Alt + Right    (the focused application)
//   spotlight                      | the Super key alone        (the shared display)
//   spaceLeft, spaceRight          | Control + Alt + Left/Right (the workspace switch)
// Pinch, rotate and smart zoom cannot be posted through XTEST; the other gestures of the viewer have no
// shortcut that Linux desktops share. None of those is offered.
namespace keychords {

// The viewer's modifier bits.
constexpr std::uint64_t capsLockFlag = 0x10000, shiftFlag = 0x20000, controlFlag = 0x40000, optionFlag = 0x80000,
                        commandFlag = 0x100000, numericPadFlag = 0x200000, helpFlag = 0x800000;
// Shift, Control, Option, Command and help: the bits that make a chord (Caps Lock is not one).
constexpr std::uint64_t modifierMask = 0x9e0000;

// Linux key codes used by the chords.
constexpr int keyTab = 15, keySpace = 57, keyLeftMeta = 125;

// The Linux key at the viewer's virtual key code; nullopt for codes this desktop has no key for.
std::optional<int> linuxKey(std::uint16_t virtualKey);
// The desktop's modifiers (KeyboardInput::Modifier bits) for the viewer's modifier bits.
unsigned modifiers(std::uint64_t flags);

// The application switch: Alt+Tab, with Shift when the viewer held it.
struct Chord {
    int key = 0;
    unsigned modifiers = 0;
};
Chord applicationSwitch(std::uint64_t flags);
// The system search: the Super key pressed and released alone.
Chord systemSearch();
// The shortcut of a gesture action (the viewer's name); nullopt for the ones not carried out here.
std::optional<Chord> gesture(std::string_view action);

}  // namespace keychords
}  // namespace quendrift::platform
