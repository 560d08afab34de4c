#pragma once

#include "platform/linux/x11/XcbConnection.hpp"

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quendrift::testing {

// A small X client of the tests that records the pointer and key events it receives: one top-level
// window of its own connection, claiming `ownerProcessID` in _NET_WM_PID, that selects presses,
// releases, motion and keys. Keys are read as a toolkit reads them: through the keyboard map the
// client holds, fetched again whenever the server says the map changed. `sync()` makes a round trip, after which every event the server produced for it so far has
// been read; clicks are counted as toolkits count them (a press of the same button within 400 ms and
// 4 pixels of the last one adds one).
class InputRecorder {
public:
    struct Event {
        enum class Kind { press, release, motion } kind;
        int button = 0;          // 1 left, 3 right, 4–7 the wheel; 0 for motion
        int rootX = 0, rootY = 0;
        int x = 0, y = 0;        // in the window
        int clickCount = 0;      // presses of buttons 1–3
    };

    // One key press as the window received it.
    struct Key {
        std::uint8_t keycode = 0;
        std::uint16_t state = 0;  // the modifier and group bits of the event
        std::string text;         // what the map gives for it, UTF-8 ("" for a modifier key)
        bool shift() const { return state & 1; }
        bool control() const { return state & 4; }
        bool alt() const { return state & 8; }
    };

    InputRecorder(const std::string& display, int x, int y, int width, int height, std::int32_t ownerProcessID,
                  const std::string& title = "recorder");
    ~InputRecorder();
    InputRecorder(const InputRecorder&) = delete;
    InputRecorder& operator=(const InputRecorder&) = delete;

    std::uint32_t id() const { return window_; }
    // Reads every event that has arrived; answers all recorded so far.
    const std::vector<Event>& sync();
    // The presses and releases recorded (motion left out), then forgets everything recorded.
    std::vector<Event> takeButtons();
    void raise();
    // Asks for the window at (x, y) on top of the others (through the window manager when one runs).
    void place(int x, int y);
    void clear() { events_.clear(); }
    // Takes the keyboard focus (without a window manager).
    void focus();
    // The key presses recorded, then forgets them.
    std::vector<Key> takeKeys();
    // The text of the key presses recorded (modifier keys give nothing), then forgets them.
    std::string takeText();

private:
    void read(xcb_generic_event_t* event);
    void readKeymap();

    platform::x11::ConnectionOwned connection_;
    xcb_connection_t* c_ = nullptr;  // connection_'s
    xcb_window_t window_ = 0;
    std::vector<Event> events_;
    std::vector<Key> keys_;
    struct Keymap;
    std::shared_ptr<Keymap> keymap_;
    std::uint8_t xkbEvents_ = 0;  // the first event number of XKB, once its events are selected
    std::uint32_t lastPressTime_ = 0;
    int lastButton_ = 0, lastX_ = -100, lastY_ = -100, clicks_ = 0;
};

// Every key code's key symbols as the core protocol lists them: what a test compares to see that the
// keyboard map is as it was.
std::vector<std::uint32_t> coreKeyboardMap(xcb_connection_t* c);

// Configures the server's keyboard layouts (XKB layout groups, "us,kr" with variants ",kr104") with
// setxkbmap, as a desktop's
// settings do; false, with the reason, when that cannot be done. On a server started without -noreset a
// client must stay connected: the server drops the layouts when its last client leaves.
bool setKeyboardLayouts(const std::string& display, const std::string& layouts, const std::string& variants,
                        std::string& why);

// Openbox on a test's X server, for the tests where focus and stacking depend on a window manager.
// nullptr, with the reason, when it is not installed or does not announce itself.
class WindowManager {
public:
    static std::unique_ptr<WindowManager> start(const std::string& display, std::string& why);
    ~WindowManager();

private:
    explicit WindowManager(int pid) : pid_(pid) {}
    int pid_;
};

}  // namespace quendrift::testing
