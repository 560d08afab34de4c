/*
 * Turns answers of the X server into plain values: displays built from RandR outputs and CRTCs,
 * and top-level windows built from window properties. readDisplays works in two passes: the first
 * fills one entry per shown output and settles its mirror set, the second picks a single main
 * display and shifts the bounds so that its corner is (0, 0). readWindows and readWindow meet in
 * readListedWindow. Nothing is stored between calls, so a result is a snapshot, and readDisplays
 * and readWindows use usable() to tell a broken connection from a missing feature or a vanished
 * window.
 */
#include "platform/linux/x11/X11Desktop.hpp"

#include "platform/crypto/Crypto.hpp"
#include "platform/linux/x11/RandrState.hpp"
#include "platform/linux/x11/X11WindowList.hpp"

#include <xcb/randr.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

namespace quendrift::platform::x11 {

namespace {

using Mode = DisplaySystem::DisplayMode;

// Frames per second are the pixel clock divided by the pixels of one frame, blanking included:
// 148500000 / (2200 * 1125) = 60. Double scan sends each line twice, so it doubles the lines;
// interlacing sends half of them per field, so the result is then the field rate. A mode without
// totals gives 0 instead of a division by zero.
double refreshRate(const xcb_randr_mode_info_t& m) {
    double vtotal = m.vtotal;
    if (m.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) vtotal *= 2;
    if (m.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) vtotal /= 2;
    if (m.htotal == 0 || vtotal == 0) return 0;
    return double(m.dot_clock) / (double(m.htotal) * vtotal);
}

// The value is a bit mask that can also carry reflection bits, so single bits are tested rather
// than the whole value compared. Reflection is dropped, and a mask with no rotation bit counts as
// 0.
double degrees(std::uint16_t rotation) {
    if (rotation & XCB_RANDR_ROTATION_ROTATE_90) return 90;
    if (rotation & XCB_RANDR_ROTATION_ROTATE_180) return 180;
    if (rotation & XCB_RANDR_ROTATION_ROTATE_270) return 270;
    return 0;
}

// The prefix must stand at the very start of the name: "eDP-1" is built in, but "DP-1" is not.
bool looksBuiltin(const std::string& name) {
    for (const char* prefix : {"eDP", "LVDS", "DSI"})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

std::optional<X11Desktop::EdidNumbers> readEdid(const XcbConnection& x, xcb_randr_output_t output) {
    if (x.atoms().edid == XCB_ATOM_NONE) return std::nullopt;
    // The length is counted in units of four bytes, so 32 asks for the 128 bytes of the EDID base
    // block, which is what edidNumbers needs. Extension blocks are not fetched.
    auto r = reply<xcb_randr_get_output_property_reply_t>(
        x.get(), xcb_randr_get_output_property(x.get(), output, x.atoms().edid, XCB_ATOM_ANY, 0, 32, 0, 0),
        xcb_randr_get_output_property_reply);
    if (!r || r->format != 8) return std::nullopt;
    return X11Desktop::edidNumbers(xcb_randr_get_output_property_data(r.get()),
                                   std::size_t(xcb_randr_get_output_property_data_length(r.get())));
}

// The whole screen as one display, for servers without RandR 1.2 (or without any active output).
X11Desktop::Output wholeScreen(const XcbConnection& x) {
    // The id is the root window's, so output() finds this entry like any other. With no monitor
    // numbers to hash, the UUID comes from fixed input and is the same on each server that ends up
    // here. The one mode has the made-up id 1 and a refresh rate of 0, since neither is known.
    X11Desktop::Output o;
    auto& d = o.display;
    d.id = x.root();
    d.name = "X11 screen";
    d.uuid = X11Desktop::uuidFor("screen", 0, 0, 0);
    d.active = true;
    d.main = true;
    auto [width, height] = x.rootSize();
    o.root = Rect{{0, 0}, {double(width), double(height)}};
    d.bounds = o.root;
    d.pixelWidth = width;
    d.pixelHeight = height;
    d.currentMode = Mode{1, width, height, width, height, 0};
    o.modes = {*d.currentMode};
    return o;
}

// The kernel cuts this name to 15 characters. If the process has ended, the file does not open and
// the name stays empty.
std::string processName(std::int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

std::optional<X11Desktop::EdidNumbers> X11Desktop::edidNumbers(const std::uint8_t* data, std::size_t size) {
    static constexpr std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    // The size is checked before the header is compared, so the fixed offsets below stay inside
    // the block.
    if (!data || size < 128 || std::memcmp(data, header, 8) != 0) return std::nullopt;
    EdidNumbers n;
    n.vendor = std::uint32_t(data[8]) << 8 | data[9];  // big-endian manufacturer id
    // Unlike the vendor, the model and serial numbers are little-endian: bytes 0x34, 0x12 give the
    // model 0x1234. The bytes are widened before the shift so that the top byte of the serial
    // cannot overflow an int.
    n.model = std::uint32_t(data[10]) | std::uint32_t(data[11]) << 8;
    n.serial = std::uint32_t(data[12]) | std::uint32_t(data[13]) << 8 | std::uint32_t(data[14]) << 16 |
               std::uint32_t(data[15]) << 24;
    return n;
}

std::string X11Desktop::uuidFor(const std::string& outputName, std::uint32_t vendor, std::uint32_t model,
                                std::uint32_t serial) {
    // The line breaks keep the fields apart: without them vendor 1 with model 23 would hash like
    // vendor 12 with model 3. Changing this text in any way changes the UUID of each display, so
    // UUIDs stored elsewhere would no longer match.
    std::string seed = "x11-output\n" + outputName + "\n" + std::to_string(vendor) + "\n" + std::to_string(model) +
                       "\n" + std::to_string(serial);
    auto digest = crypto::sha256(asBytes(seed));
    // Only the first 16 of the hash's 32 bytes are used. This replaces the high half of byte 6
    // with version 5 (0xA7 becomes 0x57), and the next line sets the top two bits of byte 8 to the
    // variant (0xFF becomes 0xBF).
    digest[6] = std::uint8_t((digest[6] & 0x0F) | 0x50);  // name-based form
    digest[8] = std::uint8_t((digest[8] & 0x3F) | 0x80);
    // 32 hex digits, four hyphens and the closing NUL.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  digest[0], digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7], digest[8],
                  digest[9], digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
    return text;
}

// The pointer leads into `outputs`, so it holds only while this X11Desktop lives and the vector is
// unchanged.
const X11Desktop::Output* X11Desktop::output(std::uint32_t id) const {
    for (const auto& o : outputs)
        if (o.display.id == id) return &o;
    return nullptr;
}

std::optional<X11Desktop> X11Desktop::readDisplays(const XcbConnection& x) {
    if (!x.usable()) return std::nullopt;
    X11Desktop desktop;
    std::optional<RandrState> state;
    if (x.extensions().randr) {
        state = RandrState::read(x);
        // A failed read on a live connection falls through to the whole-screen display below; only
        // a broken connection ends in nullopt.
        if (!state && !x.usable()) return std::nullopt;
    }
    if (state) {
        // Every shown output: connected (or one of the agent's virtual displays, which a driver may list
        // as disconnected) and driven by a CRTC that shows a mode.
        struct Shown {
            const RandrState::Output* output;
            const RandrState::Crtc* crtc;
        };
        std::vector<Shown> shown;
        for (const auto& output : state->outputs) {
            // These pointers lead into `state`, which therefore has to outlive `shown`.
            if ((!output.connected && !output.identity) || output.crtc == XCB_NONE) continue;
            const auto* crtc = state->crtc(output.crtc);
            if (!crtc || crtc->mode == XCB_NONE || crtc->width == 0 || crtc->height == 0) continue;
            shown.push_back({&output, crtc});
        }
        // Mirror sets: outputs on one CRTC, or on CRTCs that show the same area. The master is the one
        // the agent made the others mirror, else the primary output, else the first listed.
        auto sameArea = [](const RandrState::Crtc* a, const RandrState::Crtc* b) {
            return a->x == b->x && a->y == b->y && a->width == b->width && a->height == b->height;
        };
        for (const auto& one : shown) {
            const auto* o = one.output;
            Output entry;
            auto& d = entry.display;
            d.id = o->id;
            if (o->identity) {
                d.name = o->identity->name;
                d.vendor = o->identity->vendor;
                d.model = o->identity->product;
                d.serial = o->identity->serial;
                // Made again with the same numbers, on whichever output, it shows the same UUID.
                d.uuid = uuidFor(VirtualOutputIdentity::propertyName, d.vendor, d.model, d.serial);
                entry.virtualDisplay = true;
            } else {
                d.name = o->name;
                if (auto edid = readEdid(x, o->id)) {
                    d.vendor = edid->vendor;
                    d.model = edid->model;
                    d.serial = edid->serial;
                    entry.edid = true;
                }
                d.uuid = uuidFor(d.name, d.vendor, d.model, d.serial);
            }
            // This tests the connector's own name, because d.name may be the name from a virtual
            // display's identity.
            d.builtin = looksBuiltin(o->name);
            d.active = true;
            const auto* crtc = one.crtc;
            entry.root = Rect{{double(crtc->x), double(crtc->y)}, {double(crtc->width), double(crtc->height)}};
            d.pixelWidth = crtc->width;
            d.pixelHeight = crtc->height;
            d.rotation = degrees(crtc->rotation);
            // Mode ids that the state has no details for are left out. In the same way,
            // currentMode below stays unset when the CRTC's mode is unknown.
            for (auto mode : o->modes)
                if (auto found = state->modes.find(mode); found != state->modes.end()) {
                    const auto& mi = found->second;
                    entry.modes.push_back(Mode{std::int32_t(mi.id), mi.width, mi.height, mi.width, mi.height, refreshRate(mi)});
                }
            if (auto found = state->modes.find(crtc->mode); found != state->modes.end()) {
                const auto& mi = found->second;
                d.currentMode = Mode{std::int32_t(mi.id), mi.width, mi.height, mi.width, mi.height, refreshRate(mi)};
            }
            d.main = state->primary == o->id;

            // The set includes the output itself, so a size of 1 means that it mirrors nothing.
            // Each member builds the same set in the same order, which is why they all arrive at
            // the same master although each works it out alone.
            std::vector<const RandrState::Output*> set;
            for (const auto& other : shown)
                if (other.crtc == crtc || sameArea(other.crtc, crtc)) set.push_back(other.output);
            if (set.size() > 1) {
                const RandrState::Output* master = nullptr;
                // A member's mirrorOf counts only if it names another member of this set; a
                // leftover value for an output shown elsewhere is ignored. The first match wins.
                for (const auto* member : set)
                    for (const auto* named : set)
                        if (member->mirrorOf == named->id && named != member && !master) master = named;
                for (const auto* member : set)
                    if (!master && member->id == state->primary) master = member;
                if (!master) master = set.front();
                d.inMirrorSet = true;
                // A mirror gives up being main even if it is the primary output. If A is primary
                // but mirrors B, neither is marked here, and the search below chooses the main
                // display.
                if (master != o) {
                    d.mirrorsDisplay = master->id;
                    d.main = false;
                }
            }
            desktop.outputs.push_back(std::move(entry));
        }
    }
    // This also ensures at least one entry, so the iterator `main` below can be dereferenced.
    if (desktop.outputs.empty()) desktop.outputs.push_back(wholeScreen(x));

    // The main display: primary, else the one at the root's origin, else the first.
    auto main = std::find_if(desktop.outputs.begin(), desktop.outputs.end(), [](auto& o) { return o.display.main; });
    if (main == desktop.outputs.end())
        main = std::find_if(desktop.outputs.begin(), desktop.outputs.end(),
                            [](auto& o) { return o.root.origin == Point{0, 0} && !o.display.mirrorsDisplay; });
    if (main == desktop.outputs.end()) main = desktop.outputs.begin();
    // Global coordinates are root coordinates minus this point. With the main display at (1920, 0)
    // in the root, one at (0, 0) gets bounds starting at (-1920, 0).
    desktop.rootOrigin = main->root.origin;
    for (auto& o : desktop.outputs) {
        // Comparing addresses sets the flag on exactly one entry and clears it on the rest,
        // whatever the first pass left there.
        o.display.main = &o == &*main;
        o.display.bounds = Rect{{o.root.minX() - desktop.rootOrigin.x, o.root.minY() - desktop.rootOrigin.y},
                                o.root.size};
    }
    return desktop;
}

namespace {

std::optional<X11Desktop::Window> readListedWindow(const XcbConnection& x, const X11WindowList& list, std::uint32_t id) {
    using Window = X11Desktop::Window;
    xcb_connection_t* c = x.get();
    // The three requests are sent before the first reply is awaited, so they cost about one round
    // trip instead of three.
    auto attributesCookie = xcb_get_window_attributes(c, id);
    auto geometryCookie = xcb_get_geometry(c, id);
    // A window's geometry gives its position relative to its parent, which is often the window
    // manager's frame. Translating the window's own (0, 0) gives its place on the root.
    auto translateCookie = xcb_translate_coordinates(c, id, x.root(), 0, 0);
    auto attributes =
        reply<xcb_get_window_attributes_reply_t>(c, attributesCookie, xcb_get_window_attributes_reply);
    auto geometry = reply<xcb_get_geometry_reply_t>(c, geometryCookie, xcb_get_geometry_reply);
    auto translated = reply<xcb_translate_coordinates_reply_t>(c, translateCookie, xcb_translate_coordinates_reply);
    // A window can close between being listed and being read; it is then reported as gone.
    if (!attributes || !geometry || !translated) return std::nullopt;

    Window w;
    w.id = id;
    w.root = Rect{{double(translated->dst_x), double(translated->dst_y)},
                  {double(geometry->width), double(geometry->height)}};
    w.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    const auto& atoms = x.atoms();
    w.title = list.title(id);
    w.processID = list.owner(id);
    if (auto wmClass = x.textProperty(id, atoms.wmClass, XCB_ATOM_STRING)) {
        // Two NUL-terminated strings: the instance, then the class.
        auto split = wmClass->find('\0');
        // For "editor\0Editor\0" the identifier is "editor" and the name "Editor". Without a NUL
        // the whole text becomes the identifier, and the name is left to the process lookup below.
        w.applicationIdentifier = wmClass->substr(0, split);
        if (split != std::string::npos) {
            std::string rest = wmClass->substr(split + 1);
            w.applicationName = rest.substr(0, rest.find('\0'));
        }
    }
    if (w.applicationName.empty() && w.processID) w.applicationName = processName(*w.processID);

    if (atoms.wmWindowType != XCB_ATOM_NONE) {
        auto type = reply<xcb_get_property_reply_t>(
            c, xcb_get_property(c, 0, id, atoms.wmWindowType, XCB_ATOM_ATOM, 0, 32), xcb_get_property_reply);
        // The value length is in bytes, so 4 means at least one atom.
        if (type && type->format == 32 && xcb_get_property_value_length(type.get()) >= 4) {
            auto* types = static_cast<const xcb_atom_t*>(xcb_get_property_value(type.get()));
            // A window may list several types in order of preference; only the first decides.
            // Without the property the layer stays 0.
            xcb_atom_t first = types[0];
            if (first != atoms.typeNormal && first != atoms.typeDialog && first != atoms.typeUtility) w.layer = 1;
        }
    }
    return w;
}

}  // namespace

// Builds a window list for this one lookup and applies none of readWindows' filters, so an
// unmapped or override-redirect window can be read by its id.
std::optional<X11Desktop::Window> X11Desktop::readWindow(const XcbConnection& x, std::uint32_t id) {
    return readListedWindow(x, X11WindowList(x), id);
}

std::optional<std::vector<X11Desktop::Window>> X11Desktop::readWindows(const XcbConnection& x) {
    if (!x.usable()) return std::nullopt;
    xcb_connection_t* c = x.get();
    std::vector<xcb_window_t> ids;
    bool managed = false;
    // The stacking list comes first because it gives the order on screen. The plain client list is
    // used only when the first cannot be read.
    for (xcb_atom_t list : {x.atoms().clientListStacking, x.atoms().clientList}) {
        if (list == XCB_ATOM_NONE) continue;
        auto r = reply<xcb_get_property_reply_t>(c, xcb_get_property(c, 0, x.root(), list, XCB_ATOM_WINDOW, 0, 65536),
                                                 xcb_get_property_reply);
        // Type NONE means that the root has no such property. A property that exists but is empty
        // passes, so a managed desktop without windows gives an empty result instead of falling
        // back to the root's children.
        if (!r || r->type == XCB_ATOM_NONE || r->format != 32) continue;
        auto* items = static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
        ids.assign(items, items + xcb_get_property_value_length(r.get()) / 4);
        managed = true;
        break;
    }
    if (!managed) {
        auto tree = reply<xcb_query_tree_reply_t>(c, xcb_query_tree(c, x.root()), xcb_query_tree_reply);
        if (!tree) return std::nullopt;
        auto* children = xcb_query_tree_children(tree.get());
        ids.assign(children, children + xcb_query_tree_children_length(tree.get()));
    }
    std::reverse(ids.begin(), ids.end());  // both lists run bottom to top

    std::vector<Window> windows;
    // Built once and shared by the windows of this call.
    const X11WindowList list(x);
    for (xcb_window_t id : ids) {
        // Only the fallback filters. Managed windows are kept even when unmapped, with `viewable`
        // telling the difference. Input-only windows are skipped since they show nothing.
        if (!managed) {
            auto a = reply<xcb_get_window_attributes_reply_t>(c, xcb_get_window_attributes(c, id),
                                                              xcb_get_window_attributes_reply);
            if (!a || a->override_redirect || a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
                continue;
        }
        if (auto w = readListedWindow(x, list, id)) windows.push_back(std::move(*w));
    }
    // If the connection breaks during the loop, the remaining windows look as if they had closed.
    // Checking again here avoids passing off a cut-off list as complete.
    if (!x.usable()) return std::nullopt;
    return windows;
}

}  // namespace quendrift::platform::x11
