// A viewer connection closed: whatever it held is let go, and its session ends at once.

#include "host/Host.hpp"
#include "host/session/HostSession.hpp"

#include "host/Texts.hpp"

namespace quendrift {

void Host::peerClosed(const std::shared_ptr<SessionPeer>& peer) {
    localNetwork_->connections().remove(peer->id());
    vpnPeers_.erase(peer->id());
    if (shareStart_.belongsTo(peer)) shareStart_.replace(std::nullopt);
    if (const auto& approval = *published_.approval; approval && approval->peer == peer) takeApproval();
    auto session = this->session(*peer);
    if (!session) return;
    if (session->panel() == WorkspacePanel::primary) {
        std::string text(texts::host::primaryViewer);
        text += texts::host::viewerClosedSuffix;
        stop(text, errorCode::ended, true);
    } else if (isActive(session)) {
        stopAdditionalDisplay(session, session->panel().label() + texts::host::viewerClosedSuffix, errorCode::ended, true);
    }
}

}  // namespace quendrift
