#pragma once

#include "support/TempDir.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace quendrift::testing {

// A private Xorg server with the `dummy` video driver for one test: sixteen RandR 1.2 outputs DUMMY0 …
// DUMMY15, each with a CRTC of its own. DUMMY0 shows the requested size at (0, 0) as the primary
// output and carries an EDID, so that it reads as the physical monitor; the other fifteen are
// disconnected and free for virtual displays. The screen may grow to 8192 × 8192 pixels.
//
// The server runs with a configuration file and log of its own in a temporary folder, no TCP listener,
// no input devices, never switches virtual terminals, on a free display number picked as XvfbServer
// picks one. Stopped (and its folder removed) with the object.
class XorgDummyServer {
public:
    struct Options {
        int width = 1920, height = 1080;  // the physical monitor's mode
        // The EDID numbers of the physical monitor on DUMMY0.
        std::uint16_t vendor = 0x4C2D;  // "SAM"
        std::uint16_t product = 0x0F71;
        std::uint32_t serial = 0x30313233;
    };

    // nullptr, with the reason in `why`, when Xorg or the dummy driver is missing, the process may not
    // start an X server (Xorg needs root for its console here) or the server does not come up.
    static std::unique_ptr<XorgDummyServer> start(std::string& why);
    static std::unique_ptr<XorgDummyServer> start(const Options& options, std::string& why);
    ~XorgDummyServer();
    XorgDummyServer(const XorgDummyServer&) = delete;
    XorgDummyServer& operator=(const XorgDummyServer&) = delete;

    // Connects a further monitor with these EDID numbers and mode on the first free output, right of
    // everything shown; false with the reason when the server refuses.
    bool plugInMonitor(const Options& monitor, std::string& why);

    const std::string& display() const { return display_; }  // ":N"
    int pid() const { return pid_; }
    // The server's log, for a failing test to show.
    std::filesystem::path logFile() const { return folder_ / "Xorg.log"; }

    // The largest screen the driver's memory holds, in pixels (square).
    static constexpr int maxScreenSize = 8192;

private:
    XorgDummyServer() = default;
    TempDir folder_;
    int pid_ = 0;
    std::string display_;
};

}  // namespace quendrift::testing
