// The one entry of every viewer control message, and the messages before a session.

#include "host/Host.hpp"

#include "core/Hex.hpp"
#include "core/WireFields.hpp"
#include "host/share/Texts.hpp"
#include "host/share/limits.hpp"
#include "platform/crypto/Crypto.hpp"
#include "transport/Peer.hpp"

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
    if (const auto& approval = *published_.approval; approval && approval->peer == peer) {
        peer->close();
        return;
    }
    if (startingShare_ && startingShare_->peer == peer) {
        peer->close();
        return;
    }
    if (message.exactNumber<std::int64_t>("version") != shareLimits::protocolVersion) {
        fail(peer, texts::share::versionUnsupported, "denied");
        return;
    }
    if (type == "status") {
        auto device = authenticate(peer, message);
        if (!device) return;
        const char* state = "online";
        if (!screenAvailable())
            state = "locked";
        else if (session_ || published_.approval->has_value())
            state = "busy";
        Json reply = connectionDetails(*peer);
        reply["type"] = "status";
        reply["state"] = state;
        peer->finish(reply);  // a status query always ends its connection
        return;
    }
    peer->close();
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
        fail(peer, texts::share::deviceRevoked, "revoked");
        return std::nullopt;
    }
    // From here on every refusal on this connection carries the connection details.
    if (auto* lan = dynamic_cast<Peer*>(peer.get())) lan->registeredDeviceID = found->id();
    return *found;
}

}  // namespace quendrift
