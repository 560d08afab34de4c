#include "host/relay/RelayRoad.hpp"

#include "host/Texts.hpp"
#include "transport/SignalErrors.hpp"
#include "transport/SignalHTTP.hpp"

#include <algorithm>

namespace quendrift {

std::shared_ptr<RelayRoad> RelayRoad::make(MainQueue& queue, LocalFiles files,
                                           std::shared_ptr<platform::HttpsClients> https, DefaultServer defaults,
                                           Coordinator coordinator) {
    return std::shared_ptr<RelayRoad>(
        new RelayRoad(queue, std::move(files), std::move(https), std::move(defaults), std::move(coordinator)));
}

RelayRoad::RelayRoad(MainQueue& queue, LocalFiles files, std::shared_ptr<platform::HttpsClients> https,
                     DefaultServer defaults, Coordinator coordinator)
    : queue_(queue),
      files_(std::move(files)),
      https_(std::move(https)),
      defaults_(std::move(defaults)),
      coordinator_(std::move(coordinator)) {}

RelayRoad::~RelayRoad() {
    provisioningTask_.cancel();
    if (relayHost_) coordinator_.closeRelayHost(*relayHost_);
}

// ---- Settings --------------------------------------------------------------------------------------

bool RelayRoad::save(const RemoteSettings& settings) {
    auto authorized = settings.authorizedRoutes();
    try {
        files_.write(authorized.encode(), files_.file(RemoteSettings::fileName));
    } catch (const std::exception& error) {
        coordinator_.notice(error.what());
        return false;
    }
    bool relayChanged = coordinator_.settings().relay != authorized.relay;
    coordinator_.publish(authorized);
    if (relayChanged) configure();
    announce();
    return true;
}

void RelayRoad::configure() {
    coordinator_.endSignalingUsers();
    if (auto old = std::exchange(relayHost_, nullptr)) coordinator_.closeRelayHost(*old);
    coordinator_.status("");
    const auto& relay = coordinator_.settings().relay;
    if (relay && relay->isValid()) relayHost_ = coordinator_.startRelayHost(*relay);
}

// A save that fails changes nothing: provisioning goes on and no key is given back, since the old
// settings, which may still name that key, stay in force.
void RelayRoad::setRelay(const std::optional<RelayProfile>& profile) {
    if (profile && !profile->isValid()) {
        coordinator_.notice(texts::host::relayProfileInvalid);
        return;
    }
    RemoteSettings old = coordinator_.settings();
    RemoteSettings next = old;
    next.relay = profile;
    next.automaticRelay = std::nullopt;
    next.automaticRelayOff = profile ? std::nullopt : std::optional<bool>(true);
    if (!save(next)) return;
    cancelProvisioning();
    if (old.automaticRelay == true && old.relay && !(profile && *profile == *old.relay)) revoke(*old.relay);
}

void RelayRoad::useDefaultRelay() {
    RemoteSettings next = coordinator_.settings();
    next.automaticRelayOff = std::nullopt;
    if (!save(next)) return;
    // The user asks for the default server by hand: one that refused before gets one more chance.
    if (auto endpoint = defaults_.endpoint()) refusedServers_.erase(*endpoint);
    provisionIfNeeded();
    announce();
}

// ---- Host-key provisioning ---------------------------------------------------------------------------

RelayRoad::Provisioning RelayRoad::provisioning() const {
    if (provisioningTask_) return requesting_ ? Provisioning::requesting : Provisioning::waiting;
    const auto& settings = coordinator_.settings();
    if (settings.relay || settings.automaticRelayOff == true) return Provisioning::idle;
    auto endpoint = defaults_.endpoint();
    return endpoint && refusedServers_.contains(*endpoint) ? Provisioning::refused : Provisioning::idle;
}

void RelayRoad::provisionIfNeeded() {
    if (provisioningTask_ || finishing_) return;
    const auto& settings = coordinator_.settings();
    if (settings.relay || settings.automaticRelayOff == true) return;
    auto endpoint = defaults_.endpoint();
    if (!endpoint || !https_) return;
    if (refusedServers_.contains(*endpoint)) return;
    std::string pin = defaults_.pin();
    auto bearer = defaults_.bearer();
    // Nothing is asked of a server whose address, pin or request bearer fails the rules: the request
    // would carry the bearer to a server nobody vouched for.
    if (!RelayProfile{*endpoint, bearer.value_or(""), pin, false}.isValid()) {
        log_.error("The default signaling server cannot be asked for a host key: its address, pin or request "
                   "bearer is not valid. Endpoint: ", RelayProfile::shownEndpoint(*endpoint));
        refusedServers_.insert(*endpoint);
        announce();
        return;
    }
    auto id = ++lastProvisioningID_;
    provisioningID_ = id;
    requesting_ = true;
    nextRequest_.reset();
    provisioningTask_ =
        spawn(queue_, provision(weak_from_this(), id, *endpoint, std::move(pin), std::move(bearer), https_, keyWork_));
    announce();
}

Task<void> RelayRoad::provision(std::weak_ptr<RelayRoad> weak, std::uint64_t id, std::string endpoint,
                                std::string pin, std::optional<std::string> bearer,
                                std::shared_ptr<platform::HttpsClients> https, std::shared_ptr<KeyWork> work) {
    if (co_await isCancelled()) co_return;
    MainQueue& queue = co_await currentQueue();
    double delay = firstRetryDelay;
    for (;;) {
        if (auto self = weak.lock(); self && self->provisioningID_ == id) {
            self->requesting_ = true;
            self->announce();
        }
        // The request runs on by itself even when provisioning is cancelled meanwhile: a key the server
        // issued then is still handed over, and given back when it is no longer wanted.
        work->begin();
        auto request = spawn(queue, SignalHTTP::issueHostKey(endpoint, pin, bearer, https));
        std::optional<RelayProfile> issued;
        bool refused = false;
        try {
            issued = co_await request;
        } catch (const SignalServiceError& error) {
            refused = error.kind() == SignalServiceError::Kind::invalidConfiguration;
        } catch (...) {
        }
        auto self = weak.lock();
        if (!self) {
            // The agent is going away: the key it will never use goes back at once, in a task of its own
            // (this one was cancelled with the road, and would give up at its first wait).
            if (issued) {
                work->begin();
                spawn(queue, revocation(*issued, https, work));
            }
            work->end();
            co_return;
        }
        work->end();
        if (issued) {
            self->adopt(*issued, id);
            co_return;
        }
        if (refused) {
            self->refused(endpoint, id);
            co_return;
        }
        self->waiting(id, queue.now() + delay);
        self.reset();
        try {
            co_await sleep(delay);
        } catch (const CancellationError&) {
            co_return;
        }
        if (co_await isCancelled()) co_return;
        delay = std::min(delay * 2, maxRetryDelay);
    }
}

void RelayRoad::waiting(std::uint64_t id, double until) {
    if (id != provisioningID_) return;
    requesting_ = false;
    nextRequest_ = until;
    announce();
}

bool RelayRoad::release(std::uint64_t id) {
    if (id != provisioningID_) return false;
    provisioningTask_ = {};
    provisioningID_ = 0;
    requesting_ = false;
    nextRequest_.reset();
    announce();
    return true;
}

void RelayRoad::cancelProvisioning() {
    provisioningTask_.cancel();
    release(provisioningID_);
}

void RelayRoad::refused(const std::string& endpoint, std::uint64_t id) {
    log_.error("The default signaling server refused to issue a host key with an answer it cannot serve; it is "
               "not asked again. Endpoint: ", RelayProfile::shownEndpoint(endpoint));
    refusedServers_.insert(endpoint);
    release(id);
    announce();
}

void RelayRoad::adopt(const RelayProfile& issued, std::uint64_t id) {
    release(id);
    const auto& settings = coordinator_.settings();
    if (!finishing_ && !settings.relay && settings.automaticRelayOff != true) {
        RemoteSettings next = settings;
        next.relay = issued;
        next.automaticRelay = true;
        // A key that cannot be kept is given back rather than left issued and unused on the server.
        if (save(next)) return;
    }
    revoke(issued);
}

void RelayRoad::revoke(const RelayProfile& profile) {
    if (!https_) return;
    keyWork_->begin();
    spawn(queue_, revocation(profile, https_, keyWork_));
}

Task<void> RelayRoad::revocation(RelayProfile profile, std::shared_ptr<platform::HttpsClients> https,
                                 std::shared_ptr<KeyWork> work) {
    try {
        SignalHTTP http(std::move(profile), std::move(https));
        co_await http.revokeHostKey();
    } catch (...) {
    }
    work->end();
}

void RelayRoad::KeyWork::end() {
    if (--running > 0) return;
    for (auto& waiter : std::exchange(waiters, {})) waiter();
}

void RelayRoad::finish(double limit, std::function<void()> done) {
    finishing_ = true;
    cancelProvisioning();
    auto once = std::make_shared<std::function<void()>>(std::move(done));
    auto call = [once] {
        if (auto fn = std::exchange(*once, nullptr)) fn();
    };
    if (keyWork_->running == 0) {
        call();
        return;
    }
    keyWork_->waiters.push_back(call);
    queue_.after(limit, call);
}

}  // namespace quendrift
