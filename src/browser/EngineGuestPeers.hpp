#pragma once

#include "browser/BrowserShare.hpp"

#include "platform/MainQueue.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/net/Interfaces.hpp"
#include "platform/webrtc/Engine.hpp"

#include <memory>

namespace quendrift {

// The guests' peers over the WebRTC engine that serves every remote viewer: direct-only browser peers
// that are never relayed, made from one factory of their own that gathers no candidate on loopback or
// VPN adapters, so that the route a guest proves is a direct one. The coordinator holds one and hands
// it to each share it makes.
class EngineGuestPeers final : public BrowserShare::GuestPeers {
public:
    struct Environment {
        MainQueue* queue = nullptr;
        std::shared_ptr<platform::webrtc::Engine> engine;  // none: no guest can be connected
        std::shared_ptr<SerialQueue> teardown;              // where closed peers release their connection
        std::shared_ptr<const platform::Interfaces> interfaces;
    };

    explicit EngineGuestPeers(Environment environment);

    // Null without an engine: the share then ends as a connection that closed.
    std::shared_ptr<RTCHostPeer> makeGuestPeer(std::string offer, std::vector<SignalHTTP::IceServer> ice,
                                               Answer answer) override;

private:
    Environment environment_;
    std::shared_ptr<platform::webrtc::PeerConnectionFactory> factory_;  // made for the first guest
};

}  // namespace quendrift
