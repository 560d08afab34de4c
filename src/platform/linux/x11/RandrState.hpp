#pragma once

#include "platform/DisplaySystem.hpp"
#include "platform/linux/x11/XcbConnection.hpp"

#include <xcb/randr.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quendrift::platform::x11 {

// The identity of one of the agent's virtual displays, kept in an output property of its own
// (`propertyName`) so that the display list, a later run and other readers recognise it. The owner is
// the process that made it (its id and start time on this host), so that a run can tell a display of
// a live agent from one that a killed run left behind.
struct VirtualOutputIdentity {
    static constexpr const char* propertyName = "_QUENDRIFT_VIRTUAL_DISPLAY";

    std::string name;
    std::uint32_t vendor = 0, product = 0, serial = 0;
    std::uint32_t widthMillimeters = 0, heightMillimeters = 0;
    std::int32_t ownerProcess = 0;
    std::uint64_t ownerStart = 0;  // clock ticks since boot, as /proc/<pid>/stat says
    std::string ownerHost;

    // One `key=value` line per field.
    std::string encode() const;
    // nullopt for anything that is not exactly such a text (a property another program wrote).
    static std::optional<VirtualOutputIdentity> parse(std::string_view text);

    // The identity of a display that this process makes now.
    static VirtualOutputIdentity ofThisProcess(const DisplaySystem::VirtualDisplayDescriptor& descriptor);
    // Whether the process that made it still runs. A display made on another host counts as alive: this
    // host cannot tell.
    bool ownerAlive() const;
    bool ownedByThisProcess() const;
};

// The RandR configuration of the screen as read at one moment: outputs, CRTCs and modes, with the
// agent's own output properties. Read it, plan a new arrangement of CRTCs, apply the plan as one change.
struct RandrState {
    struct Output {
        xcb_randr_output_t id = XCB_NONE;
        std::string name;
        bool connected = false;
        bool edid = false;
        xcb_randr_crtc_t crtc = XCB_NONE;
        std::vector<xcb_randr_crtc_t> crtcs;  // the CRTCs that can drive it
        std::vector<xcb_randr_output_t> clones;
        std::vector<xcb_randr_mode_t> modes;
        std::optional<VirtualOutputIdentity> identity;
        // The master the agent made it mirror and the mode it showed before, by the agent's own property.
        xcb_randr_output_t mirrorOf = XCB_NONE;
        xcb_randr_mode_t modeBeforeMirror = XCB_NONE;
    };
    struct Crtc {
        xcb_randr_crtc_t id = XCB_NONE;
        std::int32_t x = 0, y = 0;
        std::uint32_t width = 0, height = 0;
        xcb_randr_mode_t mode = XCB_NONE;
        std::uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
        std::vector<xcb_randr_output_t> outputs;
        std::vector<xcb_randr_output_t> possible;
    };

    xcb_timestamp_t configTimestamp = 0;
    std::vector<Output> outputs;
    std::vector<Crtc> crtcs;
    std::map<xcb_randr_mode_t, xcb_randr_mode_info_t> modes;
    std::map<xcb_randr_mode_t, std::string> modeNames;
    xcb_randr_output_t primary = XCB_NONE;
    std::uint32_t maxWidth = 0, maxHeight = 0, minWidth = 0, minHeight = 0;

    // nullopt when the server has no RandR 1.2 or cannot be asked.
    static std::optional<RandrState> read(const XcbConnection& x);

    const Output* output(xcb_randr_output_t id) const;
    const Crtc* crtc(xcb_randr_crtc_t id) const;

    // What one CRTC should show: nothing (mode XCB_NONE) or a mode at a place in root coordinates.
    struct CrtcSetting {
        std::int32_t x = 0, y = 0;
        xcb_randr_mode_t mode = XCB_NONE;
        std::uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
        std::vector<xcb_randr_output_t> outputs;
        bool operator==(const CrtcSetting&) const = default;
    };
    // A whole arrangement: a setting for every CRTC that should change (the others stay as they are) and
    // the primary output.
    struct Plan {
        std::map<xcb_randr_crtc_t, CrtcSetting> crtcs;
        xcb_randr_output_t primary = XCB_NONE;
    };
    CrtcSetting current(const Crtc& c) const;
    // The size a mode takes on screen with this rotation.
    std::pair<std::uint32_t, std::uint32_t> extent(xcb_randr_mode_t mode, std::uint16_t rotation) const;

    // Applies the plan as one change under a server grab: every CRTC that changes is switched off, the
    // screen takes the size of the new arrangement (which must start at the root's origin and fit the
    // screen's limits), the CRTCs take their new settings, the primary output is set. When any step is
    // refused the previous arrangement is put back and false is answered. The caller holds the grab.
    bool apply(const XcbConnection& x, const Plan& plan) const;
};

// Holds the X server for this connection alone while it lives, so that other clients see a change of
// several requests as one.
class ServerGrab {
public:
    explicit ServerGrab(const XcbConnection& x);
    ~ServerGrab();
    ServerGrab(const ServerGrab&) = delete;
    ServerGrab& operator=(const ServerGrab&) = delete;

private:
    const XcbConnection& x_;
};

// A RandR mode of this size and refresh rate with standard (VESA CVT) timings, named `name`.
xcb_randr_mode_info_t standardTimings(std::uint32_t width, std::uint32_t height, double refreshRate);

// An atom by name, made when the server does not know it yet; XCB_ATOM_NONE when the server cannot be asked.
xcb_atom_t internAtom(const XcbConnection& x, std::string_view name);

// Waits until the server has handled every request so far; false when the connection broke.
bool roundTrip(const XcbConnection& x);

}  // namespace quendrift::platform::x11
