#pragma once

#include "platform/linux/x11/XcbConnection.hpp"

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quendrift::testing {

// A private X server (Xvfb) for one test: a screen of the given size, depth 24, black root, no TCP
// listener, on a free display number picked at random among high ones. Stopped with the object.
class XvfbServer {
public:
    // nullptr, with the reason in `why`, when Xvfb is missing or does not start. `arguments` go to the
    // server after ours (say, "-extension DAMAGE" to run it without an extension).
    static std::unique_ptr<XvfbServer> start(int width, int height, std::string& why,
                                             const std::vector<std::string>& arguments = {});
    ~XvfbServer();

    const std::string& display() const { return display_; }  // ":N"
    int pid() const { return pid_; }

private:
    XvfbServer(int pid, std::string display) : pid_(pid), display_(std::move(display)) {}
    int pid_;
    std::string display_;
};

// A top-level window that a test makes on an X server with plain xcb, painted by the server itself
// with a pattern (its background tile, so it needs no event loop): the left half white, the right half
// mid-grey (RGB 128). It publishes a title, a class and the owner's process id as clients do. Its
// border (none unless asked; a terminal's is a pixel) is drawn in the server's default colour; x and y
// are the border's outer corner, as a client asks for them.
class TestWindow {
public:
    TestWindow(const std::string& display, int x, int y, int width, int height, const std::string& title,
               std::int32_t ownerProcessID, int borderWidth = 0);
    ~TestWindow();

    std::uint32_t id() const { return window_; }
    void moveTo(int x, int y);
    void resize(int width, int height);
    void destroy();
    // Replaces a property of the window: `count` items of `format` bits (8 or 32) of type `type`
    // (an atom name; "ATOM" items are given as atom names, one per item, in `atoms`).
    void setProperty(const std::string& name, const std::string& type, int format, const void* data,
                     std::uint32_t count);
    void setAtoms(const std::string& name, const std::vector<std::string>& atoms);
    void deleteProperty(const std::string& name);
    // Unmaps the window, makes it override-redirect (no manager stacks it) and maps it again.
    void makeOverrideRedirect();
    void raise();
    // Waits until the server has handled every request so far.
    void sync();

private:
    platform::x11::ConnectionOwned connection_;  // let go of after the window and its tile
    xcb_connection_t* c_ = nullptr;               // connection_'s
    xcb_window_t window_ = 0;
    xcb_pixmap_t tile_ = 0;
};

// The average luma of a rectangle of a decoded or captured 8-bit plane.
double meanLuma(const std::uint8_t* plane, int stride, int x, int y, int width, int height);

}  // namespace quendrift::testing
