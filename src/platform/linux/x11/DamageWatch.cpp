#include "platform/linux/x11/DamageWatch.hpp"

#include <xcb/damage.h>
#include <xcb/xfixes.h>

namespace quendrift::platform::x11 {

std::unique_ptr<DamageWatch> DamageWatch::make(XcbConnection& x, std::uint32_t drawable, bool cursor) {
    xcb_connection_t* c = x.get();
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_damage_id);
    if (!extension || !extension->present) return nullptr;
    // The client must say which version it speaks before the extension takes any other request.
    auto version = reply<xcb_damage_query_version_reply_t>(c, xcb_damage_query_version(c, 1, 1),
                                                           xcb_damage_query_version_reply);
    if (!version) return nullptr;
    const std::uint32_t damage = xcb_generate_id(c);
    auto made = xcb_damage_create_checked(c, damage, drawable, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
    if (Reply<xcb_generic_error_t> error{xcb_request_check(c, made)}) return nullptr;
    std::optional<std::uint8_t> cursorEvent;
    if (cursor && x.extensions().xfixes) {
        const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
        xcb_xfixes_select_cursor_input(c, x.root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        cursorEvent = std::uint8_t(xfixes->first_event + XCB_XFIXES_CURSOR_NOTIFY);
    }
    xcb_flush(c);
    return std::unique_ptr<DamageWatch>(new DamageWatch(x, drawable, damage, extension->first_event, cursorEvent));
}

DamageWatch::DamageWatch(XcbConnection& x, std::uint32_t drawable, std::uint32_t damage, std::uint8_t firstEvent,
                         std::optional<std::uint8_t> cursorEvent)
    : x_(x), drawable_(drawable), damage_(damage), firstEvent_(firstEvent), cursorEvent_(cursorEvent) {}

// Where every change counts, one event when the drawable's damage stops being empty, and none until
// the capture empties it: one event a picture however busy the screen. Where only an area counts (a
// display of several on one root), an event each time the bounding box of the damage grows, none
// while it stays inside it: a few events a frame, each saying where. The server sends each event to
// the capture's thread and wakes it: on a busy screen the boxes cost hundreds a second.
void DamageWatch::watchArea(std::optional<Rect> area) {
    area_ = area;
    if (area.has_value() == boxes_) return;
    boxes_ = area.has_value();
    xcb_connection_t* c = x_.get();
    xcb_damage_destroy(c, damage_);
    damage_ = xcb_generate_id(c);
    xcb_damage_create(c, damage_, drawable_,
                      boxes_ ? XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX : XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    // A new object starts out damaged where the drawable shows: its first event is taken now, in the
    // period that the caller starts next, so that it does not stand for a change later.
    Reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    drain();
    changed_ = true;  // what the old object saw is not known any more
}

DamageWatch::~DamageWatch() {
    if (x_.usable()) {
        xcb_damage_destroy(x_.get(), damage_);
        xcb_flush(x_.get());
    }
}

void DamageWatch::drain() {
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(x_.get())}) {
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == firstEvent_ + XCB_DAMAGE_NOTIFY) {
            const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event.get());
            const Rect where{{double(notify->area.x), double(notify->area.y)},
                             {double(notify->area.width), double(notify->area.height)}};
            if (notify->damage != damage_ || !area_ || !area_->intersection(where).isEmpty()) changed_ = true;
        } else if (cursorEvent_ && type == *cursorEvent_) {
            changed_ = true;
        }
    }
}

bool DamageWatch::pending() {
    drain();
    return changed_;
}

bool DamageWatch::takeChanged() {
    drain();
    if (!changed_) return false;
    changed_ = false;
    xcb_damage_subtract(x_.get(), damage_, XCB_NONE, XCB_NONE);
    xcb_flush(x_.get());
    return true;
}

int DamageWatch::fd() const { return xcb_get_file_descriptor(x_.get()); }

}  // namespace quendrift::platform::x11
