// Pairing a viewer on the local network: the one-time ticket with its link, and the connection details
// that replies to viewers carry.

#include "host/Host.hpp"
#include "host/HostSession.hpp"

#include "core/Hex.hpp"
#include "core/QuendriftError.hpp"
#include "core/RandomBytes.hpp"
#include "core/UrlComponents.hpp"
#include "core/UserCharacters.hpp"
#include "host/Texts.hpp"
#include "transport/LanStream.hpp"

#include <algorithm>

namespace quendrift {

// Each early return leaves the current ticket (and, unless it says otherwise, the notice) as it was.
void Host::createTicket(bool vpn) {
    if (vpn) return;
    if (!screenAvailable() || !*published_.listening || session_ || published_.approval->has_value() || !identity_)
        return;
    auto lan = lanAddresses();
    if (lan.empty()) {
        published_.notice = std::string(texts::host::noLANAddress);
        PairingProblem problem{PairingProblem::Kind::noLANPort};
        problem.port = configuration_.port;
        if (auto entries = platform_.interfaces->list())
            for (const auto& entry : *entries)
                if (entry.kind == platform::InterfaceKind::other && entry.up && LAN::isPrivate(entry.address) &&
                    std::find(problem.otherPorts.begin(), problem.otherPorts.end(), entry.interface) ==
                        problem.otherPorts.end())
                    problem.otherPorts.push_back(entry.interface);
        published_.pairingProblem = std::move(problem);
        return;
    }
    std::string code;
    try {
        code = hex(randomBytes(hostLimits::pairingCodeBytes));
    } catch (const std::exception& error) {
        published_.notice = localizedDescription(error);
        return;
    }
    auto link = pairingLink(lan.front().text(), code);
    if (link.empty()) {
        published_.notice = std::string(texts::host::pairingLinkFailed);
        return;
    }
    published_.ticket = PairingTicket{code, link, queue_.now() + hostLimits::ticketLifetime};
    published_.notice = std::string();
    published_.pairingProblem = std::nullopt;
    expiry_.cancel();
    std::weak_ptr<Host> weak = weak_from_this();
    expiry_ = queue_.after(hostLimits::ticketLifetime, [weak] {
        if (auto self = weak.lock()) self->clearTicket();
    });
}

void Host::clearTicket() {
    expiry_.cancel();
    expiry_ = {};
    published_.ticket = std::nullopt;
}

// quendrift://<LAN address>:<port>/pair?fingerprint=…&code=…&name=…, each value percent-encoded. The
// port is the one the listener is ready on, which is the service port except in tests that listen on
// port 0.
std::string Host::pairingLink(const std::string& address, const std::string& code) const {
    UrlComponents link;
    link.scheme = "quendrift";
    link.host = address;
    link.port = listener_ && listener_->port() ? *listener_->port() : configuration_.port;
    link.path = "/pair";
    link.query = encodeQueryItems({
        {"fingerprint", identity_->fingerprint},
        {"code", code},
        {"name", userCharacters::prefix(label_, hostLimits::pairingNameCharacters)},
    });
    return link.string();
}

// The relay profile carries the signaling access key: it goes only to a LAN viewer that proved the
// token of a device that is still registered, on this very connection.
Json Host::connectionDetails(const SessionPeer& peer) const {
    Json details = {{"remoteVersion", 1}};
    const auto& relay = published_.remoteSettings->relay;
    // A profile that may not be used (an endpoint with a user name or password …) goes to nobody.
    if (relay && relay->isValid() && provesRegisteredDevice(peer)) details["relay"] = relay->json();
    return details;
}

bool Host::provesRegisteredDevice(const SessionPeer& peer) const {
    const auto* lan = peer.lan();
    if (!lan || !lan->provenDevice()) return false;
    const auto& devices = *published_.devices;
    return std::any_of(devices.begin(), devices.end(),
                       [&](const RegisteredDevice& device) { return device.id() == *lan->provenDevice(); });
}

}  // namespace quendrift
