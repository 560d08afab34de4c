// The session record and the small rules of focus, input hand-off and sound scope.

#include "host/HostSession.hpp"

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

}  // namespace

// Members are initialised in the order the class declares them, not the order written here. The
// requested profile reads the member peer, already set by then, since the parameter has been moved
// from; profile in turn copies the requested one.
HostSession::HostSession(std::shared_ptr<SessionPeer> peer_, RegisteredDevice device_,
                         std::shared_ptr<RemoteInput> input_, WorkspacePanel panel_, bool resume_,
                         std::optional<Uuid> approvedWorkspaceEpoch_, double now, LanRequest lan)
    : peer(std::move(peer_)),
      device(std::move(device_)),
      input(std::move(input_)),
      requestedProfile(requestedProfileOf(*peer, lan)),
      panel(panel_),
      resume(resume_),
      approvedWorkspaceEpoch(std::move(approvedWorkspaceEpoch_)),
      profile(requestedProfile),
      lastSignal(now),
      videoFlow_(now) {
    // Further panels skip this and keep the defaults: no workspace identifier and a count of one.
    if (panel == WorkspacePanel::primary) {
        auto newWorkspace = [] { return Uuid::random().uuidString(); };
        if (const auto* rtc = peer->webrtc()) {
            const auto& offer = rtc->workspaceOffer();
            dynamicWorkspace = offer.dynamic;
            // A dynamic offer gets the legacy count whatever number it names. A fixed offer keeps
            // its number, and gets an identifier only above one: an offer of 1 has none, an offer
            // of 2 has one.
            if (offer.dynamic) {
                workspacePanels = WorkspacePanel::legacyCount;
                workspace = newWorkspace();
            } else {
                workspacePanels = offer.panelCount;
                if (offer.panelCount > 1) workspace = newWorkspace();
            }
        } else if (!requestedProfile.desktop) {
            dynamicWorkspace = lan.dynamicWorkspace;
            workspacePanels = WorkspacePanel::legacyCount;
            workspace = newWorkspace();
        }
    }

    // An adaptive desktop viewer starts at no more lines than the shared source has pixels.
    if (requestedProfile.desktop && requestedProfile.adaptive) {
        auto filter = input->source().filter();
        auto rect = filter.contentRect();
        // Points become pixels here: 1512 by 982 points at scale 2 give 1964, so a viewer with a
        // maximum of 1080 starts at 1080 and one with 2160 at 1964.
        double shorter = std::min(rect.width(), rect.height()) * filter.pointPixelScale();
        // Clamped before the cast, because converting a double outside the range of int is
        // undefined.
        int shorterSide = int(std::clamp(shorter, 0.0, double(std::numeric_limits<int>::max())));
        desktopQuality.emplace(std::min(requestedProfile.maxHeight, shorterSide), now);
        profile = requestedProfile.atHeight(desktopQuality->height);
    }
}

HostSession::FocusChange HostSession::focusChange(const Json* value, const PeerID& from) {
    // A message without a revision is accepted only until the first numbered one has been
    // recorded.
    if (!value) return focusRevision_ ? FocusChange::rejected() : FocusChange::accepted(std::nullopt);
    auto n = InputHandoff::wireInteger(value);
    if (!n || *n < 1) return FocusChange::rejected();
    // With 3 recorded, a 5 from another peer is accepted and makes that peer the holder. A second
    // 5 from it is a repeat, a 5 from anyone else is rejected, and so is a 4.
    if (!focusRevision_ || *n > *focusRevision_) {
        focusRevision_ = n;
        focusRevisionPeer_ = from;
        return FocusChange::accepted(n);
    }
    if (*n < *focusRevision_) return FocusChange::rejected();
    return focusRevisionPeer_ == from ? FocusChange::repeated(*n) : FocusChange::rejected();
}

bool HostSession::allowsAudioFocus(const Json* value, const PeerID& from) const {
    // Sound must name exactly the recorded revision and come from its peer; a newer number is
    // refused, as this check records nothing. Before any revision exists, only an unnumbered
    // message from the session's own peer passes.
    if (focusRevision_) return focusRevisionPeer_ == from && InputHandoff::wireInteger(value) == focusRevision_;
    return !value && from == peer->id();
}

}  // namespace quendrift
