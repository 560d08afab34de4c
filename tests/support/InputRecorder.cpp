#include "support/InputRecorder.hpp"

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

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return a;
}

}  // namespace

InputRecorder::InputRecorder(const std::string& display, int x, int y, int width, int height,
                             std::int32_t ownerProcessID, const std::string& title) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot connect to " + display);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                                             XCB_EVENT_MASK_POINTER_MOTION};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, std::int16_t(x), std::int16_t(y),
                      std::uint16_t(width), std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        std::uint32_t(title.size()), title.data());
    static const char wmClass[] = "recorder\0Input Recorder";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof wmClass, wmClass);
    // Where a window manager runs, it is asked to keep the window where it was made.
    struct {
        std::uint32_t flags, x, y, width, height, rest[13];
    } hints{};
    hints.flags = 1 | 2;  // USPosition | USSize
    hints.x = std::uint32_t(x);
    hints.y = std::uint32_t(y);
    hints.width = std::uint32_t(width);
    hints.height = std::uint32_t(height);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                        &hints);
    const auto pid = std::uint32_t(ownerProcessID);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atom(c_, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c_, window_);
    sync();
}

InputRecorder::~InputRecorder() { xcb_disconnect(c_); }

void InputRecorder::raise() {
    const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
    xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_STACK_MODE, above);
    sync();
}

void InputRecorder::place(int x, int y) {
    const std::uint32_t values[] = {std::uint32_t(x), std::uint32_t(y), XCB_STACK_MODE_ABOVE};
    xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_STACK_MODE, values);
    sync();
}

const std::vector<InputRecorder::Event>& InputRecorder::sync() {
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c_)) {
        read(event);
        std::free(event);
    }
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
    switch (event->response_type & 0x7f) {
    case XCB_BUTTON_PRESS: {
        auto* e = reinterpret_cast<xcb_button_press_event_t*>(event);
        if (e->event != window_) return;
        int count = 0;
        if (e->detail <= 3) {
            const bool again = e->detail == lastButton_ && e->time - lastPressTime_ <= 400 &&
                               std::abs(e->root_x - lastX_) <= 4 && std::abs(e->root_y - lastY_) <= 4;
            clicks_ = again ? clicks_ + 1 : 1;
            lastButton_ = e->detail;
            lastPressTime_ = e->time;
            lastX_ = e->root_x;
            lastY_ = e->root_y;
            count = clicks_;
        }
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
    default:
        return;
    }
}

std::unique_ptr<WindowManager> WindowManager::start(const std::string& display, std::string& why) {
    const char* path = "/usr/bin/openbox";
    if (access(path, X_OK) != 0) {
        why = "openbox is not installed (scripts/setup installs it)";
        return nullptr;
    }
    std::string displayVariable = "DISPLAY=" + display;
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
    std::unique_ptr<WindowManager> manager(new WindowManager(pid));
    // Running once it announces itself on the root window.
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const xcb_atom_t check = atom(c, "_NET_SUPPORTING_WM_CHECK");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    bool announced = false;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !announced && std::chrono::steady_clock::now() < deadline;) {
        auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
        announced = r && xcb_get_property_value_length(r) == 4;
        std::free(r);
        if (!announced) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!announced) {
        xcb_disconnect(c);
        why = "openbox did not announce itself";
        return nullptr;
    }
    // It announces itself before it handles requests to map windows (and drops those that come
    // meanwhile): ready once a probe window gets mapped.
    bool ready = false;
    for (int attempt = 0; attempt < 20 && !ready; ++attempt) {
        InputRecorder probe(display, 0, 0, 10, 10, 1, "probe");
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
             !ready && std::chrono::steady_clock::now() < deadline;) {
            auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, probe.id()), nullptr);
            ready = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(a);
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
        auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, root, clients, XCB_ATOM_WINDOW, 0, 1024), nullptr);
        released = !r || xcb_get_property_value_length(r) == 0;
        std::free(r);
        if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    xcb_disconnect(c);
    if (!ready) {
        why = "openbox maps no window";
        return nullptr;
    }
    return manager;
}

WindowManager::~WindowManager() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

}  // namespace quendrift::testing
