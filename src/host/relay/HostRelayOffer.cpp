// The coordinator's side of a relay offer: the new peer's callbacks and the share request it starts.

#include "host/Host.hpp"
#include "host/session/HostSession.hpp"

namespace quendrift {

void Host::acceptRelayOffer(const std::shared_ptr<RTCHostPeer>& peer, const RegisteredDevice& device, bool resume) {
    std::weak_ptr<Host> weak = weak_from_this();
    // The peer owns its callbacks: they hold it weakly, or it would never be released.
    std::weak_ptr<RTCHostPeer> weakPeer = peer;
    peer->onControlMessage = [weak, weakPeer](RTCHostPeer&, const Json& message) {
        auto host = weak.lock();
        auto viewer = weakPeer.lock();
        if (host && viewer) host->handle(viewer, message);
    };
    peer->onClose = [weak, weakPeer](RTCHostPeer&) {
        auto host = weak.lock();
        auto viewer = weakPeer.lock();
        if (host && viewer) host->peerClosed(viewer);
    };
    peer->onRouteInvalidated = [weak](RTCHostPeer& viewer) {
        if (auto host = weak.lock()) host->routeInvalidated(viewer);
    };
    // The sound channel's two events are the sound road's: it follows them once the share's capture is
    // prepared (before that the peer has no session whose sound they could concern).
    const auto& offer = peer->workspaceOffer();
    if (offer.panel == WorkspacePanel::primary)
        requestShare(peer, device, resume);
    else
        requestAdditionalDisplay(peer, device, offer.panel, offer.workspace, resume, offer.wideMode, offer.wideMirror,
                                 offer.displayCreation);
}

}  // namespace quendrift
