#pragma once

#include "platform/CaptureKit.hpp"
#include "platform/PictureConverter.hpp"
#include "platform/MainQueue.hpp"
#include "platform/linux/x11/XcbConnection.hpp"

#include <memory>

namespace quendrift {
class SerialQueue;
}

namespace quendrift::platform::x11 {

// Shareable content and capture streams of an X11 desktop.
//
// The listing names the RandR outputs as displays and the top-level windows (X11Desktop), each window's
// owner from its _NET_WM_PID. A display stream reads its area of the root window through MIT-SHM; a
// window stream reads the window's own pixmap through Composite, complete even where other windows
// cover it. Each stream runs on a thread of its own with its own connection, at the configured rate
// but never faster than its display refreshes (60 Hz where no rate is known). Every picture is
// converted by libswscale, straight from the shared memory, into an NV12 buffer of the configured
// size taken from the stream's pool of recycled buffers; a picture identical to the previous one is
// sent as an idle sample without a buffer, as is a window that is not shown. The picture keeps the
// source's shape at its top-left corner; the frame record's content rectangle says where (scale 1:
// X11 coordinates are pixels).
//
// A stream whose window was destroyed, or whose display went away, stops with
// CaptureKitError::sourceUnavailable. At most `queueDepth` samples wait for their handler; a slower
// consumer costs pictures, never memory. Listings, screenshots, completions and stop reports arrive on
// the main queue.
class X11CaptureKit final : public CaptureKit {
public:
    // `converters` makes each stream's and screenshot's picture converter (when it starts).
    X11CaptureKit(MainQueue& main, std::shared_ptr<XcbConnection> connection, PictureConverterMaker converters);
    ~X11CaptureKit() override;

    void getShareableContent(std::function<void(ShareableContent)> onContent,
                             std::function<void(std::exception_ptr)> onError) override;
    std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                       StreamStopHandler didStopWithError) override;
    void captureScreenshot(const ContentFilter& filter, const StreamConfiguration& configuration,
                           std::function<void(std::optional<Sample>, std::exception_ptr)> completion) override;

    // The listing as it is now, read on the calling thread; throws CaptureKitError.
    ShareableContent readContent() const;

    // The highest rate at which streams send pictures when the display's own rate is unknown.
    static constexpr double defaultRefreshRate = 60;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    // Listings and screenshots; joined when the kit goes.
    std::shared_ptr<SerialQueue> worker_;
};

}  // namespace quendrift::platform::x11
