/*
 * Turns a guest's offer into a peer by handing it, the ICE servers and the answer argument to
 * EngineHostPeer::browser, along with dependencies copied from the stored environment.
 */
#include "browser/EngineGuestPeers.hpp"

#include "webrtc/EngineHostPeer.hpp"

namespace quendrift {

EngineGuestPeers::EngineGuestPeers(Environment environment) : environment_(std::move(environment)) {}

std::shared_ptr<RTCHostPeer> EngineGuestPeers::makeGuestPeer(std::string offer, std::vector<SignalHTTP::IceServer> ice,
                                                             Answer answer) {
    // A missing queue also gives null, and before any factory is made.
    if (!environment_.engine || !environment_.queue) return nullptr;
    // Later calls reuse this factory, so its network options stay as first set.
    if (!factory_) {
        platform::webrtc::FactoryOptions options;
        options.ignoreLoopbackNetworks = true;
        options.ignoreVpnNetworks = true;
        factory_ = environment_.engine->makeFactory(options);
    }
    EngineHostPeer::Dependencies dependencies{environment_.queue, factory_, environment_.teardown,
                                              environment_.interfaces};
    return EngineHostPeer::browser(std::move(dependencies), std::move(offer), std::move(ice), std::move(answer));
}

}  // namespace quendrift
