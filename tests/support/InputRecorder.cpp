/*
 * Gives tests an X client that records the pointer and key events reaching its own window, and
 * helpers that set up the server around it. Requests go out on the recorder's connection; sync()
 * makes a round trip and drains the queue through read(), which sorts events into the pointer list
 * and the key list that the take methods empty. Key text comes from a keyboard map that
 * readKeymap() loads and read() reloads when the server reports a change. WindowManager::start()
 * runs openbox and uses short-lived recorders as probes, handing the manager over only once a
 * probe window has been mapped.
 */
#include "support/InputRecorder.hpp"

#include "support/ChildProcess.hpp"

// The XKB header names a field "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quendrift::testing {

namespace {

using platform::Owned;
using platform::x11::ConnectionOwned;
using platform::x11::Reply;

// Creates the atom when the server does not have it yet (the 0 is only_if_exists), so
// XCB_ATOM_NONE comes back only when the request got no reply.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

}  // namespace

struct InputRecorder::Keymap {
    Owned<xkb_context, xkb_context_unref> context;
    Owned<xkb_keymap, xkb_keymap_unref> keymap;  // released first
};

// Builds the new map aside and swaps it in only once it is complete. When the extension or the
// compile fails, the previous map stays in use, or none if there was none.
void InputRecorder::readKeymap() {
    auto map = std::make_shared<Keymap>();
    map->context.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    std::uint8_t base = 0;
    if (!map->context || !xkb_x11_setup_xkb_extension(c_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                                      XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &base,
                                                      nullptr))
        return;
    // Zero means nothing has been selected yet, so the selection goes out once per connection
    // although this method runs again on each map change.
    if (!xkbEvents_) {
        // A client that knows XKB hears of map changes through its events.
        xkbEvents_ = base;
        const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
        // All eight parts of the map: a change to any of them can alter what a key gives.
        const std::uint16_t parts = 0xff;
        xcb_xkb_select_events_details_t details{};
        // `events` is passed both as the events affected and as those selected in full, so the
        // server needs no further details and the empty struct is enough.
        xcb_xkb_select_events_aux(c_, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, parts, parts, &details);
    }
    map->keymap.reset(xkb_x11_keymap_new_from_device(map->context.get(), c_, xkb_x11_get_core_keyboard_device_id(c_),
                                                     XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (map->keymap) keymap_ = map;
}

// The server refuses focus for a window that is not viewable. That error arrives in the event
// queue, where read() ignores it.
void InputRecorder::focus() {
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_PARENT, window_, XCB_CURRENT_TIME);
    sync();
}

// Leaves the recorded pointer events alone, just as takeButtons() leaves the keys. The clear()
// after the move gives the member a known empty state.
std::vector<InputRecorder::Key> InputRecorder::takeKeys() {
    sync();
    auto keys = std::move(keys_);
    keys_.clear();
    return keys;
}

std::string InputRecorder::takeText() {
    std::string text;
    for (const auto& k : takeKeys()) text += k.text;
    return text;
}

// Sets all properties before asking for the map, so that a window manager finds them when it
// handles the map request. Throws when the display cannot be reached; `connection_` already owns
// the connection then and closes it.
InputRecorder::InputRecorder(const std::string& display, int x, int y, int width, int height,
                             std::int32_t ownerProcessID, const std::string& title) {
    connection_.reset(xcb_connect(display.c_str(), nullptr));
    c_ = connection_.get();
    if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot connect to " + display);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    // The values must stand in the order of their mask bits: back pixel before event mask.
    const std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                                             XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_KEY_PRESS};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, std::int16_t(x), std::int16_t(y),
                      std::uint16_t(width), std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        std::uint32_t(title.size()), title.data());
    // WM_CLASS is two strings, instance and class, each ended by a NUL. `sizeof` counts the
    // literal's own final NUL too, which makes 9 + 15 = 24 bytes.
    static const char wmClass[] = "recorder\0Input Recorder";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof wmClass, wmClass);
    // Where a window manager runs, it is asked to keep the window where it was made.
    struct {
        // Five named words and 13 unused ones make the 18 words of 32 bits that the property is
        // written with below.
        std::uint32_t flags, x, y, width, height, rest[13];
    } hints{};
    hints.flags = 1 | 2;  // USPosition | USSize
    hints.x = std::uint32_t(x);
    hints.y = std::uint32_t(y);
    hints.width = std::uint32_t(width);
    hints.height = std::uint32_t(height);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                        &hints);
    // The claimed owner, which need not be this process: a test can make its window look like
    // another application's.
    const auto pid = std::uint32_t(ownerProcessID);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atom(c_, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c_, window_);
    // Asking for the map first makes the client one that knows XKB: its key events carry the group.
    readKeymap();
    sync();
}

InputRecorder::~InputRecorder() = default;

void InputRecorder::raise() {
    const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
    xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_STACK_MODE, above);
    sync();
}

// A negative coordinate survives the cast: -5 becomes 0xFFFFFFFB, whose low 16 bits the server
// reads as -5 again. The values follow the order of the mask bits: x, y, stacking.
void InputRecorder::place(int x, int y) {
    const std::uint32_t values[] = {std::uint32_t(x), std::uint32_t(y), XCB_STACK_MODE_ABOVE};
    xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_STACK_MODE, values);
    sync();
}

// The returned reference is to the live list, so a later sync(), takeButtons() or clear() changes
// what the caller sees; copy it to keep it.
const std::vector<InputRecorder::Event>& InputRecorder::sync() {
    // The server handles a connection's requests in order, so events it produced earlier arrive
    // ahead of this reply and are queued by the time it is here. That is why the loop below may
    // poll the queue alone, without reading the socket.
    Reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_queued_event(c_)}) read(event.get());
    return events_;
}

std::vector<InputRecorder::Event> InputRecorder::takeButtons() {
    sync();
    std::vector<Event> buttons;
    for (const auto& e : events_)
        if (e.kind != Event::Kind::motion) buttons.push_back(e);
    events_.clear();
    return buttons;
}

void InputRecorder::read(xcb_generic_event_t* event) {
    // The mask drops the bit that marks events sent by another client. The test for nonzero
    // matters: protocol errors come with type 0 and would otherwise match before the XKB events
    // are selected.
    if (xkbEvents_ && (event->response_type & 0x7f) == xkbEvents_) {
        readKeymap();
        return;
    }
    switch (event->response_type & 0x7f) {
    case XCB_BUTTON_PRESS: {
        auto* e = reinterpret_cast<xcb_button_press_event_t*>(event);
        if (e->event != window_) return;
        int count = 0;
        if (e->detail <= 3) {
            // Compares with the last press, not the first of the series. Left presses on one spot
            // at 1000, 1300 and 1650 ms count 1, 2, 3; one at 2100 ms is 450 ms later and starts
            // again at 1. The times are unsigned, so the difference holds when the server's clock
            // wraps.
            const bool again = e->detail == lastButton_ && e->time - lastPressTime_ <= 400 &&
                               std::abs(e->root_x - lastX_) <= 4 && std::abs(e->root_y - lastY_) <= 4;
            clicks_ = again ? clicks_ + 1 : 1;
            lastButton_ = e->detail;
            lastPressTime_ = e->time;
            lastX_ = e->root_x;
            lastY_ = e->root_y;
            count = clicks_;
        }
        // Wheel buttons are recorded with a count of 0 and leave the click series untouched.
        events_.push_back({Event::Kind::press, e->detail, e->root_x, e->root_y, e->event_x, e->event_y, count});
        return;
    }
    case XCB_BUTTON_RELEASE: {
        auto* e = reinterpret_cast<xcb_button_release_event_t*>(event);
        if (e->event != window_) return;
        events_.push_back({Event::Kind::release, e->detail, e->root_x, e->root_y, e->event_x, e->event_y, 0});
        return;
    }
    case XCB_MOTION_NOTIFY: {
        auto* e = reinterpret_cast<xcb_motion_notify_event_t*>(event);
        if (e->event != window_) return;
        events_.push_back({Event::Kind::motion, 0, e->root_x, e->root_y, e->event_x, e->event_y, 0});
        return;
    }
    case XCB_MAPPING_NOTIFY:
        readKeymap();
        return;
    case XCB_KEY_PRESS: {
        auto* e = reinterpret_cast<xcb_key_press_event_t*>(event);
        if (e->event != window_) return;
        if (!keymap_) readKeymap();
        Key key{e->detail, e->state, {}};
        if (keymap_) {
            // A fresh state for each press, since the event itself carries the modifiers and
            // group; nothing is left over from earlier keys.
            Owned<xkb_state, xkb_state_unref> owned(xkb_state_new(keymap_->keymap.get()));
            xkb_state* state = owned.get();
            // The low eight bits are the modifiers and bits 13 and 14 the layout group; the bits
            // between are mouse buttons and are left out. A state of 0x2001 gives Shift in group
            // 1, the second layout.
            xkb_state_update_mask(state, e->state & 0xff, 0, 0, 0, 0, (e->state >> 13) & 3);
            char text[64] = {};
            xkb_state_key_get_utf8(state, e->detail, text, sizeof text);
            // Control turns letters into control characters; the letter is what a toolkit binds.
            if (e->state & 4) {
                // Control with C first gives the byte 0x03; the plain symbol then overwrites it
                // with "c".
                const xkb_keysym_t sym = xkb_state_key_get_one_sym(state, e->detail);
                xkb_keysym_to_utf8(sym, text, sizeof text);
            }
            key.text = text;
        }
        // Recorded even when no keyboard map could be loaded; its text is empty then.
        keys_.push_back(std::move(key));
        return;
    }
    default:
        return;
    }
}

// One flat list, the same number of symbols for each key code from the lowest up. With codes 8 to
// 255 it asks for 248 of them. Empty when the server gives no reply.
std::vector<std::uint32_t> coreKeyboardMap(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    Reply<xcb_get_keyboard_mapping_reply_t> r(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, std::uint8_t(setup->max_keycode - setup->min_keycode + 1)),
        nullptr));
    std::vector<std::uint32_t> map;
    if (r) {
        auto* syms = xcb_get_keyboard_mapping_keysyms(r.get());
        map.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r.get()));
    }
    return map;
}

bool setKeyboardLayouts(const std::string& display, const std::string& layouts, const std::string& variants,
                        std::string& why) {
    const char* path = "/usr/bin/setxkbmap";
    if (access(path, X_OK) != 0) {
        why = "setxkbmap is not installed (x11-xkb-utils; scripts/setup installs it)";
        return false;
    }
    Child tool({path, "-display", display, "-layout", layouts, "-variant", variants});
    if (tool.exitCode(10) != 0) {
        why = "setxkbmap could not set the layouts " + layouts;
        return false;
    }
    return true;
}

std::unique_ptr<WindowManager> WindowManager::start(const std::string& display, std::string& why) {
    const char* path = "/usr/bin/openbox";
    if (access(path, X_OK) != 0) {
        why = "openbox is not installed (scripts/setup installs it)";
        return nullptr;
    }
    std::string displayVariable = "DISPLAY=" + display;
    // Borrows the strings of this process's environment and of `displayVariable`, which must
    // therefore live until the spawn. The inherited DISPLAY is left out so that the test's own is
    // the only one.
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) envp.push_back(*e);
    envp.push_back(displayVariable.data());
    envp.push_back(nullptr);
    char arg0[] = "openbox", arg1[] = "--sm-disable";
    char* argv[] = {arg0, arg1, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, path, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        why = "cannot start openbox";
        return nullptr;
    }
    // Owns the process from here on: each early return below stops and reaps it through the
    // destructor.
    std::unique_ptr<WindowManager> manager(new WindowManager(pid));
    // Running once it announces itself on the root window.
    ConnectionOwned connection(xcb_connect(display.c_str(), nullptr));
    xcb_connection_t* c = connection.get();
    const xcb_atom_t check = atom(c, "_NET_SUPPORTING_WM_CHECK");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    bool announced = false;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !announced && std::chrono::steady_clock::now() < deadline;) {
        Reply<xcb_get_property_reply_t> r(
            xcb_get_property_reply(c, xcb_get_property(c, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr));
        // The property holds one window id, 4 bytes; before the manager sets it the length is 0.
        announced = r && xcb_get_property_value_length(r.get()) == 4;
        if (!announced) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!announced) {
        why = "openbox did not announce itself";
        return nullptr;
    }
    // It announces itself before it handles requests to map windows (and drops those that come
    // meanwhile): ready once a probe window gets mapped.
    bool ready = false;
    for (int attempt = 0; attempt < 20 && !ready; ++attempt) {
        // A new window for each attempt, because a dropped map request is not repeated. Each has
        // 250 ms to become viewable, so 20 attempts take about 5 seconds; leaving the scope closes
        // the probe's connection and removes its window.
        InputRecorder probe(display, 0, 0, 10, 10, 1, "probe");
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
             !ready && std::chrono::steady_clock::now() < deadline;) {
            Reply<xcb_get_window_attributes_reply_t> a(
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, probe.id()), nullptr));
            ready = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The server hands a closed connection's window ids to the next client, so a test's first window
    // may take a probe's id: the manager must have let go of the probes first (a busy one otherwise
    // frames the new window as the old one). Its client list is empty again then.
    const xcb_atom_t clients = atom(c, "_NET_CLIENT_LIST");
    bool released = false;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         ready && !released && std::chrono::steady_clock::now() < deadline;) {
        Reply<xcb_get_property_reply_t> r(
            xcb_get_property_reply(c, xcb_get_property(c, 0, root, clients, XCB_ATOM_WINDOW, 0, 1024), nullptr));
        // A property that does not exist also reads as length 0.
        released = !r || xcb_get_property_value_length(r.get()) == 0;
        if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    connection.reset();
    if (!ready) {
        why = "openbox maps no window";
        return nullptr;
    }
    return manager;
}

// Waits for the process to end, so no zombie is left and the manager is gone from the display when
// this returns.
WindowManager::~WindowManager() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

}  // namespace quendrift::testing
