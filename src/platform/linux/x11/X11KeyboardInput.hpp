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
// read the map again only when they get to it, so the bindings are kept for `restoreDelay` after the
// last text that used them and then put back as they were (at the latest when this layer ends). When
// every spare is taken, the one a previous text used longest ago is bound anew; a key typed in the
// same text is never rebound.
//
// Input sources are the XKB layouts configured on the server (its layout groups, named by the
// _XKB_RULES_NAMES the layout tools leave on the root window); the current one is the XKB group, and
// selecting one locks its group. Keyboard focus is the server's focus, seen as the top-level window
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
    bool fake(std::uint8_t type, std::uint8_t keycode) const;
    std::optional<std::uint8_t> modifierKeycode(const Keymap& map, unsigned modifier) const;
    bool pressWith(std::uint8_t keycode, unsigned modifiers, const Keymap& map);
    bool bindSpare(std::uint32_t keysym);
    bool writeBinding(std::uint8_t keycode, const std::vector<std::uint32_t>& keysyms);

    std::shared_ptr<XcbConnection> x_;
    Later later_;
    Owned<xkb_context, xkb_context_unref> context_;
    bool xkb_ = false;
    std::int32_t device_ = -1;
    mutable std::mutex mapMutex_;
    // A key code bound for text: what it had before (all NoSymbol, as it was spare) and the one or two
    // characters it gives now (the second with Shift).
    struct Binding {
        std::vector<std::uint32_t> original;
        std::uint32_t first = 0, second = 0;
        std::uint64_t text = 0;     // the text that last typed on it
        std::uint64_t lastUse = 0;  // the order of its last use
    };
    std::map<std::uint8_t, Binding> bound_;
    std::uint64_t restoreGeneration_ = 0;
    std::uint64_t texts_ = 0, uses_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quendrift::platform::x11
