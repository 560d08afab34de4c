/*
 * Polls the mailbox of each registered device for share offers and direct probes, and in a second
 * loop checks whether the signalling service hands out a usable ICE configuration. start()
 * launches both loops; they hold the object weakly, so it can be destroyed while they wait. A
 * fetched message is checked in process() and then becomes either a peer passed to the offer
 * callback or a short-lived probe peer, at most one per device. Both loops feed the status text
 * that reportStatus() builds. close() is final: start() does nothing after it.
 */
#include "host/relay/RelayHost.hpp"

#include "core/WireFields.hpp"
#include "host/relay/Texts.hpp"
#include "platform/crypto/Crypto.hpp"
#include "transport/Mailbox.hpp"
#include "transport/RTCWorkspaceOffer.hpp"
#include "transport/SignalErrors.hpp"
#include "webrtc/EngineHostPeer.hpp"
#include "webrtc/RTCFrameIdentityCodec.hpp"
#include "webrtc/RTCProbeDescription.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quendrift {

namespace rtc = platform::webrtc;

namespace {

// Returns a pointer into the object, or null for a missing key; it must not outlive the message it
// was taken from.
const Json* member(const Json& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// All parameters are taken by value because the task runs on after refuse() has returned.
Task<void> deliverRefusal(std::shared_ptr<const SignalHTTP> http, Json message, std::string digest,
                          std::string direction) {
    try {
        co_await http->send(std::move(message), std::move(digest), std::move(direction));
    } catch (...) {
        // A refusal that cannot be delivered is lost: the viewer gives up on its own.
    }
}

}  // namespace

// Shared by the callbacks of one probe peer. A set task means that the probe's question has been
// taken, so further questions are ignored.
struct RelayHost::AnswerSlot {
    TaskHandle<void> task;
};

// The clock is not set here, so wallNow() falls back to the system clock. `queue` must outlive the
// relay host, which keeps a reference to it.
RelayHost::Environment RelayHost::Environment::of(MainQueue& queue, const platform::Platform& platform) {
    Environment environment;
    environment.queue = &queue;
    environment.engine = platform.rtcEngine;
    environment.frameEncoders = platform.rtcVideoEncoders;
    environment.https = platform.https;
    environment.interfaces = platform.interfaces;
    return environment;
}

// The object has to be owned by a shared_ptr from the start, because start() and
// startDirectProbe() call weak_from_this().
std::shared_ptr<RelayHost> RelayHost::make(Environment environment, RelayProfile profile, Callbacks callbacks) {
    return std::shared_ptr<RelayHost>(new RelayHost(std::move(environment), std::move(profile), std::move(callbacks)));
}

// The later initializers read the members, since the parameters have been moved from. This relies
// on environment_ and profile_ being declared before queue_ and http_.
RelayHost::RelayHost(Environment environment, RelayProfile profile, Callbacks callbacks)
    : environment_(std::move(environment)),
      queue_(*environment_.queue),
      profile_(std::move(profile)),
      http_(std::make_shared<SignalHTTP>(profile_, environment_.https)),
      callbacks_(std::move(callbacks)) {}

// Weak references have expired by now, so a probe's onClose only cancels its answer task and does
// not touch the map.
RelayHost::~RelayHost() { close(); }

// Seconds since the Unix epoch, the scale on which a message's `time` is compared.
double RelayHost::wallNow() const {
    if (environment_.wallClock) return environment_.wallClock();
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// ---- start and close --------------------------------------------------------------------------------

void RelayHost::start() {
    // A second start would set two polls running side by side.
    if (pollTask_ || closed_) return;
    status_ = texts::relay::checking;
    if (callbacks_.status) callbacks_.status(status_);
    std::weak_ptr<RelayHost> weak = weak_from_this();
    readinessTask_ = spawn(queue_, iceLoop(weak));
    pollTask_ = spawn(queue_, pollLoop(weak));
}

void RelayHost::close() {
    // Set first, so that a poll already past its fetches stops before it processes another
    // message.
    closed_ = true;
    pollTask_.cancel();
    readinessTask_.cancel();
    pollTask_ = {};
    readinessTask_ = {};
    // The map is emptied before any peer is closed: onClose looks the probe up in directProbes_
    // and would otherwise erase entries during the loop. The clear() is there because a moved-from
    // map has no guaranteed content.
    auto probes = std::move(directProbes_);
    directProbes_.clear();
    for (auto& [id, peer] : probes) peer->close(true);
}

void RelayHost::revokeDirectProbe(const std::string& deviceID) {
    auto found = directProbes_.find(deviceID);
    if (found == directProbes_.end()) return;
    // Taken out of the map before closing, so onClose finds no entry to remove, while this local
    // reference keeps the peer alive until close() has returned.
    auto peer = std::move(found->second);
    directProbes_.erase(found);
    peer->close(true);
}

// ---- the ICE-configuration check ----------------------------------------------------------------------

Task<void> RelayHost::iceLoop(std::weak_ptr<RelayHost> weak) {
    while (true) {
        if (co_await isCancelled()) co_return;
        std::shared_ptr<const SignalHTTP> http;
        // Only the HTTP client is kept across the request; the strong reference to the relay host
        // ends with this statement.
        if (auto self = weak.lock()) http = self->http_;
        if (!http) co_return;
        DirectSetup outcome = DirectSetup::unreachable;
        try {
            auto servers = co_await http->ice(true);
            // An empty server list is still a success: the service answered, only without STUN.
            outcome = servers.empty() ? DirectSetup::configuredWithoutSTUN : DirectSetup::configured;
        } catch (const SignalServiceError& error) {
            // A service error other than denied access counts as an invalid configuration; any
            // other exception, handled below, counts as unreachable.
            outcome = error.kind() == SignalServiceError::Kind::accessDenied ? DirectSetup::accessDenied
                                                                              : DirectSetup::invalidConfiguration;
        } catch (...) {
            outcome = DirectSetup::unreachable;
        }
        // The catch-all above also swallows a cancellation thrown by the request, so this check
        // keeps it from being reported as an unreachable service.
        if (co_await isCancelled()) co_return;
        if (auto self = weak.lock()) {
            self->directSetup_ = outcome;
            self->reportStatus();
        } else {
            co_return;
        }
        try {
            co_await sleep(iceCheckInterval);
        } catch (const CancellationError&) {
            co_return;
        }
    }
}

// The ICE outcome comes first; the mailbox state shows only once the configuration is usable. The
// callback is called each time, even if the text is the same as before.
void RelayHost::reportStatus() {
    namespace t = texts::relay;
    std::string text;
    switch (directSetup_) {
        case DirectSetup::checking: text = t::checking; break;
        case DirectSetup::accessDenied: text = t::accessDenied; break;
        case DirectSetup::invalidConfiguration: text = t::invalidConfiguration; break;
        case DirectSetup::unreachable: text = t::unreachable; break;
        case DirectSetup::configured:
        case DirectSetup::configuredWithoutSTUN: {
            bool stun = directSetup_ == DirectSetup::configured;
            // Empty means that no poll has given a result yet or that no device is registered,
            // which differs from false, where every fetch failed. Without STUN and with a
            // reachable mailbox, the text is `connected` followed by `withoutSTUNSuffix`.
            if (!mailboxReachable_)
                text = stun ? t::configuredWaiting : t::configuredWithoutSTUNWaiting;
            else
                text = std::string(*mailboxReachable_ ? t::connected : t::connectionFailed) +
                       (stun ? "" : t::withoutSTUNSuffix);
            break;
        }
    }
    status_ = text;
    if (callbacks_.status) callbacks_.status(status_);
}

// ---- the mailbox poll ---------------------------------------------------------------------------------

Task<void> RelayHost::pollLoop(std::weak_ptr<RelayHost> weak) {
    while (true) {
        if (co_await isCancelled()) co_return;
        if (weak.expired()) co_return;
        // The pause starts after the poll has finished, so polls never overlap, however long the
        // fetches take.
        co_await poll(weak);
        try {
            co_await sleep(pollInterval);
        } catch (const CancellationError&) {
            co_return;
        }
    }
}

// Failures end here as `succeeded` = false, so one device's broken fetch does not stop the others.
// Success without a message is possible and still shows that the mailbox was reached.
Task<void> RelayHost::fetch(std::shared_ptr<const SignalHTTP> http, RegisteredDevice device,
                            std::shared_ptr<std::vector<Fetched>> into) {
    Fetched fetched{device, std::nullopt, false};
    try {
        fetched.message = co_await http->receive(device.tokenDigest(), std::string(Mailbox::offerDirection));
        fetched.succeeded = true;
    } catch (...) {
        fetched.message.reset();
    }
    into->push_back(std::move(fetched));
}

// Collects what it needs under a short strong reference, fetches without one, then locks the
// object again to process the results. The relay host may have been closed or destroyed in
// between.
Task<void> RelayHost::poll(std::weak_ptr<RelayHost> weak) {
    std::vector<RegisteredDevice> devices;
    std::shared_ptr<const SignalHTTP> http;
    MainQueue* queue = nullptr;
    {
        auto self = weak.lock();
        if (!self) co_return;
        if (self->callbacks_.devices) devices = self->callbacks_.devices();
        if (devices.empty()) {
            // Without devices there is nothing to judge the mailbox by, so its state goes back to
            // unknown, and this is reported only if it was known before.
            if (self->mailboxReachable_) {
                self->mailboxReachable_.reset();
                self->reportStatus();
            }
            co_return;
        }
        http = self->http_;
        queue = &self->queue_;
    }

    // Every device's mailbox at once; the results in the order the fetches finish.
    auto results = std::make_shared<std::vector<Fetched>>();
    auto scope = co_await currentScope();
    std::vector<TaskHandle<void>> fetches;
    fetches.reserve(devices.size());
    for (const auto& device : devices) fetches.push_back(spawn(*queue, fetch(http, device, results), scope));
    // All fetches must be done before the results are read, because each one appends to the shared
    // vector.
    for (const auto& fetch : fetches) co_await fetch;
    if (co_await isCancelled()) co_return;

    auto self = weak.lock();
    if (!self || self->closed_) co_return;
    // One success is enough: if two of three fetches fail, the mailbox still counts as reachable.
    bool reachable = std::any_of(results->begin(), results->end(), [](const Fetched& f) { return f.succeeded; });
    // An empty optional equals neither true nor false, so the first result after a start or after
    // a time without devices is always reported.
    if (self->mailboxReachable_ != reachable) {
        self->mailboxReachable_ = reachable;
        self->reportStatus();
    }
    const double now = self->wallNow();
    std::erase_if(self->seen_, [now](const auto& entry) { return now - entry.second >= seenLifetime; });
    for (const auto& fetched : *results) {
        // An offer handed on may have closed this relay host (the settings changed under it).
        if (self->closed_) break;
        self->process(fetched, now);
    }
}

// The checks of one fetched message, in order; a message that fails one is dropped without a reply.
void RelayHost::process(const Fetched& fetched, double now) {
    if (!fetched.message || !fetched.message->is_object()) return;
    const Json& message = *fetched.message;
    const Json* type = member(message, "type");
    if (!type || !type->is_string()) return;
    const bool probe = *type == "directProbe";
    if (!probe && *type != "offer") return;
    const Json* requestValue = member(message, "request");
    if (!requestValue || !requestValue->is_string()) return;
    const std::string request = requestValue->get<std::string>();
    // The parsed value goes into the key below, so that the key does not depend on how the viewer
    // spelled the id.
    auto uuid = Uuid::parse(request);
    if (!uuid) return;
    const Json* timeValue = member(message, "time");
    if (!timeValue || !timeValue->is_number()) return;
    const double time = timeValue->get<double>();
    // Messages may be early or late by less than timeWindow; a difference of exactly timeWindow is
    // dropped.
    if (!std::isfinite(time) || !(now - time > -timeWindow && now - time < timeWindow)) return;
    const Json* sdpValue = member(message, "sdp");
    if (!sdpValue || !sdpValue->is_string()) return;
    const std::string& sdp = sdpValue->get_ref<const std::string&>();
    if (sdp.size() > sdpLimit) return;

    const auto& device = fetched.device;
    // The list is read again because the device may have been removed or given a new token during
    // the fetch. Id and digest must both still match.
    auto devices = callbacks_.devices ? callbacks_.devices() : std::vector<RegisteredDevice>{};
    bool registered = std::any_of(devices.begin(), devices.end(), [&](const RegisteredDevice& current) {
        return current.id() == device.id() && crypto::constantTimeEqual(current.tokenDigest(), device.tokenDigest());
    });
    if (!registered) return;

    const std::string key = device.id() + "/" + uuid->uuidString();
    // Recorded after every other check, so a rejected message does not use up its id, and before
    // the message is acted on, so a repeat is dropped even if the first was refused. The device id
    // in the key keeps the requests of two devices apart.
    if (seen_.count(key)) return;
    // A message dated ahead is remembered from its own date. With now at 1000 and time at 1010,
    // the entry ages from 1010; counted from 1000 it would expire 10 seconds sooner, while the
    // message could be acceptable for longer. seenLifetime must not be shorter than timeWindow for
    // this to hold.
    seen_[key] = std::max(now, time);

    if (probe) {
        startDirectProbe(message, device, request, sdp);
        return;
    }
    takeOffer(message, device, request, *uuid, time, sdp);
}

void RelayHost::takeOffer(const Json& message, const RegisteredDevice& device, const std::string& request,
                          const Uuid& uuid, double time, const std::string& sdp) {
    // From here on a failed check is answered with a refusal, unlike the silent drops in
    // process().
    if (wire::boolean(member(message, "directOnly")) != true) {
        refuse(device, request, errorCode::relay::directRequired, texts::relay::directRequired);
        return;
    }
    auto offer = RTCWorkspaceOffer::parse(message, true);
    if (!offer) {
        refuse(device, request, errorCode::relay::workspace, texts::relay::unsupportedRequest);
        return;
    }
    auto factory = offer->supportsH264WindowPosition ? windowPositionFactory() : directFactory();
    EngineHostPeer::Dependencies dependencies{&queue_, std::move(factory), environment_.teardown,
                                              environment_.interfaces};
    std::shared_ptr<RTCHostPeer> peer = EngineHostPeer::relay(std::move(dependencies), http_, profile_,
                                                              device.tokenDigest(), request, sdp, true, *offer, time,
                                                              false, uuid);
    // The record now listed replaces the fetched copy, whose approvals may have changed since; the
    // copy remains as a fallback.
    RegisteredDevice current = device;
    if (callbacks_.devices)
        for (auto& listed : callbacks_.devices())
            if (listed.id() == device.id()) {
                current = std::move(listed);
                break;
            }
    // true or 1 asks to resume.
    bool resume = wire::lenientBoolean(member(message, "resume")) == true;
    // The callback takes over the peer. Without one nobody would own it, so it is closed at once.
    if (callbacks_.offer)
        callbacks_.offer(std::move(peer), std::move(current), resume);
    else
        peer->close(true);
}

// Does not wait for delivery and keeps no handle to it. The text is optional; refusals of probes
// carry only a code. The request id in the direction ties the reply to the message it answers.
void RelayHost::refuse(const RegisteredDevice& device, const std::string& request, const std::string& code,
                       std::optional<std::string> message) {
    Json error{{"type", "error"}, {"code", code}};
    if (message) error["message"] = *message;
    spawn(queue_, deliverRefusal(http_, std::move(error), device.tokenDigest(), Mailbox::answerDirection(request)));
}

// ---- direct probes ------------------------------------------------------------------------------------

void RelayHost::startDirectProbe(const Json& message, const RegisteredDevice& device, const std::string& request,
                                 const std::string& sdp) {
    if (wire::boolean(member(message, "direct")) != true || !RTCProbeDescription::isDataOnly(sdp)) {
        refuse(device, request, errorCode::relay::probeInvalid);
        return;
    }
    // A second probe is refused while the first is in the map, which lasts until that one closes
    // or is revoked.
    if (directProbes_.count(device.id())) {
        refuse(device, request, errorCode::relay::probeBusy);
        return;
    }
    const bool extended = wire::boolean(member(message, "extendedDirectGathering")) == true;
    // Parsed from a message built here with this one flag, so other fields of the viewer's probe
    // have no effect on the peer.
    auto offer = RTCWorkspaceOffer::parse(Json{{"extendedDirectGathering", extended}}, true);
    if (!offer) return;  // a first panel with one flag always parses
    EngineHostPeer::Dependencies dependencies{&queue_, directFactory(), environment_.teardown,
                                              environment_.interfaces};
    auto peer = EngineHostPeer::relay(std::move(dependencies), http_, profile_, device.tokenDigest(), request, sdp,
                                      true, *offer, std::nullopt, true, std::nullopt);
    // The map holds the probe, since its callbacks refer to it only weakly. The entry is made
    // before preparation starts, so a close at any later point finds it.
    directProbes_[device.id()] = peer;

    auto slot = std::make_shared<AnswerSlot>();
    std::weak_ptr<RelayHost> weak = weak_from_this();
    std::weak_ptr<EngineHostPeer> weakPeer = peer;
    peer->onControlMessage = [weak, weakPeer, slot, device](RTCHostPeer&, const Json& question) {
        auto self = weak.lock();
        if (!self || slot->task) return;
        const Json* type = member(question, "type");
        const Json* nonce = member(question, "nonce");
        // A malformed question is ignored without filling the slot, so a valid one can still
        // follow.
        if (!type || *type != "directProbe" || !nonce || !nonce->is_string() ||
            !Uuid::parse(nonce->get_ref<const std::string&>()))
            return;
        slot->task = spawn(self->queue_, answerProbe(weak, weakPeer, device, nonce->get<std::string>()));
    };
    peer->onRouteInvalidated = [slot](RTCHostPeer& probe) {
        // Once a question has been taken, losing the route ends the probe; before that it stays
        // open and can still be asked.
        if (slot->task) probe.close(true);
    };
    const std::string id = device.id();
    peer->onClose = [weak, slot, id](RTCHostPeer& probe) {
        // The answer is stopped even when the relay host is already gone, hence before the lock.
        slot->task.cancel();
        slot->task = {};
        auto self = weak.lock();
        if (!self) return;
        auto found = self->directProbes_.find(id);
        // After a revocation the device may already have a new probe under the same id; comparing
        // the pointers keeps the old one's close from removing it.
        if (found == self->directProbes_.end() || found->second.get() != &probe) return;
        // The probe is still inside its own close: it is released on a later turn.
        self->queue_.post([released = std::move(found->second)] {});
        self->directProbes_.erase(found);
    };
    // Called last, so that no event of the probe can arrive before its callbacks are in place.
    peer->prepareDirectProbe();
}

// Sends nothing if the inspection throws, gives no result or is cancelled; the viewer then gets no
// acknowledgement. The nonce goes back as it was sent, so the viewer can match the answer to its
// question.
Task<void> RelayHost::answerProbe(std::weak_ptr<RelayHost> weak, std::weak_ptr<EngineHostPeer> weakPeer,
                                  RegisteredDevice device, std::string nonce) {
    std::function<Task<std::optional<DirectProbeScreen>>(RegisteredDevice)> inspect;
    // The callback is copied because the relay host that owns it may be destroyed while the
    // inspection is suspended.
    if (auto self = weak.lock()) inspect = self->callbacks_.inspectDirectProbe;
    if (!inspect) co_return;
    std::optional<DirectProbeScreen> screen;
    try {
        screen = co_await inspect(std::move(device));
    } catch (...) {
        co_return;
    }
    if (!screen || co_await isCancelled()) co_return;
    auto peer = weakPeer.lock();
    // The probe may have closed during the inspection, so it is looked up and checked again before
    // the answer is queued.
    if (!peer || peer->closed()) co_return;
    // Lost when the route is not freshly verified now: the viewer asks again with a new probe.
    peer->enqueueControl(Json{{"type", "directProbeAck"}, {"nonce", nonce}, {"screen", std::string(wireName(*screen))}});
}

// ---- factories and rules ------------------------------------------------------------------------------

std::shared_ptr<rtc::PeerConnectionFactory> RelayHost::makeFactory(
    rtc::Engine& engine, const std::shared_ptr<rtc::FrameEncoderFactory>& frameEncoders, bool directOnly,
    bool windowPosition) {
    rtc::FactoryOptions options;
    // A direct-only factory leaves loopback and VPN networks out of gathering; both callers below
    // ask for that.
    options.ignoreLoopbackNetworks = directOnly;
    options.ignoreVpnNetworks = directOnly;
    // Without the platform's encoders, the engine's own (which carry no frame identity).
    if (windowPosition && frameEncoders) options.encoderFactory = std::make_shared<RTCFrameIdentityEncoderFactory>(frameEncoders);
    return engine.makeFactory(options);
}

std::shared_ptr<rtc::PeerConnectionFactory> RelayHost::directFactory() {
    // Created on first use and then shared by offers and probes alike.
    if (!directFactory_) directFactory_ = makeFactory(*environment_.engine, environment_.frameEncoders, true, false);
    return directFactory_;
}

std::shared_ptr<rtc::PeerConnectionFactory> RelayHost::windowPositionFactory() {
    // Kept apart from directFactory_ because the encoder factory is part of the options a factory
    // is created with and so cannot be chosen per peer.
    if (!windowPositionFactory_)
        windowPositionFactory_ = makeFactory(*environment_.engine, environment_.frameEncoders, true, true);
    return windowPositionFactory_;
}

}  // namespace quendrift
