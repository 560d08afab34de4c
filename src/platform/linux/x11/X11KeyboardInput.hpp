#pragma once

#include "platform/KeyboardInput.hpp"
#include "platform/linux/x11/XcbConnection.hpp"

#include <xkbcommon/xkbcommon.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace quendrift::platform::x11 {

// The viewer's keyboard on an X server. Keys go through the XTEST extension as the server's own
// keyboard's, at the X key code of the Linux key (Linux code + 8, as the evdev rules every current X
// server uses lay them out). The keyboard map is read through libxkbcommon-x11: which key and which
// Shift level give a character in the current layout, and which keys are Shift, Control, Alt, Super
// and Caps Lock.
//
// Text: a character that no key of the current layout gives (Korean on an English layout, an emoji)
// is typed on a spare key code (one the map leaves empty) bound to it for the moment, two characters
// a key (the second with Shift): a keyboard map has few spare codes (19 under the evdev rules), and a
// piece of text of 20 characters must fit. Clients learn of a new binding from the server's notice and
// look a key up in the map they hold when they get to it, so every binding a text needs is written,
// both levels at once, before its first key, and a binding is never changed while it may still be read:
// each code is kept for `restoreDelay` after its own last use, then put back as it was (at the latest
// when this layer ends), and a code is bound anew only once put back, the one used longest ago first.
// Only when every spare code holds a recent text's characters is the one used longest ago bound anew;
// a key typed in the same text never is.
//
// Text is typed as written whatever the locks: Caps Lock, when locked, is let go for the text and
// locked again after it.
//
// Input sources are the XKB layouts configured on the server (its layout groups, named by the
// _XKB_RULES_NAMES the layout tools leave on the root window); the current one is the XKB group, and
// selecting one locks its group. A layout types Hangul when most of its letter keys give Hangul
// letters unmodified; the Korean layouts of the XKB data give Latin letters (an input method composes
// Hangul from them), so they do not. Keyboard focus is the server's focus, seen as the top-level window
// that holds it; where a window manager names an active window (_NET_ACTIVE_WINDOW) the two must agree.
class X11KeyboardInput final : public KeyboardInput {
public:
    static constexpr double restoreDelay = 1.0;
    // Runs the map's restoration `seconds` later on the main queue; empty: the map is put back right
    // after each text.
    using Later = std::function<void(double seconds, std::function<void()>)>;

    X11KeyboardInput(std::shared_ptr<XcbConnection> connection, Later later);
    ~X11KeyboardInput() override;

    // Trusted means the server has the XTEST and XKB extensions.
    bool trusted() const override;
    bool key(int key, unsigned modifiers) override;
    bool text(std::u32string_view text) override;
    std::optional<unsigned> heldModifiers() const override;
    std::optional<bool> keyDown(int key) const override;
    std::optional<std::vector<InputSource>> inputSources() const override;
    std::optional<std::string> currentInputSource() const override;
    bool selectInputSource(const std::string& id) override;
    std::optional<FocusedWindow> focusedWindow() const override;

    // Puts every key code bound for text back as it was.
    void restoreKeyboardMap();
    // How many key codes are bound for text now.
    std::size_t boundKeys() const;

private:
    struct Keymap;
    std::unique_ptr<Keymap> readKeymap() const;
    // The sources, with what `map` (read by the caller, may be null) says of each group's Hangul.
    std::optional<std::vector<InputSource>> inputSources(const Keymap* map) const;
    bool fake(std::uint8_t type, std::uint8_t keycode) const;
    std::optional<std::uint8_t> modifierKeycode(const Keymap& map, unsigned modifier) const;
    bool pressWith(std::uint8_t keycode, unsigned modifiers, const Keymap& map);
    bool bindSpares(const std::vector<std::uint32_t>& keysyms);
    // Puts back the codes whose last use is `use` or earlier.
    void restoreUsedUpTo(std::uint64_t use);
    bool writeBinding(std::uint8_t keycode, const std::vector<std::uint32_t>& keysyms);
    // Sets the locked state of the real modifiers in `mask` to `locked`.
    bool lockModifiers(std::uint8_t mask, std::uint8_t locked) const;

    std::shared_ptr<XcbConnection> x_;
    Later later_;
    Owned<xkb_context, xkb_context_unref> context_;
    bool xkb_ = false;
    std::int32_t device_ = -1;
    mutable std::mutex mapMutex_;
    // A key code bound for text: what it had before (all NoSymbol, as it was spare) and the text that
    // last typed on it.
    struct Binding {
        std::vector<std::uint32_t> original;
        std::uint64_t text = 0;
    };
    std::map<std::uint8_t, Binding> bound_;
    // The order of each spare code's last use, kept when the map is put back.
    std::map<std::uint8_t, std::uint64_t> lastUse_;
    std::uint64_t texts_ = 0, uses_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quendrift::platform::x11
