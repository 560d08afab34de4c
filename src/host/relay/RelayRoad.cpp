/*
 * Keeps the relay settings, the running relay host and an automatically issued host key in step. A
 * settings change is written to disk, published through the coordinator and, if the relay profile
 * changed, replaces the relay host. With no profile set and automatic relay not turned off, a
 * retrying coroutine asks the default server for a host key; an issued key is saved through the
 * same path or given back. An attempt id, zero when none runs, keeps a cancelled attempt from
 * touching the state of a newer one. Key requests and revocations are counted in a shared object
 * that can outlive the road.
 */
#include "host/relay/RelayRoad.hpp"

#include "host/Texts.hpp"
#include "transport/SignalErrors.hpp"
#include "transport/SignalHTTP.hpp"
#include "platform/net/HttpsClient.hpp"

#include <algorithm>

namespace quendrift {

// The road has to be owned by a shared_ptr, because provisioning takes weak_from_this() to notice
// when the road is gone.
std::shared_ptr<RelayRoad> RelayRoad::make(MainQueue& queue, LocalFiles files,
                                           std::shared_ptr<platform::HttpsClients> https, DefaultServer defaults,
                                           Coordinator& coordinator) {
    return std::shared_ptr<RelayRoad>(
        new RelayRoad(queue, std::move(files), std::move(https), std::move(defaults), coordinator));
}

RelayRoad::RelayRoad(MainQueue& queue, LocalFiles files, std::shared_ptr<platform::HttpsClients> https,
                     DefaultServer defaults, Coordinator& coordinator)
    : queue_(queue),
      files_(std::move(files)),
      https_(std::move(https)),
      defaults_(std::move(defaults)),
      coordinator_(coordinator) {}

// Only cancels and closes; an issued key stays in the settings for the next run. The coordinator
// is still called here, so it must outlive the road.
RelayRoad::~RelayRoad() {
    provisioningTask_.cancel();
    if (relayHost_) coordinator_.closeRelayHost(*relayHost_);
}

// ---- Settings --------------------------------------------------------------------------------------

bool RelayRoad::save(const RemoteSettings& settings) {
    // The file is written before anything in memory changes, so a failed write leaves the
    // published settings and the relay host as they were. What is stored, published and compared
    // is the result of authorizedRoutes(), not the caller's settings.
    auto authorized = settings.authorizedRoutes();
    try {
        files_.write(authorized.encode(), files_.file(RemoteSettings::fileName));
    } catch (const std::exception& error) {
        coordinator_.notice(error.what());
        return false;
    }
    // Compared before publishing replaces the old settings. A change that leaves the relay profile
    // alone does not restart the relay host.
    bool relayChanged = coordinator_.settings().relay != authorized.relay;
    coordinator_.publishSettings(authorized);
    if (relayChanged) configure();
    announce();
    return true;
}

// Users of the old signaling end first, then the old host closes, and only then may a new one
// start, so two hosts never poll side by side. Without a valid profile the road is left with no
// host.
void RelayRoad::configure() {
    coordinator_.endSignalingUsers();
    if (auto old = std::exchange(relayHost_, nullptr)) coordinator_.closeRelayHost(*old);
    // Cleared before the new host starts, so that a status line it reports is not wiped.
    coordinator_.relayStatus("");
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
    // A copy, because save() replaces the published settings and the old profile is still needed
    // afterwards to give its key back.
    RemoteSettings old = coordinator_.settings();
    RemoteSettings next = old;
    next.relay = profile;
    next.automaticRelay = std::nullopt;
    // Removing the profile also turns automatic relay off; otherwise the next provisionIfNeeded()
    // would fetch a new key straight away.
    next.automaticRelayOff = profile ? std::nullopt : std::optional<bool>(true);
    if (!save(next)) return;
    cancelProvisioning();
    // Only a key that was issued automatically is given back, and only once it is out of use.
    // Entering the very same profile by hand keeps the key and makes it a manual one, since
    // automaticRelay was reset above.
    if (old.automaticRelay == true && old.relay && !(profile && *profile == *old.relay)) revoke(*old.relay);
}

// An existing profile is left in place: provisionIfNeeded() then returns without asking for a key.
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
    // A running attempt takes precedence; the refused state is derived from the current default
    // endpoint, so it disappears when that endpoint changes.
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
        // Finds the faulty part by swapping in a well-formed 64-digit value. Address plus digest
        // without a pin tests the address, adding the real pin tests the pin, and if both pass
        // only the bearer is left.
        const std::string anyDigest(64, '0');
        Failure failure = !RelayProfile{*endpoint, anyDigest, "", false}.isValid()     ? Failure::endpointInvalid
                          : !RelayProfile{*endpoint, anyDigest, pin, false}.isValid() ? Failure::pinInvalid
                                                                                       : Failure::bearerInvalid;
        refusedServers_.insert(*endpoint);
        // No attempt runs here, so the current id is 0 and passes the check in failed().
        failed(0, failure, *endpoint, "");
        announce();
        return;
    }
    auto id = ++lastProvisioningID_;
    provisioningID_ = id;
    // Set before the task is spawned, so the announcement below already shows a request under way.
    requesting_ = true;
    nextRequest_.reset();
    provisioningTask_ =
        spawn(queue_, provision(weak_from_this(), id, *endpoint, std::move(pin), std::move(bearer), https_, keyWork_));
    announce();
}

// Holds the road weakly and has its own copies of what a request needs, as it may outlive the
// road. Failures other than a refusal are retried after firstRetryDelay, then twice, four and
// eight times that, capped at maxRetryDelay.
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
        // Stays in force for any exception the handlers below do not name.
        Failure failure = Failure::unreachable;
        std::string detail;
        try {
            issued = co_await request;
        } catch (const SignalServiceError& error) {
            // Only this kind ends the attempts for the endpoint; a denied bearer is retried like
            // an unreachable server.
            refused = error.kind() == SignalServiceError::Kind::invalidConfiguration;
            failure = refused ? Failure::invalidReply : Failure::accessDenied;
        } catch (const SignalError& error) {
            detail = "HTTP " + std::to_string(error.status);
            failure = error.status >= 300 && error.status < 400   ? Failure::redirected
                      : error.status >= 500 && error.status < 600 ? Failure::serverError
                                                                   : Failure::rejected;
        } catch (const platform::HttpsError& error) {
            using Kind = platform::HttpsError::Kind;
            detail = error.what();
            // Nobody cancels this request: a cancelled one failed the pin.
            failure = error.kind() == Kind::cancelled             ? Failure::pinMismatch
                      : error.kind() == Kind::certificateRejected ? Failure::certificateRejected
                                                                  : Failure::unreachable;
        } catch (...) {
        }
        auto self = weak.lock();
        if (!self) {
            // The agent is going away: the key it will never use goes back at once, in a task of its own
            // (this one was cancelled with the road, and would give up at its first wait).
            if (issued) {
                // Counted before the request's own end() below, so the count does not touch zero
                // between the two and release the waiters early.
                work->begin();
                spawn(queue, revocation(*issued, https, work));
            }
            work->end();
            co_return;
        }
        work->end();
        if (issued) {
            // Must precede adopt(), which resets the id; afterwards this call would be ignored and
            // the old failure would remain.
            self->failed(id, Failure::none, endpoint, "");
            self->adopt(*issued, id);
            co_return;
        }
        self->failed(id, failure, endpoint, detail);
        if (refused) {
            self->refused(endpoint, id);
            co_return;
        }
        self->waiting(id, queue.now() + delay);
        // A strong reference held through the sleep would keep the road alive, and its destructor,
        // which cancels this task, could not run.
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

// Returns false and changes nothing for an outdated id. If attempt 3 was cancelled and attempt 4
// runs, a late call from 3 cannot clear the state of 4.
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

// The stored failure outlives its attempt, so it is reported only while waiting for a retry or
// after a refusal.
RelayRoad::Failure RelayRoad::failure() const {
    auto state = provisioning();
    return state == Provisioning::waiting || state == Provisioning::refused ? failure_ : Failure::none;
}

void RelayRoad::failed(std::uint64_t id, Failure failure, const std::string& endpoint, const std::string& detail) {
    if (id != provisioningID_) return;
    failure_ = failure;
    // Repeated retries with the same failure are logged once. A success passes none and resets
    // this, so the same failure is logged again if it returns later.
    if (failure == logged_) return;
    logged_ = failure;
    const char* what = nullptr;
    switch (failure) {
        case Failure::none: return;
        case Failure::endpointInvalid: what = "its address is not an https address"; break;
        case Failure::pinInvalid: what = "its certificate pin is not 64 lower-case hexadecimal digits"; break;
        case Failure::bearerInvalid: what = "the request bearer is missing or not 64 lower-case hexadecimal digits"; break;
        case Failure::unreachable: what = "it did not answer"; break;
        case Failure::pinMismatch: what = "its certificate is not the one the pin names"; break;
        case Failure::certificateRejected: what = "its certificate is not trusted and no pin names it"; break;
        case Failure::accessDenied: what = "it refused the request bearer"; break;
        case Failure::redirected: what = "it answered with a redirect"; break;
        case Failure::serverError: what = "it failed with a server error"; break;
        case Failure::rejected: what = "it refused the request"; break;
        case Failure::invalidReply: what = "its answer is not a host key; it is not asked again"; break;
    }
    log_.error("No host key from the default signaling server: ", what, detail.empty() ? "" : " (" + detail + ")",
               ". Endpoint: ", RelayProfile::shownEndpoint(endpoint));
}

void RelayRoad::refused(const std::string& endpoint, std::uint64_t id) {
    // Recorded before release(), whose announcement then already shows the refusal. It is recorded
    // for an outdated attempt too, since it concerns the server.
    refusedServers_.insert(endpoint);
    release(id);
    announce();
}

// The current settings decide, not the id: during the request the user may have entered a profile
// or turned automatic relay off, and then the key is given back.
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
    // One attempt without retry. Errors are swallowed so that end() is reached either way; a
    // skipped end() would hold up finish() until its limit.
    try {
        SignalHTTP http(std::move(profile), std::move(https));
        co_await http.revokeHostKey();
    } catch (...) {
    }
    work->end();
}

void RelayRoad::KeyWork::end() {
    if (--running > 0) return;
    // The list is emptied before the calls, so each waiter runs once and may safely add another.
    for (auto& waiter : std::exchange(waiters, {})) waiter();
}

// Calls done exactly once: immediately if no key work is counted, otherwise when the count reaches
// zero or the limit passes, whichever is first. From here on no new provisioning starts.
void RelayRoad::finish(double limit, std::function<void()> done) {
    finishing_ = true;
    cancelProvisioning();
    // The relay host's polls end now, while the queue still runs to let their tasks unwind; closed
    // only when the road goes, they would stay suspended on requests nobody completes.
    if (auto old = std::exchange(relayHost_, nullptr)) coordinator_.closeRelayHost(*old);
    auto once = std::make_shared<std::function<void()>>(std::move(done));
    auto call = [once] {
        // The waiter and the timer share this function; the first to run takes it out and the
        // second finds it empty.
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
