#pragma once

#include "platform/Geometry.hpp"
#include "platform/linux/x11/XcbConnection.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quendrift::platform::x11 {

// The X server's windows as a person sees them: every top-level window in stacking order, with the
// client window a window manager may have put into a frame, its geometry, owner, kind and opacity.
// Everything is read afresh on each call; coordinates are X root coordinates (pixels). Any thread.
class X11WindowList {
public:
    // How a window stands among the others, from its EWMH type and state. Ordinary windows are the
    // ones applications open (normal, dialog, utility, or of no type); everything else floats above
    // or below them.
    enum class Kind {
        ordinary,
        desktop,       // _NET_WM_WINDOW_TYPE_DESKTOP: the background below everything
        above,         // an ordinary window with _NET_WM_STATE_ABOVE
        dock,          // panels and docks
        notification,  // notifications and on-screen displays
        menu,          // menus, tooltips, combo lists, drag images
        unmanaged,     // override-redirect windows that no manager stacks
    };

    struct Entry {
        std::uint32_t id = 0;        // the client window: the one carrying the application's properties
        std::uint32_t topLevel = 0;  // the root's child holding it (a manager's frame, or the window itself)
        Rect bounds;                 // the client window's area in root coordinates
        Rect frame;                  // the top-level's area in root coordinates, border included
        bool viewable = false;       // mapped, and every ancestor mapped
        bool overrideRedirect = false;
        bool hidden = false;  // _NET_WM_STATE_HIDDEN (minimised)
        Kind kind = Kind::ordinary;
        double opacity = 1;  // _NET_WM_WINDOW_OPACITY as 0…1; 1 when unset
        std::optional<std::int32_t> processID;
        std::optional<std::string> title;

        // 0 for ordinary windows; the higher, the further above them (the desktop's is 0 too, but it
        // is never an ordinary window). Never negative.
        int layer() const;
    };

    // Reads through `connection`, which must outlive the list.
    explicit X11WindowList(const XcbConnection& connection);

    // Every top-level window that can show something (input-only windows are left out), front to
    // back, mapped or not; nullopt when the server cannot be asked.
    std::optional<std::vector<Entry>> read() const;

    // The process that owns a window: its _NET_WM_PID, else the process the X-Resource extension names
    // for the client that made the window (only for clients on this computer); nullopt when neither says.
    std::optional<std::int32_t> owner(std::uint32_t window) const;
    // A window's title: _NET_WM_NAME in UTF-8, else WM_NAME (Latin-1, UTF-8 or COMPOUND_TEXT), as UTF-8.
    std::optional<std::string> title(std::uint32_t window) const;

    // Whether a window manager announces itself (_NET_SUPPORTING_WM_CHECK names a live window).
    bool managerRuns() const;

    const XcbConnection& connection() const { return x_; }

    struct Atoms {
        xcb_atom_t wmState = 0, netWmState = 0, stateAbove = 0, stateHidden = 0, stateBelow = 0, typeDesktop = 0,
                   typeDock = 0, typeNotification = 0, typeMenu = 0, typeDropdownMenu = 0, typePopupMenu = 0,
                   typeTooltip = 0, typeCombo = 0, typeDnd = 0, typeSplash = 0, typeToolbar = 0, opacity = 0,
                   compoundText = 0, activeWindow = 0, supportingWmCheck = 0;
    };
    const Atoms& atoms() const { return atoms_; }

private:
    Kind kindOf(std::uint32_t client, bool overrideRedirect, bool& hidden) const;
    std::optional<std::uint32_t> clientOf(std::uint32_t topLevel, int depth) const;

    const XcbConnection& x_;
    Atoms atoms_;
    bool xres_ = false;
};

// Decodes COMPOUND_TEXT (the ISO 2022 form of old X clients' titles) into UTF-8: ASCII and Latin-1,
// the other ISO 8859 right halves, the Korean, Chinese and Japanese double-byte sets, and UTF-8
// segments. Characters of sets it does not know become U+FFFD.
std::string compoundTextToUtf8(const std::string& text);

}  // namespace quendrift::platform::x11
