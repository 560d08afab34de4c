/*
 * Answers questions about other applications' windows from the properties that clients and the
 * window manager keep on the server, and passes moves to `server_`. Only the atoms are kept,
 * interned once in the constructor; the rest is read anew at each call through items(). A missing
 * property often has a meaning of its own here, so several methods ask usable() after reading, to
 * tell absence from a lost connection.
 */
#include "platform/linux/x11/X11WindowAccess.hpp"

#include "platform/linux/x11/X11Desktop.hpp"
#include "platform/linux/x11/X11WindowList.hpp"

#include <array>
#include <cmath>
#include <cstring>

namespace quendrift::platform::x11 {

namespace {

// The 32-bit items of a window's property; nullopt when the property is absent or of another form.
std::optional<std::vector<std::uint32_t>> items(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                                xcb_atom_t type) {
    // A name that could not be interned has no property to read.
    if (property == XCB_ATOM_NONE) return std::nullopt;
    // The length counts 32-bit units, so up to 4096 items are read.
    auto r = reply<xcb_get_property_reply_t>(c, xcb_get_property(c, 0, window, property, type, 0, 4096),
                                             xcb_get_property_reply);
    // A property of another type but also of 32-bit items comes back without its value and gives
    // an empty vector, so callers test for empty as well as for nullopt.
    if (!r || r->type == XCB_ATOM_NONE || r->format != 32) return std::nullopt;
    auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    return std::vector<std::uint32_t>(data, data + xcb_get_property_value_length(r.get()) / 4);
}

// The attributes request fails for a destroyed window, which leaves no reply; so does a lost
// connection.
bool exists(xcb_connection_t* c, xcb_window_t window) {
    return static_cast<bool>(reply<xcb_get_window_attributes_reply_t>(c, xcb_get_window_attributes(c, window),
                                                                      xcb_get_window_attributes_reply));
}

}  // namespace

X11WindowAccess::X11WindowAccess(std::shared_ptr<XcbConnection> connection)
    : x_(std::move(connection)), server_(x_) {
    xcb_connection_t* c = x_->get();
    static constexpr std::array names = {"_NET_ACTIVE_WINDOW", "_NET_CLIENT_LIST",   "_NET_WM_STATE",
                                         "_NET_WM_STATE_HIDDEN", "WM_STATE",          "_NET_WM_WINDOW_TYPE",
                                         "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_ALLOWED_ACTIONS",
                                         "_NET_WM_ACTION_MOVE"};
    // Paired with `names` by position: a new atom must go at the same index in both arrays.
    std::array<xcb_atom_t*, names.size()> slots = {&atoms_.active, &atoms_.clientList, &atoms_.netWmState,
                                                   &atoms_.hidden, &atoms_.wmState,    &atoms_.type,
                                                   &atoms_.normal, &atoms_.allowed,    &atoms_.actionMove};
    std::array<xcb_intern_atom_cookie_t, names.size()> cookies;
    // Every request is sent before the first answer is awaited, so the names cost about one round
    // trip together.
    for (std::size_t i = 0; i < names.size(); ++i)
        cookies[i] = xcb_intern_atom(c, 0, std::uint16_t(std::strlen(names[i])), names[i]);
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto r = reply<xcb_intern_atom_reply_t>(c, cookies[i], xcb_intern_atom_reply);
        *slots[i] = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    }
}

std::optional<WindowAccess::WindowID> X11WindowAccess::activeWindow() const {
    auto active = items(x_->get(), x_->root(), atoms_.active, XCB_ATOM_WINDOW);
    // A manager may keep the property with no window in it when nothing is active.
    if (!active || active->empty() || (*active)[0] == XCB_WINDOW_NONE) return std::nullopt;
    return (*active)[0];
}

std::optional<std::int32_t> X11WindowAccess::frontmostProcess() const {
    auto window = activeWindow();
    if (!window) return std::nullopt;
    return X11WindowList(*x_).owner(*window);
}

std::optional<WindowAccess::WindowID> X11WindowAccess::focusedWindow(std::int32_t process) const {
    auto window = activeWindow();
    // An unknown owner is nullopt, which equals no process number, so such a window is not
    // reported as focused.
    if (!window || X11WindowList(*x_).owner(*window) != process) return std::nullopt;
    return window;
}

std::optional<WindowAccess::Description> X11WindowAccess::describe(WindowID window) const {
    xcb_connection_t* c = x_->get();
    // Without this test a destroyed window would show no type and no transient property, and so be
    // described as standard.
    if (!exists(c, window)) return std::nullopt;
    Description d;
    // The first type named decides; a window without one is normal unless it is transient.
    auto types = items(c, window, atoms_.type, XCB_ATOM_ATOM);
    const bool normalType = !types || types->empty() || (*types)[0] == atoms_.normal;
    auto transientFor = items(c, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
    const bool transient = transientFor && !transientFor->empty();
    d.standard = normalType && !transient;
    if (auto states = items(c, window, atoms_.netWmState, XCB_ATOM_ATOM))
        for (auto s : *states)
            if (s == atoms_.hidden) d.minimised = true;
    constexpr std::uint32_t iconicState = 3;
    // The property's type is the WM_STATE atom itself, hence the same atom twice. Either this
    // state or the hidden one above is enough.
    if (auto state = items(c, window, atoms_.wmState, atoms_.wmState); state && !state->empty())
        if ((*state)[0] == iconicState) d.minimised = true;
    // If the connection went during the reads, properties that merely failed to arrive would pass
    // for absent ones, so the description is dropped.
    if (!x_->usable()) return std::nullopt;
    return d;
}

std::optional<std::vector<WindowAccess::WindowID>> X11WindowAccess::windows(std::int32_t process) const {
    auto clients = items(x_->get(), x_->root(), atoms_.clientList, XCB_ATOM_WINDOW);
    // No client list gives nullopt, whereas a process that owns none of the listed windows gets an
    // empty vector.
    if (!clients) return std::nullopt;
    X11WindowList list(*x_);
    std::vector<WindowID> owned;
    for (auto w : *clients)
        if (list.owner(w) == process) owned.push_back(w);
    if (!x_->usable()) return std::nullopt;
    return owned;
}

std::optional<Rect> X11WindowAccess::bounds(WindowID window) const {
    xcb_connection_t* c = x_->get();
    auto geometryCookie = xcb_get_geometry(c, window);
    // The geometry's own position is relative to the parent, which is the frame under most
    // managers. Translating the window's corner to the root gives its real place: a client at (2,
    // 24) in a borderless frame at (100, 100) is at (102, 124).
    auto translateCookie = xcb_translate_coordinates(c, window, x_->root(), 0, 0);
    auto geometry = reply<xcb_get_geometry_reply_t>(c, geometryCookie, xcb_get_geometry_reply);
    auto translated = reply<xcb_translate_coordinates_reply_t>(c, translateCookie, xcb_translate_coordinates_reply);
    if (!geometry || !translated) return std::nullopt;
    auto desktop = X11Desktop::readDisplays(*x_);
    if (!desktop) return std::nullopt;
    return Rect{{translated->dst_x - desktop->rootOrigin.x, translated->dst_y - desktop->rootOrigin.y},
                {double(geometry->width), double(geometry->height)}};
}

bool X11WindowAccess::canSetPosition(WindowID window) const {
    xcb_connection_t* c = x_->get();
    if (!exists(c, window)) return false;
    auto allowed = items(c, window, atoms_.allowed, XCB_ATOM_ATOM);
    if (!allowed) return x_->usable();  // a manager that does not say restricts nothing
    // A list that is present but lacks the move action, even an empty one, means no.
    for (auto a : *allowed)
        if (a == atoms_.actionMove) return true;
    return false;
}

bool X11WindowAccess::setPosition(WindowID window, Point point) {
    // NaN and infinity have no pixel to move to.
    if (!std::isfinite(point.x) || !std::isfinite(point.y)) return false;
    // Supplies the size to keep, and fails for a window that is gone, so no move is sent for it.
    auto now = bounds(window);
    if (!now) return false;
    server_.moveWindow(window, Rect{point, now->size}, false);
    // True means the connection outlived the request, not that the window arrived: a manager may
    // place it elsewhere.
    return x_->usable();
}

}  // namespace quendrift::platform::x11
