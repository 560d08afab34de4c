/*
 * Answers which process owns a window with a list of at most one entry, telling a lost connection
 * (nullopt) apart from a window that cannot be found (empty list).
 */
#include "platform/linux/x11/X11WindowOwners.hpp"

#include "platform/linux/x11/X11WindowList.hpp"

namespace quendrift::platform::x11 {

std::optional<std::vector<WindowOwners::Entry>> X11WindowOwners::entries(std::uint32_t windowID) const {
    if (!x_->usable()) return std::nullopt;
    xcb_connection_t* c = x_->get();
    auto attributes = reply<xcb_get_window_attributes_reply_t>(c, xcb_get_window_attributes(c, windowID),
                                                               xcb_get_window_attributes_reply);
    if (!attributes) {
        // A broken connection also yields no reply, so it is ruled out first.
        if (!x_->usable()) return std::nullopt;
        return std::vector<Entry>{};
    }
    Entry entry;
    entry.windowNumber = windowID;
    // With no known owner the entry is still returned, its ownerProcessID left at the default.
    if (auto pid = X11WindowList(*x_).owner(windowID)) entry.ownerProcessID = *pid;
    return std::vector<Entry>{entry};
}

}  // namespace quendrift::platform::x11
