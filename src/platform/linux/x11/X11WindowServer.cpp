#include "platform/linux/x11/X11WindowServer.hpp"

#include "platform/linux/x11/X11Desktop.hpp"
#include "platform/linux/x11/X11WindowList.hpp"

#include <cmath>
#include <cstring>
#include <string_view>

namespace quendrift::platform::x11 {

namespace {

using Kind = X11WindowList::Kind;

std::int64_t layerOf(Kind kind) {
    X11WindowList::Entry entry;
    entry.kind = kind;
    return entry.layer();
}

// The window that a running EWMH window manager made to announce itself; none without one.
std::optional<xcb_window_t> managerWindow(const XcbConnection& x, const X11WindowList& list) {
    if (!list.managerRuns()) return std::nullopt;
    xcb_connection_t* c = x.get();
    auto r = reply<xcb_get_property_reply_t>(
        c, xcb_get_property(c, 0, x.root(), list.atoms().supportingWmCheck, XCB_ATOM_WINDOW, 0, 1),
        xcb_get_property_reply);
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return std::nullopt;
    return *static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
}

xcb_atom_t atomNamed(xcb_connection_t* c, std::string_view name) {
    auto r = reply<xcb_intern_atom_reply_t>(c, xcb_intern_atom(c, 1, std::uint16_t(name.size()), name.data()),
                                            xcb_intern_atom_reply);
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The left and top widths of the frame the window manager drew around the window (_NET_FRAME_EXTENTS);
// none when it announces none.
std::optional<Point> frameExtents(xcb_connection_t* c, xcb_window_t window) {
    const xcb_atom_t extents = atomNamed(c, "_NET_FRAME_EXTENTS");
    if (extents == XCB_ATOM_NONE) return std::nullopt;
    auto r = reply<xcb_get_property_reply_t>(c, xcb_get_property(c, 0, window, extents, XCB_ATOM_CARDINAL, 0, 4),
                                             xcb_get_property_reply);
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 16) return std::nullopt;
    const auto* value = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    return Point{double(value[0]), double(value[2])};  // left, right, top, bottom
}

std::uint32_t borderWidth(xcb_connection_t* c, xcb_window_t window) {
    auto r = reply<xcb_get_geometry_reply_t>(c, xcb_get_geometry(c, window), xcb_get_geometry_reply);
    return r ? r->border_width : 0;
}

}  // namespace

X11WindowServer::X11WindowServer(std::shared_ptr<XcbConnection> connection) : x_(std::move(connection)) {}

WindowServer::Layers X11WindowServer::layers() const {
    Layers layers;
    layers.desktop = -1;
    layers.dock = layerOf(Kind::dock);
    layers.menuBar = layers.dock;  // panels hold the desktop's menus along a display's edge
    layers.cursor = layerOf(Kind::unmanaged);
    return layers;
}

Point X11WindowServer::rootOrigin() const {
    auto desktop = X11Desktop::readDisplays(*x_);
    return desktop ? desktop->rootOrigin : Point{};
}

std::optional<std::vector<WindowServer::Window>> X11WindowServer::onScreenWindows() const {
    X11WindowList list(*x_);
    auto entries = list.read();
    if (!entries) return std::nullopt;
    const Point origin = rootOrigin();
    const Layers l = layers();
    std::vector<Window> windows;
    for (const auto& e : *entries) {
        if (!e.viewable || e.hidden) continue;
        Window w;
        w.id = e.id;
        w.owner = e.processID.value_or(0);
        w.frame = Rect{{e.bounds.minX() - origin.x, e.bounds.minY() - origin.y}, e.bounds.size};
        w.layer = e.kind == Kind::desktop ? l.desktop : e.layer();
        w.alpha = e.opacity;
        windows.push_back(w);
    }
    return windows;
}

bool X11WindowServer::isDesktopOwned(std::uint32_t window) const {
    X11WindowList list(*x_);
    auto entries = list.read();
    if (entries)
        for (const auto& e : *entries)
            if (e.id == window && (e.kind == Kind::dock || e.kind == Kind::desktop)) return true;
    // Resource ids carry their client in the bits above the server's id mask: a window made by the
    // same client as the manager's own announcing window is the manager's.
    auto manager = managerWindow(*x_, list);
    if (!manager) return false;
    const std::uint32_t mask = xcb_get_setup(x_->get())->resource_id_mask;
    return (window & ~mask) == (*manager & ~mask);
}

std::optional<Point> X11WindowServer::pointerLocation() const {
    auto r = reply<xcb_query_pointer_reply_t>(x_->get(), xcb_query_pointer(x_->get(), x_->root()),
                                              xcb_query_pointer_reply);
    if (!r || !r->same_screen) return std::nullopt;
    const Point origin = rootOrigin();
    return Point{r->root_x - origin.x, r->root_y - origin.y};
}

std::optional<Rect> X11WindowServer::frameOf(std::uint32_t window) const {
    xcb_connection_t* c = x_->get();
    auto attributesCookie = xcb_get_window_attributes(c, window);
    auto geometryCookie = xcb_get_geometry(c, window);
    auto translateCookie = xcb_translate_coordinates(c, window, x_->root(), 0, 0);
    auto attributes = reply<xcb_get_window_attributes_reply_t>(c, attributesCookie, xcb_get_window_attributes_reply);
    auto geometry = reply<xcb_get_geometry_reply_t>(c, geometryCookie, xcb_get_geometry_reply);
    auto translated = reply<xcb_translate_coordinates_reply_t>(c, translateCookie, xcb_translate_coordinates_reply);
    if (!attributes || !geometry || !translated || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return std::nullopt;
    const Point origin = rootOrigin();
    return Rect{{translated->dst_x - origin.x, translated->dst_y - origin.y},
                {double(geometry->width), double(geometry->height)}};
}

void X11WindowServer::moveWindow(std::uint32_t window, const Rect& frame, bool resize) {
    // `frame` is the window's own area (inside its border), as frameOf reads it; X places the outer
    // corner of a window's border, or of the manager's frame around it.
    const Point origin = rootOrigin();
    const auto x = std::int32_t(std::lround(frame.minX() + origin.x));
    const auto y = std::int32_t(std::lround(frame.minY() + origin.y));
    const auto width = std::uint32_t(std::max(1L, std::lround(frame.width())));
    const auto height = std::uint32_t(std::max(1L, std::lround(frame.height())));
    xcb_connection_t* c = x_->get();
    X11WindowList list(*x_);
    const xcb_atom_t moveResize = atomNamed(c, "_NET_MOVERESIZE_WINDOW");
    if (list.managerRuns() && moveResize != XCB_ATOM_NONE) {
        // With the frame the manager announces, its outer corner goes where the area's corner minus the
        // frame's widths is (north-west gravity). Without one, static gravity keeps the area where it
        // was asked for; but a manager counts there the border the client once asked for, which it may
        // since have taken away (openbox does), so this is only the fallback. The request comes from a
        // tool, not the application itself.
        constexpr std::uint32_t northWestGravity = 1, staticGravity = 10, fromTool = 2;
        auto extents = frameExtents(c, window);
        const std::uint32_t gravity = extents ? northWestGravity : staticGravity;
        const std::int32_t left = extents ? std::int32_t(extents->x) : 0, top = extents ? std::int32_t(extents->y) : 0;
        std::uint32_t flags = (1u << 8) | (1u << 9) | (resize ? (1u << 10) | (1u << 11) : 0u);
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = moveResize;
        event.data.data32[0] = gravity | flags | (fromTool << 12);
        event.data.data32[1] = std::uint32_t(x - left);
        event.data.data32[2] = std::uint32_t(y - top);
        event.data.data32[3] = width;
        event.data.data32[4] = height;
        xcb_send_event(c, 0, x_->root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
    } else {
        // Unmanaged, the window's own border is still around its area.
        const auto border = std::int32_t(borderWidth(c, window));
        std::uint32_t values[] = {std::uint32_t(x - border), std::uint32_t(y - border), width, height};
        xcb_configure_window(c, window,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y |
                                 (resize ? XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT : 0),
                             values);
    }
    xcb_flush(c);
}

}  // namespace quendrift::platform::x11
