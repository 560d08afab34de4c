#pragma once

#include "platform/Owned.hpp"

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace quendrift::platform::x11 {

// Replies and errors of libxcb are malloc'ed; they live in these holders.
template <class T>
using Reply = Malloced<T>;
using ConnectionOwned = Owned<xcb_connection_t, xcb_disconnect>;

// A resource the server keeps for a connection (a pixmap): freed with `Free` when the holder goes.
template <auto Free>
class ServerResource {
public:
    ServerResource(xcb_connection_t* c, std::uint32_t id) : c_(c), id_(id) {}
    ~ServerResource() { Free(c_, id_); }
    ServerResource(const ServerResource&) = delete;
    ServerResource& operator=(const ServerResource&) = delete;
    std::uint32_t get() const { return id_; }

private:
    xcb_connection_t* c_;
    std::uint32_t id_;
};

// Waits for the reply of a request made with its checked cookie; an empty holder when the server
// answered with an error (or the connection broke).
template <class T, class Cookie, class F>
Reply<T> reply(xcb_connection_t* c, Cookie cookie, F replyFunction) {
    Reply<xcb_generic_error_t> error;
    return Reply<T>(replyFunction(c, cookie, outParam(error)));
}

class ConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One connection to an X server, with the extensions the capture layers use and the atoms they read.
// libxcb is thread-safe: any thread may make requests and wait for replies on it; events are read
// only by the one layer that asked for them on its own connection.
class XcbConnection {
public:
    // Opens the display `name` (empty: $DISPLAY). Throws ConnectionError when there is none.
    static std::shared_ptr<XcbConnection> open(const std::string& name = {});
    ~XcbConnection() = default;
    XcbConnection(const XcbConnection&) = delete;
    XcbConnection& operator=(const XcbConnection&) = delete;

    xcb_connection_t* get() const { return c_; }
    const std::string& displayName() const { return name_; }
    xcb_window_t root() const { return screen_->root; }
    const xcb_screen_t& screen() const { return *screen_; }
    // The root window's size now (the screen grows and shrinks with RandR, the setup's size stays);
    // the setup's size when the server cannot be asked.
    std::pair<int, int> rootSize() const;
    // False once the server closed the connection or a protocol error broke it.
    bool usable() const { return xcb_connection_has_error(c_) == 0; }

    // The bits per pixel the server uses for images of this depth; 0 when it has no such format.
    int bitsPerPixel(int depth) const;
    bool littleEndianImages() const;

    struct Extensions {
        bool shm = false;
        bool randr = false;
        bool composite = false;
        bool xfixes = false;
        std::uint8_t randrFirstEvent = 0;
    };
    const Extensions& extensions() const { return extensions_; }

    struct Atoms {
        xcb_atom_t clientList = 0, clientListStacking = 0, wmPid = 0, netWmName = 0, utf8String = 0,
                   wmWindowType = 0, typeNormal = 0, typeDialog = 0, typeUtility = 0, edid = 0, wmClass = 0,
                   wmName = 0;
    };
    const Atoms& atoms() const { return atoms_; }

    // A property of a window as bytes (format 8) or 32-bit items (format 32); nullopt when absent.
    std::optional<std::string> textProperty(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) const;
    std::optional<std::uint32_t> cardinalProperty(xcb_window_t window, xcb_atom_t property) const;

private:
    XcbConnection(ConnectionOwned c, int screenNumber, std::string name);

    ConnectionOwned connection_;
    xcb_connection_t* c_;  // connection_'s, for short
    std::string name_;
    const xcb_screen_t* screen_ = nullptr;
    Extensions extensions_;
    Atoms atoms_;
};

}  // namespace quendrift::platform::x11
