// The one entry of every viewer control message, and the messages before a session.

#include "host/Host.hpp"
#include "host/session/HostSession.hpp"

#include "core/Hex.hpp"
#include "core/UserCharacters.hpp"
#include "core/WireFields.hpp"
#include "host/panels/RouteGate.hpp"
#include "host/share/Texts.hpp"
#include "host/share/limits.hpp"
#include "platform/crypto/Crypto.hpp"
#include "transport/LanStream.hpp"
#include "webrtc/RTCHostPeer.hpp"

namespace quendrift {

bool Host::sameSecret(std::string_view a, std::string_view b) { return crypto::constantTimeEqual(a, b); }

std::string Host::digest(std::string_view token) { return hex(crypto::sha256(asBytes(token))); }

void Host::handle(const std::shared_ptr<SessionPeer>& peer, const Json& message) {
    wire::Message fields(message);
    auto type = fields.string("type");
    if (!type) {
        peer->close();
        return;
    }
    if (auto session = this->session(*peer)) {
        handleInSession(session, *type, fields);
        return;
    }
    handleBeforeSession(peer, *type, fields);
}

// The first check that decides ends the handling. A viewer that waits for the user or for its share to
// start sends nothing more: anything it sends closes it.
void Host::handleBeforeSession(const std::shared_ptr<SessionPeer>& peer, const std::string& type,
                               const wire::Message& message) {
    // A WebRTC viewer that asks for "ready" again may ask before its session exists.
    if (const auto* rtc = peer->webrtc();
        rtc && type == "workspaceReadyRequest" && rtc->workspaceOffer().supportsReadyRequest)
        return;
    if (const auto& approval = *published_.approval; approval && approval->peer == peer) {
        peer->close();
        return;
    }
    if (shareStart_.belongsTo(peer)) {
        peer->close();
        return;
    }
    if (message.exactNumber<std::int64_t>("version") != shareLimits::protocolVersion) {
        fail(peer, texts::share::versionUnsupported, errorCode::denied);
        return;
    }
    if (type == "pair") {
        pairingRequest(peer, message);
        return;
    }
    if (type == "status" || type == "connect") {
        auto device = authenticate(peer, message);
        if (!device) return;
        if (type == "connect") {
            connectRequest(peer, *device, message);
            return;
        }
        const char* state = "online";
        if (!screenAvailable())
            state = "locked";
        else if (session_ || published_.approval->has_value())
            state = "busy";
        Json reply = localNetwork_->connectionDetails(*peer);
        reply["type"] = "status";
        reply["state"] = state;
        peer->finish(reply);  // a status query always ends its connection
        return;
    }
    peer->close();
}

// Every failed check gets the same answer. Nothing changes before the code matched: a refused pairing
// keeps the ticket.
void Host::pairingRequest(const std::shared_ptr<SessionPeer>& peer, const wire::Message& message) {
    const auto& ticket = *published_.ticket;
    auto code = message.string("code");
    auto name = message.string("name");
    bool accepted = screenAvailable() && !session_ && !published_.approval->has_value() && !shareStart_ &&
                    published_.devices->size() <= shareLimits::maxDevicesBeforePairing && ticket &&
                    queue_.now() < ticket->expires && code && sameSecret(*code, ticket->code) && name;
    if (!accepted) {
        fail(peer, texts::share::pairingRefused, errorCode::denied);
        return;
    }
    localNetwork_->clearTicket();  // a code pairs at most one device
    auto deviceName = userCharacters::trimmingWhitespace(userCharacters::prefix(*name, hostLimits::pairingNameCharacters));
    if (deviceName.empty()) deviceName = texts::share::defaultDeviceName;
    published_.approval = Approval{peer, deviceName, Approval::Pair{}};
    peer->deadline(shareLimits::promptDeadline);
    peer->json({{"type", "pending"}});
    bringToFront();
}

// Reads what a "connect" asks for, refusing what no share can give, and hands the request on by panel.
void Host::connectRequest(const std::shared_ptr<SessionPeer>& peer, const RegisteredDevice& device,
                          const wire::Message& message) {
    auto panel = WorkspacePanel::primary;
    if (message.has("display")) {
        auto requested = WorkspacePanel::fromWireValue(message.field("display"));
        if (!requested) {
            fail(peer, texts::share::unsupportedPanel, errorCode::workspace);
            return;
        }
        panel = *requested;
    }
    bool fresh = !message.has("resume") || message.boolean("resume") == false;
    auto* lan = peer->lan();
    auto displayCreation = WorkspacePanel::displayCreationRequest(message.json(), lan != nullptr, panel, fresh);
    if (!displayCreation) {
        fail(peer, texts::share::unsupportedVirtualDisplay, errorCode::source);
        return;
    }
    std::optional<VirtualDisplayWorkspace::Mode> wideMode;
    bool wideMirror = false;
    if (message.has("workspaceWideMode")) {
        auto preset = message.string("workspaceWideMode");
        if (preset) wideMode = VirtualDisplayWorkspace::Mode::fromWidePreset(*preset);
        if (!fresh || panel == WorkspacePanel::primary || !wideMode) {
            fail(peer, texts::share::unsupportedWideDisplay, errorCode::source);
            return;
        }
        wideMirror = message.boolean("workspaceWideMirror").value_or(false);
    }
    if (lan) {
        auto abilities = peer->abilities();
        abilities.readConnect(message.json(), panel, fresh);
        lan->acceptAbilities(abilities);
    }

    bool resume = message.lenientBoolean("resume").value_or(false);
    if (panel == WorkspacePanel::primary) {
        requestShare(peer, device, resume);
        return;
    }
    requestAdditionalDisplay(peer, device, panel, message.string("workspace"), resume, wideMode, wideMirror,
                             *displayCreation);
}

// The device named by "id" whose token digest matches "token"; a refusal otherwise, the same for an
// unknown device, a token of the wrong length and a wrong token.
std::optional<RegisteredDevice> Host::authenticate(const std::shared_ptr<SessionPeer>& peer,
                                                   const wire::Message& message) {
    auto id = message.string("id");
    auto token = message.string("token");
    const RegisteredDevice* found = nullptr;
    if (id && token && token->size() == shareLimits::deviceTokenLength) {
        for (const auto& device : *published_.devices) {
            if (device.id() != *id) continue;
            if (sameSecret(digest(*token), device.tokenDigest())) found = &device;
            break;
        }
    }
    if (!found) {
        fail(peer, texts::share::deviceRevoked, errorCode::revoked);
        return std::nullopt;
    }
    // From here on every refusal on this connection carries the connection details.
    if (auto* lan = peer->lan()) {
        lan->proveDevice(found->id());
        localNetwork_->deviceProven(*peer);
    }
    RegisteredDevice device = *found;
    if (device.neverConnected) {
        device.neverConnected = false;
        auto devices = *published_.devices;
        for (auto& stored : devices)
            if (stored.id() == device.id()) stored.neverConnected = false;
        try {
            persist(devices);
        } catch (const std::exception& error) {
            // The device is in; only the list's note that it never connected stays behind on disk.
            lifecycle_.error("The first connection of a device could not be stored: ", error.what());
            published_.devices = std::move(devices);
        }
    }
    return device;
}

// An additional panel rides on the first panel of the same device: live, publishing, wide enough, with
// the same workspace secret, a device still registered under the same token, and the same kind of route.
RTCHostPeer::DirectRouteAvailability Host::workspaceRoute(const SessionPeer& peer, const RegisteredDevice& device,
                                                          WorkspacePanel panel, const std::string& workspace) const {
    using Route = RTCHostPeer::DirectRouteAvailability;
    if (!session_ || session_->device().id() != device.id() || !session_->readiness().publishing()) return Route::unavailable;
    if (panel.rawValue() > session_->workspace().panelCount()) return Route::unavailable;
    if (!session_->workspace().identifier() || !sameSecret(*session_->workspace().identifier(), workspace)) return Route::unavailable;
    if (!registered(device)) return Route::unavailable;
    return RouteGate::forRequest(peer, *session_->peer());
}

bool Host::checkWorkspace(const SessionPeer& peer, const RegisteredDevice& device, WorkspacePanel panel,
                          const std::string& workspace) const {
    return workspaceRoute(peer, device, panel, workspace) == RTCHostPeer::DirectRouteAvailability::verified;
}

const RegisteredDevice* Host::registered(const RegisteredDevice& device) const {
    for (const auto& stored : *published_.devices)
        if (stored.id() == device.id() && sameSecret(stored.tokenDigest(), device.tokenDigest())) return &stored;
    return nullptr;
}

}  // namespace quendrift
