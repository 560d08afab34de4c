// The coordinator's side of the local network: loading what the listener needs, the listener's states,
// the admission of each new connection as a Peer, and the Bonjour advertisement that follows the
// discovery switch, the screen, the listener and the LAN addresses.

#include "host/Host.hpp"
#include "host/HostSession.hpp"

#include "core/QuendriftError.hpp"
#include "host/Texts.hpp"
#include "transport/LanAdmission.hpp"
#include "transport/Peer.hpp"

#include <cerrno>
#include <unordered_set>

namespace quendrift {

using platform::Listener;

// Once, at construction. Every failure leaves the LAN road down for the agent's lifetime and says why
// in the notice; the relay road does not depend on it.
void Host::listen() {
    if (listener_) return;
    std::filesystem::path reading;  // the local file being read, while one is
    try {
        std::error_code missing;
        reading = deviceFile_;
        if (std::filesystem::exists(deviceFile_, missing)) {
            auto devices = RegisteredDevice::decodeList(LocalFiles::read(deviceFile_));
            std::vector<std::string> deviceIDs;
            for (const auto& device : devices) deviceIDs.push_back(device.id());
            published_.devices = std::move(devices);
            // A viewer that reconnects after the agent restarted starts its connection by hand.
            sessionResume_.restarted(deviceIDs);
        }
        reading = configuration_.files.file(HostIdentity::fileName);
        identity_ = HostIdentity::load(configuration_.files);
        reading.clear();
        listener_ = LAN::listener(*identity_, *platform_.network, configuration_.localBind, configuration_.port);
    } catch (const std::exception& error) {
        // A file that exists and cannot be read or decoded is named, with what to do about it; it is
        // never replaced (a missing identity that cannot be stored is the plain error).
        std::error_code ignored;
        PairingProblem problem;
        problem.port = configuration_.port;
        if (!reading.empty() && std::filesystem::exists(reading, ignored)) {
            lifecycle_.error("Local connections stay off: cannot read ", reading.string(), ": ", error.what());
            published_.notice = texts::host::damagedFilePrefix + reading.string() + " (" +
                                localizedDescription(error) + ")." + texts::host::damagedFileAdvice;
            problem.kind = PairingProblem::Kind::fileUnreadable;
            problem.detail = reading.string() + " (" + error.what() + ")";
        } else if (!reading.empty()) {
            // The identity does not exist yet and could not be stored.
            lifecycle_.error("Local connections stay off: cannot store the identity in ",
                             configuration_.files.directory().string(), ": ", error.what());
            published_.notice = localizedDescription(error);
            problem.kind = PairingProblem::Kind::filesNotWritable;
            problem.detail = configuration_.files.directory().string() + " (" + error.what() + ")";
        } else {
            lifecycle_.error("Local connections stay off: ", error.what());
            published_.notice = localizedDescription(error);
            problem.kind = PairingProblem::Kind::listenerFailed;
            problem.detail = error.what();
        }
        published_.pairingProblem = std::move(problem);
        return;
    }

    std::weak_ptr<Host> weak = weak_from_this();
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
    tick();
}

// A failed or cancelled listener is never made again.
void Host::listenerStateChanged(Listener::State state, const std::optional<platform::NetworkError>& error) {
    switch (state) {
        case Listener::State::setup: break;
        case Listener::State::waiting: withdrawLANDiscovery(); break;
        case Listener::State::ready:
            published_.listening = true;
            updateLANDiscovery(lanAddresses());
            break;
        case Listener::State::failed: {
            withdrawLANDiscovery();
            published_.listening = false;
            published_.notice = texts::host::listenerFailedPrefix + (error ? error->description : std::string());
            PairingProblem problem{error && error->code == EADDRINUSE ? PairingProblem::Kind::portInUse
                                                                      : PairingProblem::Kind::listenerFailed};
            problem.port = configuration_.port;
            problem.detail = error ? error->description : std::string();
            lifecycle_.error("Local connections stay off: cannot listen on port ", problem.port, ": ", problem.detail);
            published_.pairingProblem = std::move(problem);
            auto failed = std::exchange(listener_, nullptr);
            failed->cancel();
            break;
        }
        case Listener::State::cancelled:
            withdrawLANDiscovery();
            published_.listening = false;
            listener_ = nullptr;
            break;
    }
}

// Admission is decided from the remote address before any byte is read; a refused connection is
// cancelled and never started. A peer has proved itself once it showed a device token or a pairing
// code that matched.
void Host::acceptConnection(std::shared_ptr<platform::Connection> connection) {
    std::weak_ptr<Host> weak = weak_from_this();
    if (!lanAdmission_) {
        lanAdmission_ = std::make_shared<LanAdmission>([weak](const Peer& peer) {
            auto self = weak.lock();
            if (!self) return false;
            const auto& approval = *self->published_.approval;
            return peer.provenDevice().has_value() || (approval && approval->peer.get() == &peer);
        });
    }
    auto decision =
        lanAdmission_->decide(connections_.size(), connection->remoteEndpoint(), *platform_.interfaces, queue_.now());
    if (!decision.admitted) {
        connection->cancel();
        return;
    }
    if (decision.displaced) decision.displaced->close(true);
    auto peer = Peer::make(
        queue_, std::move(connection),
        [weak](const std::shared_ptr<Peer>& peer, const Json& message) {
            if (auto self = weak.lock()) self->handle(peer, message);
        },
        [weak](const std::shared_ptr<Peer>& peer) {
            if (auto self = weak.lock()) self->peerClosed(peer);
        });
    connections_.add(peer);
    lanAdmission_->admitted(peer, queue_.now());
    peer->start();
}

std::vector<LAN::Address> Host::lanAddresses() const { return LAN::addresses(*platform_.interfaces); }

// Advertises while every condition holds, under a new random name for every new address set; any unmet
// condition withdraws. A record that cannot be made is tried again at the next call.
void Host::updateLANDiscovery(const std::vector<LAN::Address>& lan) {
    bool allowed = *published_.lanDiscoveryEnabled && screenAvailable() && listener_ &&
                   listener_->state() == Listener::State::ready && !lan.empty() &&
                   LAN::discoveryAllowed(listener_->port(), listener_->requiredLocalEndpoint(), configuration_.port);
    if (!allowed) {
        withdrawLANDiscovery();
        return;
    }
    std::unordered_set<LAN::Address> addresses(lan.begin(), lan.end());
    if (published_.lanDiscoveryAlias->has_value() && advertisedLAN_ == addresses) return;
    withdrawLANDiscovery();
    std::optional<platform::ServiceRecord> record;
    try {
        record = LAN::discoveryService();
    } catch (const std::exception&) {
        return;
    }
    listener_->setService(record);
    advertisedLAN_ = std::move(addresses);
    published_.lanDiscoveryAlias = record->name;
}

void Host::withdrawLANDiscovery() {
    if (!published_.lanDiscoveryAlias->has_value()) return;
    if (listener_) listener_->setService(std::nullopt);
    advertisedLAN_.clear();
    published_.lanDiscoveryAlias = std::nullopt;
}

void Host::setLANDiscovery(bool enabled) {
    if (enabled == *published_.lanDiscoveryEnabled) return;
    platform_.defaults->setBoolean(lanDiscoveryKey, enabled);
    published_.lanDiscoveryEnabled = enabled;
    updateLANDiscovery(lanAddresses());
}

void Host::updateVPN() {
    auto vpn = LAN::addresses(*platform_.interfaces, true);
    published_.vpnAddress.setIfChanged(vpn.empty() ? std::string() : vpn.front().text());
}

}  // namespace quendrift
