/*
 * Opens a connection to an X server, prepares what later requests rely on, and answers small
 * questions about the server and its windows' properties. Opening either gives a fully set up
 * object or throws ConnectionError: the constructor picks the screen, settles which extensions are
 * usable and looks up the atoms, in that order. The const queries then only read that state. They
 * report a missing reply as nullopt or fall back on the setup data received at connect time.
 */
#include "platform/linux/x11/XcbConnection.hpp"

#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <array>
#include <cstring>

namespace quendrift::platform::x11 {

namespace {

// The extension data belongs to xcb's own cache, so it must not be freed here. `firstEvent` is
// written only when the extension is present.
bool present(xcb_connection_t* c, xcb_extension_t* extension, std::uint8_t* firstEvent = nullptr) {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, extension);
    if (!data || !data->present) return false;
    if (firstEvent) *firstEvent = data->first_event;
    return true;
}

}  // namespace

std::shared_ptr<XcbConnection> XcbConnection::open(const std::string& name) {
    int screenNumber = 0;
    // A connection that failed is still one to let go of.
    ConnectionOwned c(xcb_connect(name.empty() ? nullptr : name.c_str(), &screenNumber));
    if (!c || xcb_connection_has_error(c.get())) {
        const char* shown = name.empty() ? std::getenv("DISPLAY") : name.c_str();
        throw ConnectionError(std::string("Cannot open the X display ") + (shown && *shown ? shown : "(none set)"));
    }
    // An unset DISPLAY becomes an empty name, because a std::string must not be built from a null
    // pointer.
    std::string shown = name.empty() ? (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") : name;
    return std::shared_ptr<XcbConnection>(new XcbConnection(std::move(c), screenNumber, std::move(shown)));
}

// `c_` is initialised from `connection_`, so `connection_` must stay declared before it in the
// class.
XcbConnection::XcbConnection(ConnectionOwned c, int screenNumber, std::string name)
    : connection_(std::move(c)), c_(connection_.get()), name_(std::move(name)) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    auto it = xcb_setup_roots_iterator(setup);
    // `rem` counts the screens left, this one included. With two screens, number 1 stops at the
    // second, while number 2 runs out and throws below.
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        throw ConnectionError("The X display has no screen " + std::to_string(screenNumber));
    }
    screen_ = it.data;

    // Extensions: the version requests must be made once for the server to speak the newer requests.
    if ((extensions_.shm = present(c_, &xcb_shm_id)))
        Reply<xcb_shm_query_version_reply_t>(xcb_shm_query_version_reply(c_, xcb_shm_query_version(c_), nullptr));
    // The event base is stored before the version is judged, so it is meaningful only while
    // `randr` ends up true: version 1.1 fills it and still gives false.
    if ((extensions_.randr = present(c_, &xcb_randr_id, &extensions_.randrFirstEvent))) {
        Reply<xcb_randr_query_version_reply_t> v(
            xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
        // Outputs and CRTCs came with 1.2; an older RandR counts as absent.
        extensions_.randr = v && (v->major_version > 1 || v->minor_version >= 2);
    }
    if ((extensions_.composite = present(c_, &xcb_composite_id))) {
        Reply<xcb_composite_query_version_reply_t> v(
            xcb_composite_query_version_reply(c_, xcb_composite_query_version(c_, 0, 4), nullptr));
        // Naming a window's pixmap needs 0.2.
        extensions_.composite = v && (v->major_version > 0 || v->minor_version >= 2);
    }
    if ((extensions_.xfixes = present(c_, &xcb_xfixes_id)))
        Reply<xcb_xfixes_query_version_reply_t>(
            xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr));

    static constexpr std::array names = {"_NET_CLIENT_LIST", "_NET_CLIENT_LIST_STACKING", "_NET_WM_PID",
                                         "_NET_WM_NAME",     "UTF8_STRING",               "_NET_WM_WINDOW_TYPE",
                                         "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG",
                                         "_NET_WM_WINDOW_TYPE_UTILITY", "EDID"};
    // All requests go out before the first reply is awaited, so the lookups share about one round
    // trip instead of taking one each.
    std::array<xcb_intern_atom_cookie_t, names.size()> cookies;
    for (std::size_t i = 0; i < names.size(); ++i)
        cookies[i] = xcb_intern_atom(c_, 0, std::uint16_t(std::strlen(names[i])), names[i]);
    // Matched to `names` by position: a name added, removed or moved there needs the same change
    // here.
    std::array<xcb_atom_t*, names.size()> slots = {
        &atoms_.clientList, &atoms_.clientListStacking, &atoms_.wmPid,      &atoms_.netWmName, &atoms_.utf8String,
        &atoms_.wmWindowType, &atoms_.typeNormal,       &atoms_.typeDialog, &atoms_.typeUtility, &atoms_.edid};
    for (std::size_t i = 0; i < names.size(); ++i) {
        Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c_, cookies[i], nullptr));
        *slots[i] = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    }
    // These two atoms are predefined by the X protocol and need no lookup.
    atoms_.wmClass = XCB_ATOM_WM_CLASS;
    atoms_.wmName = XCB_ATOM_WM_NAME;
}


// Asks the server first, since the setup data keeps the size from connect time and the root may
// have been resized since.
std::pair<int, int> XcbConnection::rootSize() const {
    if (auto g = reply<xcb_get_geometry_reply_t>(c_, xcb_get_geometry(c_, root()), xcb_get_geometry_reply))
        return {g->width, g->height};
    return {screen_->width_in_pixels, screen_->height_in_pixels};
}

// Bits a pixel takes in image data, which can exceed its depth: depth 24 is commonly stored in 32.
// Returns 0 for a depth the server lists no format for.
int XcbConnection::bitsPerPixel(int depth) const {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
        if (it.data->depth == depth) return it.data->bits_per_pixel;
    return 0;
}

bool XcbConnection::littleEndianImages() const {
    return xcb_get_setup(c_)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
}

std::optional<std::string> XcbConnection::textProperty(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) const {
    if (property == XCB_ATOM_NONE) return std::nullopt;
    // 64 KiB of text is more than any title; longer values are cut there.
    auto r = reply<xcb_get_property_reply_t>(c_, xcb_get_property(c_, 0, window, property, type, 0, 16384),
                                             xcb_get_property_reply);
    if (!r || r->type == XCB_ATOM_NONE || r->format != 8) return std::nullopt;
    auto* data = static_cast<const char*>(xcb_get_property_value(r.get()));
    // The value carries no terminating zero, so its length has to be passed along.
    return std::string(data, std::size_t(xcb_get_property_value_length(r.get())));
}

std::optional<std::uint32_t> XcbConnection::cardinalProperty(xcb_window_t window, xcb_atom_t property) const {
    if (property == XCB_ATOM_NONE) return std::nullopt;
    auto r = reply<xcb_get_property_reply_t>(c_, xcb_get_property(c_, 0, window, property, XCB_ATOM_CARDINAL, 0, 1),
                                             xcb_get_property_reply);
    // Fewer than 4 bytes means there is no whole value to copy, as with an empty property.
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return std::nullopt;
    std::uint32_t value;
    std::memcpy(&value, xcb_get_property_value(r.get()), 4);
    return value;
}

}  // namespace quendrift::platform::x11
