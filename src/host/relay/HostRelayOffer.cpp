// The coordinator's side of a relay offer: the new peer's callbacks and the share request it starts.

#include "host/HostSession.hpp"

#include "host/AppAudioRoad.hpp"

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
    peer->onRouteInvalidated = [weak, weakPeer](RTCHostPeer&) {
        auto host = weak.lock();
        auto viewer = weakPeer.lock();
        if (host && viewer) host->routeInvalidated(viewer);
    };
    peer->onAppAudioUnavailable = [weak](RTCHostPeer& viewer) {
        auto host = weak.lock();
        if (!host) return;
        if (auto session = host->session(viewer)) host->disableAppAudio(session, false);
    };
    peer->onAppAudioWritable = [weak](RTCHostPeer& viewer) {
        auto host = weak.lock();
        if (!host) return;
        if (auto session = host->session(viewer)) host->appAudio_->drain(session);
    };
    const auto& offer = peer->workspaceOffer();
    if (offer.panel == WorkspacePanel::primary)
        requestShare(peer, device, resume);
    else
        requestAdditionalDisplay(peer, device, offer.panel, offer.workspace, resume, offer.wideMode, offer.wideMirror,
                                 offer.displayCreation);
}

}  // namespace quendrift
