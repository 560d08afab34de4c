// The session record and the small rules of focus, input hand-off and sound scope.

#include "host/session/HostSession.hpp"

#include "core/WireFields.hpp"
#include "input/RemoteInput.hpp"
#include "webrtc/RTCHostPeer.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace quendrift {

namespace {

VideoProfile requestedProfileOf(const SessionPeer& peer, const HostSession::LanRequest& lan) {
    // A WebRTC viewer's request comes from its offer.
    if (peer.webrtc()) return peer.abilities().videoProfile;
    return lan.videoProfile;
}

// Only an adaptive desktop request gets a quality controller; for others the empty result leaves
// SessionCapture on the requested profile unchanged.
std::optional<DesktopQuality> initialDesktopQuality(const VideoProfile& requested, const RemoteInput& input,
                                                    double now) {
    // An adaptive desktop viewer starts at no more lines than the shared source has pixels.
    if (!requested.desktop || !requested.adaptive) return std::nullopt;
    auto filter = input.source().filter();
    auto rect = filter.contentRect();
    // The rect is scaled to pixels before comparing: 1440 by 900 at scale 2 gives 1800, so a
    // maxHeight of 2160 starts at 1800 while 1080 stays 1080.
    double shorter = std::min(rect.width(), rect.height()) * filter.pointPixelScale();
    // Clamped while still a double, because casting a value beyond int's range is undefined.
    int shorterSide = int(std::clamp(shorter, 0.0, double(std::numeric_limits<int>::max())));
    return DesktopQuality(std::min(requested.maxHeight, shorterSide), now);
}

SessionWorkspace workspaceOf(const SessionPeer& peer, WorkspacePanel panel, const VideoProfile& requested,
                             const HostSession::LanRequest& lan) {
    // Panels other than the first get a default workspace, since the first panel's session keeps
    // it for all.
    if (panel != WorkspacePanel::primary) return {};
    if (const auto* rtc = peer.webrtc()) {
        const auto& offer = rtc->workspaceOffer();
        // A dynamic offer's own panelCount is ignored in favour of legacyCount.
        return SessionWorkspace::offered(offer.dynamic ? WorkspacePanel::legacyCount : offer.panelCount, offer.dynamic);
    }
    if (requested.desktop) return {};
    return SessionWorkspace::offered(WorkspacePanel::legacyCount, lan.dynamicWorkspace);
}

}  // namespace

// Members initialize in declaration order, and the later initializers read peer_, input_, panel_
// and requestedProfile_ because the pointer parameters are already moved from. Keep those four
// declared before workspace_ and capture_. Both pointers must be non-null.
HostSession::HostSession(std::shared_ptr<SessionPeer> peer, RegisteredDevice device,
                         std::shared_ptr<RemoteInput> input, WorkspacePanel panel, bool resume,
                         std::optional<Uuid> approvedWorkspaceEpoch, double now, LanRequest lan)
    : peer_(std::move(peer)),
      device_(std::move(device)),
      input_(std::move(input)),
      requestedProfile_(requestedProfileOf(*peer_, lan)),
      panel_(panel),
      resume_(resume),
      approvedWorkspaceEpoch_(std::move(approvedWorkspaceEpoch)),
      workspace_(workspaceOf(*peer_, panel_, requestedProfile_, lan)),
      capture_(requestedProfile_, initialDesktopQuality(requestedProfile_, *input_, now)),
      liveness_(now),
      videoFlow_(now) {}

// After revision 5 from one peer, 6 from any peer is accepted and makes that peer the holder, 5
// again from the holder is repeated, and 5 from another peer or 4 from anyone is rejected. A
// message without a revision is accepted only until the first one is recorded.
HostSession::FocusChange HostSession::focusChange(const Json* value, const PeerID& from) {
    if (!value) return focusRevision_ ? FocusChange::rejected() : FocusChange::accepted(std::nullopt);
    auto n = InputHandoff::wireInteger(value);
    if (!n || *n < 1) return FocusChange::rejected();
    if (!focusRevision_ || *n > *focusRevision_) {
        focusRevision_ = n;
        focusRevisionPeer_ = from;
        return FocusChange::accepted(n);
    }
    if (*n < *focusRevision_) return FocusChange::rejected();
    return focusRevisionPeer_ == from ? FocusChange::repeated(*n) : FocusChange::rejected();
}

bool HostSession::allowsAudioFocus(const Json* value, const PeerID& from) const {
    // A malformed value reads as nullopt, which never equals the recorded revision.
    if (focusRevision_) return focusRevisionPeer_ == from && InputHandoff::wireInteger(value) == focusRevision_;
    return !value && from == peer_->id();
}

}  // namespace quendrift
