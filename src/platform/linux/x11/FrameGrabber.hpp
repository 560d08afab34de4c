#pragma once

#include "platform/Geometry.hpp"
#include "platform/linux/x11/XcbConnection.hpp"

#include <sys/shm.h>

#include <cstdint>
#include <memory>

namespace quendrift::platform::x11 {

// Our mapping of a shared memory segment.
using SharedMemory = Owned<std::uint8_t, shmdt>;

// Reads pictures from the X server into memory the server writes directly (MIT-SHM; a plain image
// request where the server offers no shared memory). A picture stays valid until the next grab.
// One thread at a time.
class FrameGrabber {
public:
    explicit FrameGrabber(std::shared_ptr<XcbConnection> connection);
    ~FrameGrabber();
    FrameGrabber(const FrameGrabber&) = delete;
    FrameGrabber& operator=(const FrameGrabber&) = delete;

    enum class Outcome {
        picture,      // pixels() holds the picture
        gone,         // the window no longer exists
        notViewable,  // the window exists but shows nothing (unmapped, minimised)
        failed,       // the server refused or the connection broke
    };

    // An area of the root window, in root coordinates, clipped to the screen.
    Outcome grabRoot(const Rect& area);
    // The whole content of a window, wherever it is and whatever covers it: its Composite pixmap.
    // Call redirect() once before; without Composite, the visible part of the window is read.
    Outcome grabWindow(std::uint32_t window);
    // Keeps the window's pixels off screen for grabWindow (automatic redirection, which leaves the
    // screen as it was); undone when the grabber goes.
    void redirect(std::uint32_t window);

    // Draws the pointer (XFixes) onto the picture, whose top-left corner is at `origin` in root
    // coordinates. Does nothing when the pointer is elsewhere or XFixes is missing.
    void drawCursor(Point origin);

    // The picture: 4 bytes per pixel, blue, green, red, unused.
    const std::uint8_t* pixels() const { return pixels_; }
    std::uint8_t* mutablePixels() { return pixels_; }
    int stride() const { return stride_; }
    int width() const { return width_; }
    int height() const { return height_; }

    // A 64-bit digest of the picture's visible bytes, to tell an unchanged screen from a new one.
    std::uint64_t fingerprint() const;

private:
    Outcome grab(std::uint32_t drawable, int x, int y, int width, int height);
    bool ensureSegment(std::size_t bytes);
    bool fourBytesPerPixel(int depth) const;
    void releaseSegment();

    std::shared_ptr<XcbConnection> x_;
    // Shared memory segment attached to the server.
    std::uint32_t segment_ = 0;
    int shmid_ = -1;
    SharedMemory shm_;
    std::size_t shmSize_ = 0;
    bool shmWorks_;
    // The plain image reply, when shared memory is not used.
    Reply<void> plain_;
    std::uint32_t redirected_ = 0;

    std::uint8_t* pixels_ = nullptr;
    int stride_ = 0;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace quendrift::platform::x11
