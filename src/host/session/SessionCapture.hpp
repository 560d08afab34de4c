#pragma once

#include "capture/DesktopQuality.hpp"
#include "capture/ScreenCapture.hpp"
#include "capture/VideoProfile.hpp"
#include "core/Uuid.hpp"
#include "webrtc/RTCHostPeer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace quendrift {

// One session's capture and the format it sends: the profile and the adaptive desktop height it
// follows, the capture itself with the revision that tells its callbacks from an older capture's, a
// format change in progress, the WebRTC video track that a format change keeps, and whether the
// shared display is a physical one. The Host makes and stops the captures. Main queue only.
class SessionCapture {
public:
    // An adaptive desktop stream starts under `desktopQuality`'s height.
    SessionCapture(VideoProfile requested, std::optional<DesktopQuality> desktopQuality)
        : desktopQuality_(std::move(desktopQuality)),
          profile_(desktopQuality_ ? requested.atHeight(desktopQuality_->height) : std::move(requested)) {}

    // ---- The format --------------------------------------------------------------------------------
    const VideoProfile& profile() const { return profile_; }
    // The stream sends with this profile from now on (the next capture is made with it).
    void useProfile(VideoProfile profile) { profile_ = std::move(profile); }
    const std::optional<DesktopQuality>& desktopQuality() const { return desktopQuality_; }
    // An adaptive desktop stream's acknowledged frame: when its quality decides on a new height, that
    // height waits until the frames of the old format have drained, and is answered.
    std::optional<int> adaptDesktopQuality(double latency, double networkRTT, double now);
    const std::optional<std::int64_t>& pendingHeight() const { return pendingHeight_; }
    void awaitHeight(std::int64_t height) { pendingHeight_ = height; }
    // The old format has drained: a new capture at the pending height replaces the current one, which
    // stops counting as current. Answers that height (nothing when none waits).
    std::optional<std::int64_t> switchToPendingHeight(const VideoProfile& requested);

    // ---- The capture -------------------------------------------------------------------------------
    const std::shared_ptr<ScreenCapture>& current() const { return capture_; }
    // A capture is being prepared: it is the current one from now on; its callbacks carry the
    // revision returned.
    const Uuid& prepare() { return captureRevision_ = Uuid::random(); }
    void use(std::shared_ptr<ScreenCapture> capture) { capture_ = std::move(capture); }
    const Uuid& revision() const { return captureRevision_; }
    // Whether the capture has been replaced since `revision` was the current one.
    bool isCurrent(const Uuid& revision) const { return captureRevision_ == revision; }
    // Makes an earlier revision current again, as if no capture had been prepared since.
    void restoreRevision(const Uuid& revision) { captureRevision_ = revision; }

    // ---- A format change ---------------------------------------------------------------------------
    // A running share gets a new capture while its viewer stays connected; it ends when the new
    // capture has announced itself.
    bool changingFormat() const { return changingFormat_; }
    void beginFormatChange() { changingFormat_ = true; }
    void formatAnnounced() { changingFormat_ = false; }

    // ---- The WebRTC video track --------------------------------------------------------------------
    const RTCHostPeer::VideoSink& rtcVideo() const { return rtcVideo_; }
    // A format change keeps the viewer's track when it has one.
    bool keepsRTCVideo() const { return changingFormat_ && rtcVideo_; }
    // The kept track resumes at the new size without a new "ready"; a new track needs one.
    void resumeRTCVideo() { resumingRTCVideo_ = true; }
    void openRTCVideo(RTCHostPeer::VideoSink sink) {
        rtcVideo_ = std::move(sink);
        resumingRTCVideo_ = false;
    }
    bool resumingRTCVideo() const { return resumingRTCVideo_; }
    // The capture announces itself: whether its track was only resumed (the viewer needs no message).
    bool takeResumingRTCVideo() { return std::exchange(resumingRTCVideo_, false); }

    // ---- The source --------------------------------------------------------------------------------
    // Whether the shared display is a physical one, once the system was asked.
    const std::optional<bool>& physicalDisplaySource() const { return physicalDisplaySource_; }
    void notePhysicalDisplaySource(bool physical) { physicalDisplaySource_ = physical; }

private:
    std::optional<DesktopQuality> desktopQuality_;
    VideoProfile profile_;
    std::optional<std::int64_t> pendingHeight_;
    Uuid captureRevision_ = Uuid::random();
    bool changingFormat_ = false;
    std::shared_ptr<ScreenCapture> capture_;
    RTCHostPeer::VideoSink rtcVideo_;
    bool resumingRTCVideo_ = false;
    std::optional<bool> physicalDisplaySource_;
};

}  // namespace quendrift
