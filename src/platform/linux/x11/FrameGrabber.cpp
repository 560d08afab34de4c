/*
 * Copies the pixels of the root or of a window from the X server and describes them in pixels_,
 * stride_, width_ and height_. grabRoot and grabWindow work out the drawable and the area, and
 * grab fetches them through a shared segment kept from one picture to the next, or through a plain
 * reply. drawCursor and fingerprint then work on that picture, so a grab must have succeeded
 * first. An earlier redirect makes grabWindow read the window's own pixmap instead of the screen.
 */
#include "platform/linux/x11/FrameGrabber.hpp"

#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

namespace quendrift::platform::x11 {

namespace {

// Waits for the server's answer to a checked request, which costs a round trip. `errorCode` is
// written only on an error, so the caller sets it beforehand.
bool checked(xcb_connection_t* c, xcb_void_cookie_t cookie, std::uint8_t* errorCode = nullptr) {
    Reply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
    if (error && errorCode) *errorCode = error->error_code;
    return !error;
}

}  // namespace

FrameGrabber::FrameGrabber(std::shared_ptr<XcbConnection> connection)
    : x_(std::move(connection)), shmWorks_(x_->extensions().shm) {}

FrameGrabber::~FrameGrabber() {
    if (redirected_ && x_->usable()) {
        xcb_composite_unredirect_window(x_->get(), redirected_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        xcb_flush(x_->get());
    }
    releaseSegment();
}

void FrameGrabber::releaseSegment() {
    if (segment_) {
        if (x_->usable()) {
            xcb_shm_detach(x_->get(), segment_);
            xcb_flush(x_->get());
        }
        segment_ = 0;
    }
    shm_.reset();
    shmSize_ = 0;
}

bool FrameGrabber::ensureSegment(std::size_t bytes) {
    // A larger segment serves smaller pictures too: after 1920x1080 (8294400 bytes), a grab of
    // 800x600 (1920000 bytes) keeps it.
    if (shm_ && shmSize_ >= bytes) return true;
    releaseSegment();
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* mapped = shmat(id, nullptr, 0);
    if (mapped == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    // Owns the mapping from here on, so a refused attach unmaps it on return.
    SharedMemory memory(static_cast<std::uint8_t*>(mapped));
    xcb_shm_seg_t segment = xcb_generate_id(x_->get());
    // A server on another machine cannot reach the segment; its refusal sends grab to the plain
    // request.
    bool attached = checked(x_->get(), xcb_shm_attach_checked(x_->get(), segment, std::uint32_t(id), 0));
    // Marked for removal at once: the segment goes when both sides detach, even if this process dies.
    shmctl(id, IPC_RMID, nullptr);
    if (!attached) return false;
    segment_ = segment;
    shm_ = std::move(memory);
    shmSize_ = bytes;
    return true;
}

// Only the usual true-colour layout is read: 4 bytes per pixel, blue first.
bool FrameGrabber::fourBytesPerPixel(int depth) const {
    return (depth == 24 || depth == 32) && x_->bitsPerPixel(depth) == 32 && x_->littleEndianImages();
}

FrameGrabber::Outcome FrameGrabber::grab(std::uint32_t drawable, int x, int y, int width, int height) {
    xcb_connection_t* c = x_->get();
    if (width < 1 || height < 1) return Outcome::failed;
    // Widened before multiplying, so that a large picture does not overflow int.
    std::size_t bytes = std::size_t(width) * std::size_t(height) * 4;
    if (shmWorks_ && ensureSegment(bytes)) {
        Reply<xcb_generic_error_t> error;
        Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, drawable, std::int16_t(x), std::int16_t(y), std::uint16_t(width),
                              std::uint16_t(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
            outParam(error)));
        // A bad window or drawable means that it vanished; other errors, such as an area reaching
        // outside the drawable, count as a plain failure.
        std::uint8_t code = error ? error->error_code : 0;
        if (code == XCB_WINDOW || code == XCB_DRAWABLE) return Outcome::gone;
        if (!r) return Outcome::failed;
        if (r->size < bytes || !fourBytesPerPixel(r->depth)) return Outcome::failed;
        pixels_ = shm_.get();
    } else {
        // Shared memory is unavailable (a remote server): a plain request, its reply kept as the picture.
        Reply<xcb_generic_error_t> error;
        Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, std::int16_t(x), std::int16_t(y),
                          std::uint16_t(width), std::uint16_t(height), ~0u),
            outParam(error)));
        std::uint8_t code = error ? error->error_code : 0;
        if (code == XCB_WINDOW || code == XCB_DRAWABLE) return Outcome::gone;
        if (!r || std::size_t(xcb_get_image_data_length(r.get())) < bytes || !fourBytesPerPixel(r->depth))
            return Outcome::failed;
        pixels_ = xcb_get_image_data(r.get());
        // pixels_ points into this reply, so plain_ keeps it alive after the function returns.
        plain_.reset(r.release());
    }
    width_ = width;
    height_ = height;
    // Rows of 4-byte pixels need no padding: a width of 1366 gives 5464 bytes.
    stride_ = width * 4;
    return Outcome::picture;
}

FrameGrabber::Outcome FrameGrabber::grabRoot(const Rect& area) {
    auto [width, height] = x_->rootSize();
    // The server refuses an area that leaves the root, so it is cut first: from -100 to 2000 on a
    // root 1920 wide becomes 0 to 1920. An area wholly outside ends as failed.
    int x0 = std::max(0, int(area.minX())), y0 = std::max(0, int(area.minY()));
    int x1 = std::min(width, int(area.maxX())), y1 = std::min(height, int(area.maxY()));
    if (x1 <= x0 || y1 <= y0) return Outcome::failed;
    return grab(x_->root(), x0, y0, x1 - x0, y1 - y0);
}

void FrameGrabber::redirect(std::uint32_t window) {
    // One window at most for each grabber, since the destructor undoes just the one in
    // redirected_. Without Composite that stays 0, and grabWindow reads the window itself.
    if (!x_->extensions().composite || redirected_) return;
    // Automatic redirection keeps the window on screen as before and gives it a pixmap of its own,
    // complete even where other windows cover it. A window that is already redirected stays so.
    xcb_composite_redirect_window(x_->get(), window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(x_->get());
    redirected_ = window;
}

FrameGrabber::Outcome FrameGrabber::grabWindow(std::uint32_t window) {
    xcb_connection_t* c = x_->get();
    Reply<xcb_generic_error_t> error;
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), outParam(error)));
    bool missing = error && (error->error_code == XCB_WINDOW || error->error_code == XCB_DRAWABLE);
    if (missing) return Outcome::gone;
    if (!geometry) return Outcome::failed;
    auto attributes = reply<xcb_get_window_attributes_reply_t>(c, xcb_get_window_attributes(c, window),
                                                               xcb_get_window_attributes_reply);
    // The geometry came a moment ago, so on a working connection the window went away between the
    // two requests.
    if (!attributes) return x_->usable() ? Outcome::gone : Outcome::failed;
    if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) return Outcome::notViewable;
    int bw = geometry->border_width;
    if (!redirected_) return grab(window, 0, 0, geometry->width, geometry->height);

    // Named anew for each picture: a window that is resized or mapped again gets another pixmap,
    // and an old name would go on showing the old content.
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    std::uint8_t code = 0;
    if (!checked(c, xcb_composite_name_window_pixmap_checked(c, window, pixmap), &code))
        return code == XCB_WINDOW ? Outcome::gone : Outcome::notViewable;
    ServerResource<xcb_free_pixmap> named(c, pixmap);
    // The named pixmap holds the border too; the content starts inside it.
    Outcome outcome = grab(named.get(), bw, bw, geometry->width, geometry->height);
    if (outcome == Outcome::gone) outcome = Outcome::failed;  // the pixmap, not the window
    return outcome;
}

void FrameGrabber::drawCursor(Point origin) {
    if (!pixels_ || !x_->extensions().xfixes) return;
    xcb_connection_t* c = x_->get();
    auto cursor = reply<xcb_xfixes_get_cursor_image_reply_t>(c, xcb_xfixes_get_cursor_image(c),
                                                             xcb_xfixes_get_cursor_image_reply);
    if (!cursor) return;
    const std::uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
    // The cursor's position is that of its hot spot, not of its image's corner: at x 500 with the
    // hot spot at 4 and the origin at 300, the image starts at 196. Parts outside the picture are
    // skipped below.
    int left = cursor->x - cursor->xhot - int(origin.x);
    int top = cursor->y - cursor->yhot - int(origin.y);
    for (int row = 0; row < cursor->height; ++row) {
        int y = top + row;
        if (y < 0 || y >= height_) continue;
        for (int col = 0; col < cursor->width; ++col) {
            int x = left + col;
            if (x < 0 || x >= width_) continue;
            std::uint32_t argb = image[row * cursor->width + col];  // premultiplied
            std::uint32_t alpha = argb >> 24;
            if (!alpha) continue;
            std::uint8_t* px = pixels_ + std::size_t(y) * stride_ + std::size_t(x) * 4;
            for (int k = 0; k < 3; ++k) {
                std::uint32_t source = (argb >> (8 * k)) & 0xFF;
                // Only the picture is scaled, as the source already holds its alpha: 64 at alpha
                // 128 over 200 gives 64 + 200 * 127 / 255 = 163. The limit keeps a cursor brighter
                // than its alpha from wrapping around.
                px[k] = std::uint8_t(std::min<std::uint32_t>(255, source + px[k] * (255 - alpha) / 255));
            }
        }
    }
}

std::uint64_t FrameGrabber::fingerprint() const {
    // FNV-style mixing over 8 bytes at a time: bound by memory speed, and a changed pixel anywhere
    // changes the result.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (int y = 0; y < height_; ++y) {
        const std::uint8_t* row = pixels_ + std::size_t(y) * stride_;
        std::size_t n = std::size_t(width_) * 4;
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t v;
            std::memcpy(&v, row + i, 8);
            h = (h ^ v) * 0x100000001b3ull;
            // Multiplying carries a difference only towards the high bits; the shift brings it
            // back down to the low ones.
            h ^= h >> 29;
        }
        // An odd width leaves one pixel: 1367 pixels are 5468 bytes, 683 steps of 8 and 4 bytes
        // over.
        for (; i < n; ++i) h = (h ^ row[i]) * 0x100000001b3ull;
    }
    return h;
}

}  // namespace quendrift::platform::x11
