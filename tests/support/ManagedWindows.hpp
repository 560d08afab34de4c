#pragma once

// Test windows under a real window manager, which answers in its own time: waiting for the server,
// putting a window exactly where a test wants it, and activating it as a pager does.

#include "platform/linux/x11/X11WindowAccess.hpp"
#include "platform/linux/x11/X11WindowServer.hpp"
#include "support/Xvfb.hpp"

#include <chrono>
#include <thread>

namespace quendrift::testing {

// Polls until the condition holds or the (real) time runs out: the server and the manager are other
// processes.
template <class F>
bool waitFor(F condition, double seconds = 5) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Where the manager placed a new window is its own choice: put it where the test wants it (asked again
// while the manager is still busy with it).
inline bool putWindow(platform::x11::X11WindowServer& windows, const TestWindow& w, Rect to) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        windows.moveWindow(w.id(), to, false);
        if (waitFor([&] { return windows.frameOf(w.id()) == to; }, 0.5)) return true;
    }
    return false;
}

// Asks the manager to activate the window, as a pager does, until it is the focused window of `owner`.
inline bool activateWindow(platform::x11::XcbConnection& connection, platform::x11::X11WindowAccess& access,
                           const TestWindow& w, std::int32_t owner) {
    xcb_connection_t* c = connection.get();
    static constexpr char name[] = "_NET_ACTIVE_WINDOW";
    auto atom = platform::x11::reply<xcb_intern_atom_reply_t>(c, xcb_intern_atom(c, 0, sizeof name - 1, name),
                                                              xcb_intern_atom_reply);
    if (!atom) return false;
    for (int attempt = 0; attempt < 10; ++attempt) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = w.id();
        event.type = atom->atom;
        event.data.data32[0] = 2;  // from a pager
        xcb_send_event(c, 0, connection.root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
        xcb_flush(c);
        if (waitFor([&] { return access.focusedWindow(owner) == w.id(); }, 0.5)) return true;
    }
    return false;
}

}  // namespace quendrift::testing
