// The dashboard's operations on the remote settings, forwarded to the relay road (made in makeRoads).

#include "host/HostSession.hpp"

#include "host/relay/RelayRoad.hpp"

namespace quendrift {

void Host::provisionRelayIfNeeded() { relay_->provisionIfNeeded(); }
void Host::setRelay(const std::optional<RelayProfile>& profile) { relay_->setRelay(profile); }
void Host::useDefaultRelay() { relay_->useDefaultRelay(); }
void Host::finishSignaling(double limit, std::function<void()> done) { relay_->finish(limit, std::move(done)); }

}  // namespace quendrift
