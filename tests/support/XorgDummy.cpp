/*
 * Runs a real Xorg with the dummy video driver and shapes its monitors through RandR. Starting
 * checks the prerequisites, writes a configuration into the server's own folder, tries display
 * numbers until one comes up, and then sets the first monitor's mode and EDID over a short-lived
 * client connection. A further monitor is added later over another such connection. The server
 * object owns the process and ends it when destroyed, so a setup that fails halfway leaves no
 * server running.
 */
#include "support/XorgDummy.hpp"

#include "platform/FileDescriptor.hpp"
#include "platform/linux/x11/XcbConnection.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

extern char** environ;

namespace quendrift::testing {

namespace {

constexpr const char* server = "/usr/lib/xorg/Xorg";
constexpr const char* driver = "/usr/lib/xorg/modules/drivers/dummy_drv.so";

// Video memory for an 8192 × 8192 screen of 32-bit pixels (in KiB), and a pixel clock (MHz) high enough
// for 5120 × 1440 at 60 Hz and 3840 × 2160 at 60 Hz with standard timings.
constexpr const char* configuration = R"(Section "ServerFlags"
    Option "AutoAddDevices" "false"
    Option "AutoEnableDevices" "false"
    Option "AutoAddGPU" "false"
    Option "AutoBindGPU" "false"
    Option "DontVTSwitch" "true"
    Option "BlankTime" "0"
    Option "StandbyTime" "0"
    Option "SuspendTime" "0"
    Option "OffTime" "0"
EndSection
Section "Device"
    Identifier "dummy"
    Driver "dummy"
    VideoRam 262144
    DacSpeed 2000
EndSection
Section "Monitor"
    Identifier "monitor"
    HorizSync 5.0-1000.0
    VertRefresh 5.0-200.0
EndSection
Section "Screen"
    Identifier "screen"
    Device "dummy"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Virtual 8192 8192
    EndSubSection
EndSection
)";

using platform::x11::ConnectionOwned;
using platform::x11::Reply;

// Deduces the reply type, so that calls need not spell it out. A failed request gives a null reply
// and so an empty holder, which callers test; a result that is not kept is freed at once.
template <class T>
Reply<T> own(T* p) {
    return Reply<T>(p);
}

// Waits until the server has handled every request so far.
void roundTrip(xcb_connection_t* c) {
    // The server handles one client's requests in order, so the answer to this harmless one shows
    // that those before it are done. Waiting for it also flushes the requests xcb still has
    // buffered.
    Reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// Starts Xorg on display `number`; its pid once it accepts clients, else 0.
pid_t startOn(int number, const std::filesystem::path& folder) {
    // Both ends are close-on-exec, so the server gets just the copy made as descriptor 3, which
    // dup2 leaves open across the exec.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    platform::FileDescriptor readEnd(fds[0]), writeEnd(fds[1]);
    // The server writes its display number to descriptor 3 once it accepts clients.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Its own session, so that it never takes the test's terminal; -sharevts and -novtswitch keep the
    // console's current virtual terminal where it is.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    // -noreset matters for the setup: without it the server would reset itself when its last
    // client leaves, and what arrange() set would go with its connection.
    std::vector<std::string> args = {server,
                                     ":" + std::to_string(number),
                                     "-displayfd",
                                     "3",
                                     "-config",
                                     (folder / "xorg.conf").string(),
                                     "-configdir",
                                     (folder / "xorg.conf.d").string(),
                                     "-logfile",
                                     (folder / "Xorg.log").string(),
                                     "-nolisten",
                                     "tcp",
                                     "-noreset",
                                     "-sharevts",
                                     "-novtswitch",
                                     "-nocursor"};
    // These pointers lead into the strings of args, which must stay unchanged until posix_spawn
    // has returned.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int error = posix_spawn(&pid, server, &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    writeEnd.reset();  // the server's copy alone stays open: its exit ends our read
    if (error != 0) return 0;
    std::string answer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls in slices of 200 ms so that the 20-second deadline is checked even while the server
    // stays silent. The number is read byte by byte up to the newline; a server that exits early
    // closes the pipe and ends the loop at once.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{readEnd.get(), POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char c;
        if (read(readEnd.get(), &c, 1) <= 0 || c == '\n') break;
        answer += c;
    }
    readEnd.reset();
    // A timeout, an early exit or a partial number all end here, since the answer must match in
    // full. The child is killed and reaped, so that a failed attempt leaves neither a server nor a
    // zombie behind.
    if (answer != std::to_string(number)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return 0;
    }
    return pid;
}

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    // The 0 turns off only-if-exists: the server creates the atom when no client has used the name
    // yet.
    auto r = own(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// A 128-byte EDID base block (version 1.3) with these numbers and a valid checksum.
std::array<std::uint8_t, 128> edid(const XorgDummyServer::Options& o) {
    std::array<std::uint8_t, 128> block{};
    const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::memcpy(block.data(), header, 8);
    // The vendor is stored high byte first, the product and serial low byte first. A vendor of
    // 0x1234 gives 12 34, a product of 0x1234 gives 34 12.
    block[8] = std::uint8_t(o.vendor >> 8);
    block[9] = std::uint8_t(o.vendor);
    block[10] = std::uint8_t(o.product);
    block[11] = std::uint8_t(o.product >> 8);
    for (int i = 0; i < 4; ++i) block[12 + i] = std::uint8_t(o.serial >> (8 * i));
    block[18] = 1;
    block[19] = 3;
    int sum = 0;
    for (int i = 0; i < 127; ++i) sum += block[i];
    // Makes all 128 bytes add up to a multiple of 256. A sum of 1000 leaves 232, so the checksum
    // is 24; the outer remainder turns 256 into 0 when the sum is already a multiple.
    block[127] = std::uint8_t((256 - sum % 256) % 256);
    return block;
}

// The server's mode of this size whose refresh rate is nearest 60 Hz; XCB_NONE when it has none.
xcb_randr_mode_t modeOfSize(const xcb_randr_get_screen_resources_reply_t* resources, int width, int height) {
    auto* modes = xcb_randr_get_screen_resources_modes(resources);
    int modeCount = xcb_randr_get_screen_resources_modes_length(resources);
    xcb_randr_mode_t chosen = XCB_NONE;
    double best = 1e9;
    for (int i = 0; i < modeCount; ++i) {
        const auto& m = modes[i];
        // Modes without totals are passed over, as the rate below divides by them.
        if (m.width != width || m.height != height || !m.htotal || !m.vtotal) continue;
        // Pixels per second over pixels per frame, blanking included: 148,500,000 / (2200 × 1125)
        // is 60 Hz. The strict comparison below keeps the first of equally near modes.
        double rate = double(m.dot_clock) / (double(m.htotal) * m.vtotal);
        if (std::abs(rate - 60) < best) best = std::abs(rate - 60), chosen = m.id;
    }
    return chosen;
}

// Shows the requested mode on DUMMY0 at (0, 0) as the only output, makes it primary and gives it the
// EDID; false with the reason when the server does not offer such a mode.
bool arrange(const std::string& display, const XorgDummyServer::Options& options, std::string& why) {
    ConnectionOwned holder(xcb_connect(display.c_str(), nullptr));
    xcb_connection_t* c = holder.get();
    // xcb_connect() returns a connection object even when it fails, so the error has to be asked
    // for.
    if (xcb_connection_has_error(c)) {
        why = "cannot connect to the dummy server " + display;
        return false;
    }
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto resources = own(xcb_randr_get_screen_resources_reply(c, xcb_randr_get_screen_resources(c, root), nullptr));
    if (!resources) {
        why = "the dummy server answers no RandR resources";
        return false;
    }
    auto* outputs = xcb_randr_get_screen_resources_outputs(resources.get());
    auto* crtcs = xcb_randr_get_screen_resources_crtcs(resources.get());
    if (xcb_randr_get_screen_resources_outputs_length(resources.get()) < 1 ||
        xcb_randr_get_screen_resources_crtcs_length(resources.get()) < 1) {
        why = "the dummy server has no outputs";
        return false;
    }
    // Every CRTC but the first off; the screen then takes the monitor's size.
    for (int i = 1; i < xcb_randr_get_screen_resources_crtcs_length(resources.get()); ++i)
        own(xcb_randr_set_crtc_config_reply(
            c,
            xcb_randr_set_crtc_config(c, crtcs[i], XCB_CURRENT_TIME, resources->config_timestamp, 0, 0, XCB_NONE,
                                      XCB_RANDR_ROTATION_ROTATE_0, 0, nullptr),
            nullptr));
    xcb_randr_mode_t chosen = modeOfSize(resources.get(), options.width, options.height);
    if (chosen == XCB_NONE) {
        why = "the dummy driver offers no " + std::to_string(options.width) + "x" + std::to_string(options.height) +
              " mode";
        return false;
    }
    auto set = own(xcb_randr_set_crtc_config_reply(
        c,
        xcb_randr_set_crtc_config(c, crtcs[0], XCB_CURRENT_TIME, resources->config_timestamp, 0, 0, chosen,
                                  XCB_RANDR_ROTATION_ROTATE_0, 1, &outputs[0]),
        nullptr));
    if (!set || set->status != XCB_RANDR_SET_CONFIG_SUCCESS) {
        why = "the dummy server refused the monitor's mode";
        return false;
    }
    // Comes after the CRTC changes because RandR refuses a screen size that would cut off an
    // active CRTC. The size in millimetres assumes 96 dots per inch: 1920 pixels give 1920 × 25.4
    // / 96 = 508 mm.
    xcb_randr_set_screen_size(c, root, std::uint16_t(options.width), std::uint16_t(options.height),
                              std::uint32_t(std::lround(options.width * 25.4 / 96)),
                              std::uint32_t(std::lround(options.height * 25.4 / 96)));
    xcb_randr_set_output_primary(c, root, outputs[0]);
    auto block = edid(options);
    xcb_randr_change_output_property(c, outputs[0], intern(c, "EDID"), XCB_ATOM_INTEGER, 8, XCB_PROP_MODE_REPLACE,
                                     std::uint32_t(block.size()), block.data());
    // The requests above without a reply may still be buffered; closing the connection before they
    // are handled could lose them. After the round trip the check below also sees a server that
    // died on the way.
    roundTrip(c);
    if (xcb_connection_has_error(c)) {
        why = "the dummy server closed the connection while it was set up";
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<XorgDummyServer> XorgDummyServer::start(std::string& why) { return start(Options{}, why); }

std::unique_ptr<XorgDummyServer> XorgDummyServer::start(const Options& options, std::string& why) {
    // The three checks come before anything is created, and each gives its own reason in why.
    if (access(server, X_OK) != 0) {
        why = "Xorg is not installed (Debian package xserver-xorg-core)";
        return nullptr;
    }
    if (access(driver, R_OK) != 0) {
        why = "the dummy video driver is not installed (Debian package xserver-xorg-video-dummy)";
        return nullptr;
    }
    if (geteuid() != 0) {
        why = "Xorg with the dummy driver needs root to open its console here";
        return nullptr;
    }
    // From here on an early return destroys result, and its destructor ends the server if one is
    // running.
    std::unique_ptr<XorgDummyServer> result(new XorgDummyServer);
    const auto& folder = result->folder_.path();
    // Stays empty; startOn() passes it as -configdir.
    std::filesystem::create_directory(folder / "xorg.conf.d");
    {
        // The enclosing block closes the file, so that the whole text is written out before Xorg
        // reads it.
        std::ofstream out(folder / "xorg.conf");
        out << configuration;
        if (!out) {
            why = "cannot write the dummy server's configuration";
            return nullptr;
        }
    }
    // A display number chosen as for Xvfb: high, random per process, and never one whose lock or socket
    // is still there.
    std::mt19937 random(std::random_device{}() ^ std::uint32_t(getpid()));
    // A number that is already in use costs an attempt too, so the loop ends after 20 rounds even
    // if none is free.
    for (int attempt = 0; attempt < 20 && !result->pid_; ++attempt) {
        // Gives display numbers from 300 to 5299.
        int number = 300 + int(random() % 5000);
        std::string n = std::to_string(number);
        if (access(("/tmp/.X" + n + "-lock").c_str(), F_OK) == 0 ||
            access(("/tmp/.X11-unix/X" + n).c_str(), F_OK) == 0)
            continue;
        // Another server may still take the number after the check above. Xorg then exits,
        // startOn() returns 0 and the next round tries a new number.
        if (pid_t pid = startOn(number, folder)) {
            result->pid_ = pid;
            result->display_ = ":" + n;
        }
    }
    if (!result->pid_) {
        why = "Xorg with the dummy driver did not start";
        // Xorg marks errors in its log with (EE); those lines are added to the reason, since its
        // standard error goes to /dev/null.
        std::ifstream log(folder / "Xorg.log");
        std::string line, errors;
        while (std::getline(log, line))
            if (line.find("(EE)") != std::string::npos) errors += "\n" + line;
        why += errors;
        return nullptr;
    }
    // The server is up at this point, but without the requested monitor it is of no use, so it is
    // stopped again through result.
    if (!arrange(result->display_, options, why)) return nullptr;
    return result;
}

// Lights one more output to the right of the present screen while the server runs. Needs a free
// output whose first CRTC is idle, and changes nothing on the server before it has found one.
bool XorgDummyServer::plugInMonitor(const Options& monitor, std::string& why) {
    ConnectionOwned holder(xcb_connect(display_.c_str(), nullptr));
    xcb_connection_t* c = holder.get();
    if (xcb_connection_has_error(c)) {
        why = "cannot connect to the dummy server " + display_;
        return false;
    }
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto resources = own(xcb_randr_get_screen_resources_reply(c, xcb_randr_get_screen_resources(c, root), nullptr));
    // The root window is as large as the whole screen, so its width is where the new monitor
    // starts.
    auto geometry = own(xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr));
    if (!resources || !geometry) {
        why = "the dummy server answers no RandR resources";
        return false;
    }
    xcb_randr_mode_t mode = modeOfSize(resources.get(), monitor.width, monitor.height);
    if (mode == XCB_NONE) {
        why = "the dummy driver offers no " + std::to_string(monitor.width) + "x" + std::to_string(monitor.height) + " mode";
        return false;
    }
    // The first output that nothing drives, on a CRTC of its own.
    auto* outputs = xcb_randr_get_screen_resources_outputs(resources.get());
    for (int i = 0; i < xcb_randr_get_screen_resources_outputs_length(resources.get()); ++i) {
        auto info = own(xcb_randr_get_output_info_reply(
            c, xcb_randr_get_output_info(c, outputs[i], resources->config_timestamp), nullptr));
        // An output with a CRTC is already showing something, and one without possible CRTCs
        // cannot be lit.
        if (!info || info->crtc != XCB_NONE || xcb_randr_get_output_info_crtcs_length(info.get()) < 1) continue;
        xcb_randr_crtc_t crtc = xcb_randr_get_output_info_crtcs(info.get())[0];
        auto crtcInfo = own(xcb_randr_get_crtc_info_reply(
            c, xcb_randr_get_crtc_info(c, crtc, resources->config_timestamp), nullptr));
        // Only the first possible CRTC is looked at. If it is busy, taking it would change the
        // monitor it drives, so the search moves on to the next output.
        if (!crtcInfo || crtcInfo->mode != XCB_NONE) continue;
        // Right of everything shown, the screen grown to hold it.
        const int x = geometry->width;
        // Next to a 1920 × 1080 screen, a 1280 × 1024 monitor sits at x = 1920 and the screen
        // becomes 3200 × 1080.
        const int width = x + monitor.width, height = std::max<int>(geometry->height, monitor.height);
        // RandR accepts a mode on an output only if it is in that output's own list, and
        // modeOfSize() searched the list of the whole server.
        xcb_randr_add_output_mode(c, outputs[i], mode);
        // Here the screen changes before the CRTC, the reverse of arrange(): RandR refuses a CRTC
        // that reaches outside the screen, so the room must be there first.
        xcb_randr_set_screen_size(c, root, std::uint16_t(width), std::uint16_t(height),
                                  std::uint32_t(std::lround(width * 25.4 / 96)),
                                  std::uint32_t(std::lround(height * 25.4 / 96)));
        auto set = own(xcb_randr_set_crtc_config_reply(
            c,
            xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, resources->config_timestamp, std::int16_t(x), 0, mode,
                                      XCB_RANDR_ROTATION_ROTATE_0, 1, &outputs[i]),
            nullptr));
        if (!set || set->status != XCB_RANDR_SET_CONFIG_SUCCESS) {
            why = "the dummy server refused the further monitor's mode";
            return false;
        }
        auto block = edid(monitor);
        xcb_randr_change_output_property(c, outputs[i], intern(c, "EDID"), XCB_ATOM_INTEGER, 8, XCB_PROP_MODE_REPLACE,
                                         std::uint32_t(block.size()), block.data());
        roundTrip(c);
        if (xcb_connection_has_error(c)) {
            why = "the dummy server closed the connection while the monitor was plugged in";
            return false;
        }
        return true;
    }
    // Reached when the loop has passed over every output without finding a usable one.
    why = "the dummy server has no free output";
    return false;
}

XorgDummyServer::~XorgDummyServer() {
    if (pid_ > 0) {
        // SIGTERM lets Xorg shut down in order and remove its lock file and socket, which SIGKILL
        // would leave behind. The wait blocks until it has exited, so the process is reaped and
        // the display number is free again afterwards.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

}  // namespace quendrift::testing
