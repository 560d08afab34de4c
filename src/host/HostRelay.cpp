// The coordinator's side of the signaling road: the relay road it owns, what that road asks of it,
// and the dashboard's operations on the remote settings.

#include "host/HostSession.hpp"

#include "host/Texts.hpp"
#include "host/relay/RelayHost.hpp"
#include "host/relay/RelayRoad.hpp"

namespace quendrift {

// The relay host's callbacks hold the coordinator weakly: a relay host that outlives it hands over no
// devices, no status and no probe answers, and closes the peers it still offers.
void Host::makeRelayRoad() {
    RelayRoad::Coordinator coordinator;
    coordinator.settings = [this]() -> const RemoteSettings& { return *published_.remoteSettings; };
    coordinator.publish = [this](const RemoteSettings& settings) {
        published_.remoteSettings = settings;
        updateVPN();
    };
    coordinator.notice = [this](const std::string& text) { published_.notice = text; };
    coordinator.status = [this](const std::string& text) { published_.relayStatus = text; };
    // A WebRTC viewer's prompt and its starting share end the same way: the peer closes at once, without
    // a message, since the road the message would travel is the one going away.
    coordinator.endSignalingUsers = [this] {
        if (browserSource_.lock()) endBrowserShare();
        if (session_ && session_->peer->webrtc()) stop(texts::host::relayChanged, errorCode::ended, false);
        const auto& approval = *published_.approval;
        if (approval && approval->peer->webrtc()) {
            if (auto taken = takeApproval()) taken->peer->close(true);
        }
        if (shareStart_ && shareStart_.current()->peer->webrtc()) {
            if (auto starting = shareStart_.take()) starting->peer->close(true);
        }
    };
    coordinator.startRelayHost = [this](const RelayProfile& profile) -> std::shared_ptr<RelayHost> {
        if (!platform_.https || !platform_.rtcEngine) {
            lifecycle_.error("No relay host runs: this run has no HTTPS client or no WebRTC engine");
            return nullptr;
        }
        std::weak_ptr<Host> weak = weak_from_this();
        RelayHost::Callbacks callbacks;
        callbacks.devices = [weak] {
            auto self = weak.lock();
            return self ? *self->published_.devices : std::vector<RegisteredDevice>{};
        };
        callbacks.status = [weak](const std::string& text) {
            if (auto self = weak.lock()) self->published_.relayStatus = text;
        };
        callbacks.inspectDirectProbe = [weak](RegisteredDevice device) { return probeScreen(weak, std::move(device)); };
        callbacks.offer = [weak](std::shared_ptr<RTCHostPeer> peer, RegisteredDevice device, bool resume) {
            auto self = weak.lock();
            if (!self) {
                peer->close();
                return;
            }
            self->acceptRelayOffer(peer, device, resume);
        };
        auto relayHost = RelayHost::make(RelayHost::Environment::of(queue_, platform_), profile, std::move(callbacks));
        relayHost->start();
        return relayHost;
    };
    coordinator.closeRelayHost = [](RelayHost& relayHost) { relayHost.close(); };
    coordinator.provisioningChanged = [this] {
        if (relay_) published_.relayProvisioning.setIfChanged(relay_->provisioning());
    };
    RelayRoad::DefaultServer defaults{configuration_.defaultSignal, configuration_.defaultSignalPin,
                                      configuration_.hostKeyBearer};
    relay_ = RelayRoad::make(queue_, configuration_.files, platform_.https, std::move(defaults), std::move(coordinator));
}

void Host::provisionRelayIfNeeded() { relay_->provisionIfNeeded(); }
void Host::setRelay(const std::optional<RelayProfile>& profile) { relay_->setRelay(profile); }
void Host::useDefaultRelay() { relay_->useDefaultRelay(); }

}  // namespace quendrift
