/*
 * Launches an Xvfb process for a test and puts one patterned window on it through plain xcb. The
 * launcher tries random display numbers until a server answers through a pipe with the very number
 * it was given; the returned object then owns that process and ends it on destruction. The window
 * object opens its own connection by display name, and its changes to the window end in a round
 * trip, so a test can look through another connection as soon as the call returns. The last
 * function averages captured brightness for comparison with the pattern.
 */
#include "support/Xvfb.hpp"

#include "platform/FileDescriptor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace quendrift::testing {

namespace {

// Starts Xvfb on display `number`; its pid once it accepts clients, else 0.
pid_t startOn(int number, const std::string& screen, const std::vector<std::string>& extra) {
    const char* program = "/usr/bin/Xvfb";
    int fds[2];
    // Both ends close on exec; the duplicate at descriptor 3 does not inherit that flag, so it is
    // the only end the server keeps.
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    platform::FileDescriptor readEnd(fds[0]), writeEnd(fds[1]);
    // The server writes its display number to descriptor 3 once it accepts clients.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {program, ":" + std::to_string(number), "-displayfd", "3", "-screen", "0", screen,
                                     "-nolisten", "tcp", "-br", "-noreset"};
    args.insert(args.end(), extra.begin(), extra.end());
    // These pointers refer into the strings of `args`, which must stay unchanged until the spawn;
    // the list has to end in a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int error = posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    writeEnd.reset();  // the server's copy alone stays open: its exit ends our read
    if (error != 0) return 0;
    std::string answer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polling in steps of 200 ms keeps the 20 second limit in force while the server is silent. A
    // server that exits early gives end of file, which leaves the loop at once.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{readEnd.get(), POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char c;
        if (read(readEnd.get(), &c, 1) <= 0 || c == '\n') break;
        answer += c;
    }
    readEnd.reset();
    // On display 1234 only the answer "1234" counts. After a timeout or an early exit the child is
    // killed and reaped, so no process is left behind when the caller tries another number.
    if (answer != std::to_string(number)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return 0;
    }
    return pid;
}

}  // namespace

std::unique_ptr<XvfbServer> XvfbServer::start(int width, int height, std::string& why,
                                               const std::vector<std::string>& arguments) {
    if (access("/usr/bin/Xvfb", X_OK) != 0) {
        why = "Xvfb is not installed (Debian package xvfb)";
        return nullptr;
    }
    // A display number far from the low ones that desktops and other servers take first, different for
    // each test process, and never one whose lock or socket is still there: a server that is shutting
    // down on a number must not be mistaken for ours.
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::mt19937 random(std::random_device{}() ^ std::uint32_t(getpid()));
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Gives 300 to 5299: a random value of 12345 leaves 2345 and becomes display 2645. A
        // number found in use still costs one of the twenty attempts.
        int number = 300 + int(random() % 5000);
        std::string n = std::to_string(number);
        if (access(("/tmp/.X" + n + "-lock").c_str(), F_OK) == 0 ||
            access(("/tmp/.X11-unix/X" + n).c_str(), F_OK) == 0)
            continue;
        if (pid_t pid = startOn(number, screen, arguments)) return std::unique_ptr<XvfbServer>(new XvfbServer(pid, ":" + n));
    }
    why = "Xvfb did not start";
    return nullptr;
}

// SIGTERM lets the server remove its lock and socket; the wait reaps it, so it is gone when the
// destructor returns.
XvfbServer::~XvfbServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

namespace {

// Makes a round trip for each name. The 0 asks the server to create an unknown atom rather than
// answer none; a failed request gives XCB_ATOM_NONE.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    platform::x11::Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

}  // namespace

TestWindow::TestWindow(const std::string& display, int x, int y, int width, int height, const std::string& title,
                       std::int32_t ownerProcessID, int borderWidth) {
    connection_.reset(xcb_connect(display.c_str(), nullptr));
    c_ = connection_.get();
    if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot connect to " + display);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;

    // The pattern as the window's background tile.
    tile_ = xcb_generate_id(c_);
    // The tile needs the root's depth because the window copies its depth from the root. It is
    // filled before the window uses it, since X leaves later drawing into a background pixmap
    // undefined.
    xcb_create_pixmap(c_, screen->root_depth, tile_, screen->root, std::uint16_t(width), std::uint16_t(height));
    const xcb_gcontext_t made = xcb_generate_id(c_);
    std::uint32_t white = 0xFFFFFF, grey = 0x808080;
    xcb_create_gc(c_, made, tile_, XCB_GC_FOREGROUND, &white);
    platform::x11::ServerResource<xcb_free_gc> context(c_, made);
    const xcb_gcontext_t gc = context.get();
    xcb_rectangle_t left{0, 0, std::uint16_t(width / 2), std::uint16_t(height)};
    xcb_poly_fill_rectangle(c_, tile_, gc, 1, &left);
    xcb_change_gc(c_, gc, XCB_GC_FOREGROUND, &grey);
    // The right part takes the remainder, so odd widths leave no gap: a width of 101 gives 50
    // white columns and 51 grey ones starting at column 50.
    xcb_rectangle_t right{std::int16_t(width / 2), 0, std::uint16_t(width - width / 2), std::uint16_t(height)};
    xcb_poly_fill_rectangle(c_, tile_, gc, 1, &right);

    window_ = xcb_generate_id(c_);
    std::uint32_t values[] = {tile_};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, std::int16_t(x), std::int16_t(y),
                      std::uint16_t(width), std::uint16_t(height), std::uint16_t(borderWidth),
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXMAP, values);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        std::uint32_t(title.size()), title.data());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, intern(c_, "_NET_WM_NAME"), intern(c_, "UTF8_STRING"), 8,
                        std::uint32_t(title.size()), title.data());
    static const char wmClass[] = "patterns\0Pattern Maker";
    // WM_CLASS holds two strings, each ended by a zero byte. `sizeof` counts both zeros, 23 bytes
    // here, where strlen would stop after the first 8.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof wmClass,
                        wmClass);
    std::uint32_t pid = std::uint32_t(ownerProcessID);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, intern(c_, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c_, window_);
    sync();
}

TestWindow::~TestWindow() {
    // A window already destroyed by the test has id 0 and is skipped, so it is not destroyed
    // twice.
    if (window_) destroy();
    if (tile_) xcb_free_pixmap(c_, tile_);  // the window's tile, as long as the window
}

void TestWindow::moveTo(int x, int y) {
    // Values must follow the order of the mask bits, x before y. A negative coordinate survives
    // the cast: -10 has the low 16 bits 0xFFF6, which the server reads as signed.
    std::uint32_t values[] = {std::uint32_t(x), std::uint32_t(y)};
    xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    sync();
}

// The tile keeps its first size and repeats: a window grown from 100 to 150 columns shows white
// again in columns 100 to 149.
void TestWindow::resize(int width, int height) {
    std::uint32_t values[] = {std::uint32_t(width), std::uint32_t(height)};
    xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    sync();
}

void TestWindow::destroy() {
    xcb_destroy_window(c_, window_);
    window_ = 0;
    sync();
}

void TestWindow::setProperty(const std::string& name, const std::string& type, int format, const void* data,
                             std::uint32_t count) {
    // `data` must hold `count` times `format` / 8 bytes, as the length is counted in items and not
    // in bytes.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, intern(c_, name.c_str()), intern(c_, type.c_str()),
                        std::uint8_t(format), count, data);
    sync();
}

// Turns the names into 32-bit atom ids in the order given; an empty list stores a property with no
// items.
void TestWindow::setAtoms(const std::string& name, const std::vector<std::string>& atoms) {
    std::vector<xcb_atom_t> values;
    for (const auto& a : atoms) values.push_back(intern(c_, a.c_str()));
    setProperty(name, "ATOM", 32, values.data(), std::uint32_t(values.size()));
}

void TestWindow::deleteProperty(const std::string& name) {
    xcb_delete_property(c_, window_, intern(c_, name.c_str()));
    sync();
}

void TestWindow::makeOverrideRedirect() {
    // A window manager takes charge of a window when it is mapped, so the flag has to be set while
    // the window is unmapped.
    xcb_unmap_window(c_, window_);
    std::uint32_t on = 1;
    xcb_change_window_attributes(c_, window_, XCB_CW_OVERRIDE_REDIRECT, &on);
    xcb_map_window(c_, window_);
    sync();
}

void TestWindow::raise() {
    std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    sync();
}

void TestWindow::sync() {
    // The server handles one connection's requests in order, so a reply to this cheap query proves
    // the earlier ones are done. Waiting for it also flushes what xcb still buffers.
    platform::x11::Reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

// `stride` is the distance between rows in bytes: with stride 64, column 2 of row 3 is byte 194.
// The rectangle must lie inside the plane and have an area above zero, because the sum is divided
// by it.
double meanLuma(const std::uint8_t* plane, int stride, int x, int y, int width, int height) {
    double sum = 0;
    for (int row = y; row < y + height; ++row)
        for (int col = x; col < x + width; ++col) sum += plane[std::size_t(row) * stride + col];
    return sum / (double(width) * height);
}

}  // namespace quendrift::testing
