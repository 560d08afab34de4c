#pragma once

#include "platform/DisplaySystem.hpp"
#include "platform/Geometry.hpp"
#include "platform/linux/x11/XcbConnection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quendrift::platform::x11 {

// What the X server shows right now: its displays (RandR outputs) and its top-level windows, read
// afresh on every call. Coordinates are in the agent's global display space, where the main display's
// top-left corner is (0, 0); X root coordinates are that plus `rootOrigin`.
//
// Displays: every connected output that a CRTC drives, and the agent's own virtual displays (outputs
// that carry its identity property: name and numbers come from there). Outputs on one CRTC, or on
// CRTCs that show the same area, form a mirror set whose master is the one the agent made the others
// mirror, else the primary, else the first. Its id is the output's XID; the main display is the
// primary output (unless it mirrors another), else the output at the root's (0, 0), else the first.
// Without RandR 1.2 the whole screen is one display whose id is the root window's.
//
// Windows: the window manager's client list (_NET_CLIENT_LIST_STACKING, else _NET_CLIENT_LIST), top
// first; without a window manager, the root's mapped children that are not override-redirect.
struct X11Desktop {
    struct Output {
        DisplaySystem::Display display;
        Rect root;  // where it is in root coordinates, pixels
        std::vector<DisplaySystem::DisplayMode> modes;
        bool edid = false;  // vendor, model and serial come from the monitor's EDID
        bool virtualDisplay = false;  // one of the agent's virtual displays
    };
    struct Window {
        std::uint32_t id = 0;
        Rect root;  // the window's own area (no frame) in root coordinates
        bool viewable = false;
        std::optional<std::string> title;
        std::optional<std::int32_t> processID;
        std::string applicationName;  // the class of WM_CLASS, else the process's name; may be empty
        std::string applicationIdentifier;  // the instance of WM_CLASS; may be empty
        int layer = 0;  // 0 for normal and dialog windows; 1 for docks, menus and other kinds
    };

    std::vector<Output> outputs;
    Point rootOrigin;  // the main display's top-left corner in root coordinates

    // nullopt when the server cannot be asked (the connection broke).
    static std::optional<X11Desktop> readDisplays(const XcbConnection& connection);
    // The windows as listed now; nullopt when the list cannot be read.
    static std::optional<std::vector<Window>> readWindows(const XcbConnection& connection);
    // One window as it is now; nullopt when it no longer exists.
    static std::optional<Window> readWindow(const XcbConnection& connection, std::uint32_t id);

    const Output* output(std::uint32_t id) const;

    // The display UUID text for an output: stable for one monitor on one connector, from the EDID's
    // vendor, product and serial numbers (when the output publishes an EDID) and the connector's name.
    static std::string uuidFor(const std::string& outputName, std::uint32_t vendor, std::uint32_t model,
                               std::uint32_t serial);
    // Vendor, product and serial numbers of a 128-byte EDID base block; nullopt when it is not one.
    struct EdidNumbers {
        std::uint32_t vendor = 0, model = 0, serial = 0;
    };
    static std::optional<EdidNumbers> edidNumbers(const std::uint8_t* data, std::size_t size);
};

}  // namespace quendrift::platform::x11
