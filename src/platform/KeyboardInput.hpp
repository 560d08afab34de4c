#pragma once

#include "platform/Geometry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quendrift::platform {

// Posting key presses and text to the desktop as if a person typed them, and the readings the checks
// before each key need: which window has the keyboard focus, which modifier keys the person holds, and
// the keyboard layouts (input sources) the desktop offers. Keys are Linux input key codes (the KEY_…
// numbers of <linux/input-event-codes.h>); the viewer's own codes are translated by KeyChords. Main
// queue.
class KeyboardInput {
public:
    // Modifier keys, as a bit set.
    enum Modifier : unsigned {
        shift = 1u << 0,
        control = 1u << 1,
        alt = 1u << 2,
        super = 1u << 3,
        capsLock = 1u << 4,  // the key goes with Caps Lock on; in heldModifiers: Caps Lock is locked
    };

    // One keyboard layout the desktop switches between.
    struct InputSource {
        std::string id;    // stable name to select it by ("us", "kr", "de(nodeadkeys)")
        std::string name;  // what the desktop calls it ("English (US)", "Korean")
        // Whether its letter keys, pressed as they are, give Hangul on this desktop. A Korean layout
        // whose letter keys give Latin letters (composing Hangul from them needs an input method)
        // does not.
        bool typesHangul = false;
        bool operator==(const InputSource&) const = default;
    };

    // The top-level window that has the keyboard focus.
    struct FocusedWindow {
        std::uint32_t id = 0;   // the same number as the pointer layer's window list
        std::int32_t pid = 0;   // its owning process; 0 when unknown
        Rect bounds;            // global points
        bool operator==(const FocusedWindow&) const = default;
    };

    virtual ~KeyboardInput() = default;

    // Whether the desktop takes synthesised key events at all.
    virtual bool trusted() const = 0;

    // One press and release of `key` with `modifiers` held around it (modifier keys the person already
    // holds are left as they are). False when an event could not be made.
    virtual bool key(int key, unsigned modifiers) = 0;
    // Types text (Unicode code points) into whatever has the focus, whatever the current layout: a
    // character no key gives is typed through a key bound to it for the moment. False when any part of
    // it could not be typed.
    virtual bool text(std::u32string_view text) = 0;

    // The modifier keys the person holds down now (Caps Lock: whether it is locked); nullopt when it
    // cannot be read.
    virtual std::optional<unsigned> heldModifiers() const = 0;
    // Whether `key` is held down now; nullopt when it cannot be read.
    virtual std::optional<bool> keyDown(int key) const = 0;

    // The layouts the desktop has enabled, in the order it switches through them; nullopt when they
    // cannot be read.
    virtual std::optional<std::vector<InputSource>> inputSources() const = 0;
    // The id of the layout in use; nullopt when it cannot be read.
    virtual std::optional<std::string> currentInputSource() const = 0;
    // Makes the layout with this id the current one; false when there is none or it did not take.
    virtual bool selectInputSource(const std::string& id) = 0;

    // The window with the keyboard focus; nullopt when none has it or it cannot be told.
    virtual std::optional<FocusedWindow> focusedWindow() const = 0;
};

}  // namespace quendrift::platform
