/*
 * Tests the permission by using it: one root pixel is requested, and a refusal or a lost
 * connection both read as no.
 */
#include "platform/linux/x11/X11Permissions.hpp"

namespace quendrift::platform::x11 {

bool X11Permissions::screenRecordingAllowed() const {
    if (!x_->usable()) return false;
    xcb_connection_t* c = x_->get();
    auto image = reply<xcb_get_image_reply_t>(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, x_->root(), 0, 0, 1, 1, ~0u), xcb_get_image_reply);
    return image != nullptr;
}

}  // namespace quendrift::platform::x11
