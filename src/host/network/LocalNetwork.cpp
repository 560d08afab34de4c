// The coordinator's side of the local network: loading what the listener needs, the listener's states,
// the admission of each new connection as a Peer, the Bonjour advertisement that follows the discovery
// switch, the screen, the listener and the LAN addresses; and pairing a viewer: the one-time ticket with
// its link, and the connection details that replies to viewers carry.

#include "host/network/LocalNetwork.hpp"

#include "core/Hex.hpp"
#include "core/QuendriftError.hpp"
#include "core/RandomBytes.hpp"
#include "core/UrlComponents.hpp"
#include "core/UserCharacters.hpp"
#include "host/session/HostSession.hpp"
#include "host/Texts.hpp"
#include "host/limits.hpp"
#include "platform/Clock.hpp"
#include "transport/LanAdmission.hpp"
#include "transport/LanStream.hpp"
#include "transport/Peer.hpp"

#include <algorithm>
#include <cerrno>
#include <unordered_set>

namespace quendrift {

namespace {

// Why the listener failed, in the notice's language where the system's error number says it; any
// other failure keeps the system's own words.
std::string listenerFailureReason(const std::optional<platform::NetworkError>& error, std::uint16_t port) {
    if (!error) return {};
    switch (error->code) {
        case EADDRINUSE: return texts::host::portInUsePrefix + std::to_string(port) + texts::host::portInUseSuffix;
        case EACCES: return texts::host::portRefusedPrefix + std::to_string(port) + texts::host::portRefusedSuffix;
        default: return error->description;
    }
}

}  // namespace

std::shared_ptr<LocalNetwork> LocalNetwork::make(Environment environment, const SessionDirectory& sessions,
                                                 Coordinator& coordinator) {
    return std::shared_ptr<LocalNetwork>(new LocalNetwork(std::move(environment), sessions, coordinator));
}

using platform::Listener;

// The relay road does not depend on the LAN road.
void LocalNetwork::listen() {
    if (listener_) return;
    std::filesystem::path reading;  // the local file being read, while one is
    try {
        std::error_code missing;
        reading = environment_.deviceFile;
        if (std::filesystem::exists(environment_.deviceFile, missing)) {
            // A viewer that reconnects after the agent restarted starts its connection by hand.
            coordinator_.devicesLoaded(RegisteredDevice::decodeList(LocalFiles::read(environment_.deviceFile)));
        }
        reading = environment_.files.file(HostIdentity::fileName);
        identity_ = environment_.loadIdentity(environment_.files);
        reading.clear();
        listener_ = LAN::listener(*identity_, *environment_.network, environment_.localBind, environment_.port);
    } catch (const std::exception& error) {
        // A file that exists and cannot be read or decoded is named, with what to do about it; it is
        // never replaced (a missing identity that cannot be stored is the plain error).
        std::error_code ignored;
        PairingProblem problem;
        problem.port = environment_.port;
        if (!reading.empty() && std::filesystem::exists(reading, ignored)) {
            lifecycle_.error("Local connections stay off: cannot read ", reading.string(), ": ", error.what());
            coordinator_.notice(texts::host::damagedFilePrefix + reading.string() + " (" + localizedDescription(error) +
                                ")." + texts::host::damagedFileAdvice);
            problem.kind = PairingProblem::Kind::fileUnreadable;
            problem.detail = reading.string() + " (" + error.what() + ")";
        } else if (!reading.empty()) {
            // The identity does not exist yet and could not be stored.
            folderNotWritable("Local connections stay off: cannot store the identity in ", error);
            return;
        } else {
            lifecycle_.error("Local connections stay off: ", error.what());
            coordinator_.notice(localizedDescription(error));
            problem.kind = PairingProblem::Kind::listenerFailed;
            problem.detail = error.what();
        }
        coordinator_.publishPairingProblem(std::move(problem));
        return;
    }

    // A damaged list is kept aside and the road runs without it: only paired viewers' places under a
    // flood depend on it, until each proves its token again.
    if (auto damage = provenAddresses_.load(clock::wallSinceReferenceDate())) {
        lifecycle_.error(ProvenAddresses::fileName, " could not be read, no address is trusted with a place yet: ",
                         damage->problem, damage->keptAside ? "; kept as " + damage->keptAside->filename().string() : "");
    }

    std::weak_ptr<LocalNetwork> weak = weak_from_this();
    std::weak_ptr<Listener> weakListener = listener_;
    listener_->setStateHandler([weak, weakListener](Listener::State state, const std::optional<platform::NetworkError>& error) {
        auto self = weak.lock();
        auto listener = weakListener.lock();
        if (!self || !listener || self->listener_ != listener) return;
        self->listenerStateChanged(state, error);
    });
    listener_->setNewConnectionHandler([weak](std::shared_ptr<platform::Connection> connection) {
        auto self = weak.lock();
        if (!self) {
            connection->cancel();
            return;
        }
        self->acceptConnection(std::move(connection));
    });
    listener_->start();
    coordinator_.tick();
}

// A failed or cancelled listener is never made again.
void LocalNetwork::listenerStateChanged(Listener::State state, const std::optional<platform::NetworkError>& error) {
    switch (state) {
        case Listener::State::setup: break;
        case Listener::State::waiting: withdrawDiscovery(); break;
        case Listener::State::ready:
            coordinator_.publishListening(true);
            updateDiscovery(addresses());
            break;
        case Listener::State::failed: {
            withdrawDiscovery();
            coordinator_.publishListening(false);
            coordinator_.notice(texts::host::listenerFailedPrefix + listenerFailureReason(error, environment_.port));
            PairingProblem problem{error && error->code == EADDRINUSE ? PairingProblem::Kind::portInUse
                                                                      : PairingProblem::Kind::listenerFailed};
            problem.port = environment_.port;
            problem.detail = error ? error->description : std::string();
            lifecycle_.error("Local connections stay off: cannot listen on port ", problem.port, ": ", problem.detail);
            coordinator_.publishPairingProblem(std::move(problem));
            auto failed = std::exchange(listener_, nullptr);
            failed->cancel();
            break;
        }
        case Listener::State::cancelled:
            withdrawDiscovery();
            coordinator_.publishListening(false);
            listener_ = nullptr;
            break;
    }
}

// Admission is decided from the remote address before any byte is read; a refused connection is
// cancelled and never started. A peer has proved itself once it showed a device token or a pairing
// code that matched; an address where a device's token was proved is trusted with a place.
void LocalNetwork::acceptConnection(std::shared_ptr<platform::Connection> connection) {
    std::weak_ptr<LocalNetwork> weak = weak_from_this();
    if (!lanAdmission_) {
        lanAdmission_ = std::make_shared<LanAdmission>([weak](const Peer& peer) {
            auto self = weak.lock();
            if (!self) return false;
            const auto& approval = self->coordinator_.pendingApproval();
            return peer.provenDevice().has_value() || (approval && approval->peer.get() == &peer);
        }, [weak](ByteView host) {
            auto self = weak.lock();
            return self && self->provenAddresses_.contains(host);
        });
    }
    auto decision =
        lanAdmission_->decide(connections_.size(), connection->remoteEndpoint(), *environment_.interfaces,
                              environment_.queue.now());
    if (!decision.admitted) {
        connection->cancel();
        return;
    }
    if (decision.displaced) decision.displaced->close(true);
    auto peer = Peer::make(
        environment_.queue, std::move(connection),
        [weak](const std::shared_ptr<Peer>& peer, const Json& message) {
            if (auto self = weak.lock()) self->coordinator_.viewerMessage(peer, message);
        },
        [weak](const std::shared_ptr<Peer>& peer) {
            if (auto self = weak.lock()) self->coordinator_.viewerClosed(peer);
        });
    connections_.add(peer);
    lanAdmission_->admitted(peer, environment_.queue.now());
    peer->start();
}

std::vector<LAN::Address> LocalNetwork::addresses() const { return LAN::addresses(*environment_.interfaces); }

// Advertises while every condition holds, under a new random name for every new address set; any unmet
// condition withdraws. A record that cannot be made is tried again at the next call.
void LocalNetwork::updateDiscovery(const std::vector<LAN::Address>& lan) {
    bool allowed = coordinator_.discoveryEnabled() && coordinator_.screenAvailable() && listener_ &&
                   listener_->state() == Listener::State::ready && !lan.empty() &&
                   LAN::discoveryAllowed(listener_->port(), listener_->requiredLocalEndpoint(), environment_.port);
    if (!allowed) {
        withdrawDiscovery();
        return;
    }
    std::unordered_set<LAN::Address> addresses(lan.begin(), lan.end());
    if (coordinator_.advertised() && advertisedLAN_ == addresses) return;
    withdrawDiscovery();
    std::optional<platform::ServiceRecord> record;
    try {
        record = LAN::discoveryService();
    } catch (const std::exception&) {
        return;
    }
    listener_->setService(record);
    advertisedLAN_ = std::move(addresses);
    coordinator_.publishDiscoveryAlias(record->name);
}

void LocalNetwork::withdrawDiscovery() {
    if (!coordinator_.advertised()) return;
    if (listener_) listener_->setService(std::nullopt);
    advertisedLAN_.clear();
    coordinator_.publishDiscoveryAlias(std::nullopt);
}

void LocalNetwork::setDiscovery(bool enabled) {
    if (enabled == coordinator_.discoveryEnabled()) return;
    environment_.defaults->setBoolean(discoveryKey, enabled);
    coordinator_.publishDiscoveryEnabled(enabled);
    updateDiscovery(addresses());
}

void LocalNetwork::updateVPN() {
    auto vpn = LAN::addresses(*environment_.interfaces, true);
    coordinator_.publishVPNAddress(vpn.empty() ? std::string() : vpn.front().text());
}


// Each early return leaves the current ticket (and, unless it says otherwise, the notice) as it was.
void LocalNetwork::createTicket(bool vpn) {
    if (vpn) return;
    if (!coordinator_.screenAvailable() || !coordinator_.listening() || sessions_.primary() ||
        coordinator_.pendingApproval().has_value() || !identity_)
        return;
    // Pairing ends in storing the device: a folder that cannot take it gets no link, rather than a
    // refusal after the user allowed.
    try {
        environment_.files.checkWritable();
    } catch (const std::exception& error) {
        folderNotWritable("No pairing link: cannot store devices in ", error);
        return;
    }
    auto lan = addresses();
    if (lan.empty()) {
        coordinator_.notice(std::string(texts::host::noLANAddress));
        PairingProblem problem{PairingProblem::Kind::noLANPort};
        problem.port = environment_.port;
        if (auto entries = environment_.interfaces->list())
            for (const auto& entry : *entries)
                if (entry.kind == platform::InterfaceKind::other && entry.up && LAN::isPrivate(entry.address) &&
                    std::find(problem.otherPorts.begin(), problem.otherPorts.end(), entry.interface) ==
                        problem.otherPorts.end())
                    problem.otherPorts.push_back(entry.interface);
        coordinator_.publishPairingProblem(std::move(problem));
        return;
    }
    std::string code;
    try {
        code = hex(randomBytes(hostLimits::pairingCodeBytes));
    } catch (const std::exception& error) {
        coordinator_.notice(localizedDescription(error));
        return;
    }
    auto link = pairingLink(lan.front().text(), code);
    if (link.empty()) {
        coordinator_.notice(std::string(texts::host::pairingLinkFailed));
        return;
    }
    coordinator_.publishTicket(PairingTicket{code, link, environment_.queue.now() + hostLimits::ticketLifetime});
    coordinator_.notice(std::string());
    coordinator_.publishPairingProblem(std::nullopt);
    expiry_.cancel();
    std::weak_ptr<LocalNetwork> weak = weak_from_this();
    expiry_ = environment_.queue.after(hostLimits::ticketLifetime, [weak] {
        if (auto self = weak.lock()) self->clearTicket();
    });
}

void LocalNetwork::clearTicket() {
    expiry_.cancel();
    expiry_ = {};
    coordinator_.publishTicket(std::nullopt);
}

// quendrift://<LAN address>:<port>/pair?fingerprint=…&code=…&name=…, each value percent-encoded. The
// port is the one the listener is ready on, which is the service port except in tests that listen on
// port 0.
std::string LocalNetwork::pairingLink(const std::string& address, const std::string& code) const {
    UrlComponents link;
    link.scheme = "quendrift";
    link.host = address;
    link.port = listener_ && listener_->port() ? *listener_->port() : environment_.port;
    link.path = "/pair";
    link.query = encodeQueryItems({
        {"fingerprint", identity_->fingerprint},
        {"code", code},
        {"name", userCharacters::prefix(environment_.label, hostLimits::pairingNameCharacters)},
    });
    return link.string();
}

// The relay profile carries the signaling access key: it goes only to a LAN viewer that proved the
// token of a device that is still registered, on this very connection.
Json LocalNetwork::connectionDetails(const SessionPeer& peer) const {
    Json details = {{"remoteVersion", 1}};
    const auto& relay = coordinator_.settings().relay;
    // A profile that may not be used (an endpoint with a user name or password …) goes to nobody.
    if (relay && relay->isValid() && provesRegisteredDevice(peer)) details["relay"] = relay->json();
    return details;
}

bool LocalNetwork::provesRegisteredDevice(const SessionPeer& peer) const {
    const auto* lan = peer.lan();
    if (!lan || !lan->provenDevice()) return false;
    const auto& devices = coordinator_.devices();
    return std::any_of(devices.begin(), devices.end(),
                       [&](const RegisteredDevice& device) { return device.id() == *lan->provenDevice(); });
}

void LocalNetwork::folderNotWritable(const char* why, const std::exception& error) {
    const std::string folder = environment_.files.directory().string();
    lifecycle_.error(why, folder, ": ", error.what());
    coordinator_.notice(localizedDescription(error));
    PairingProblem problem;
    problem.kind = PairingProblem::Kind::filesNotWritable;
    problem.port = environment_.port;
    problem.detail = folder + " (" + error.what() + ")";
    coordinator_.publishPairingProblem(std::move(problem));
}

void LocalNetwork::deviceProven(const SessionPeer& peer) {
    const auto* lan = peer.lan();
    if (!lan) return;
    const auto host = LanAdmission::hostOf(lan->remoteEndpoint());
    if (host == Bytes{127, 0, 0, 1}) return;
    try {
        provenAddresses_.add(host);
    } catch (const std::exception& error) {
        // The address is trusted until the agent ends all the same.
        lifecycle_.error("Cannot store ", ProvenAddresses::fileName, ": ", error.what());
    }
}

}  // namespace quendrift
