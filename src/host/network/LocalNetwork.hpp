#pragma once

#include "core/Approval.hpp"
#include "core/HostIdentity.hpp"
#include "core/JsonCoding.hpp"
#include "core/LocalFiles.hpp"
#include "core/PairingTicket.hpp"
#include "core/ProvenAddresses.hpp"
#include "core/RegisteredDevice.hpp"
#include "core/RemoteSettings.hpp"
#include "host/network/PairingProblem.hpp"
#include "host/session/SessionDirectory.hpp"
#include "host/network/ViewerConnections.hpp"
#include "platform/Defaults.hpp"
#include "platform/Log.hpp"
#include "platform/MainQueue.hpp"
#include "platform/net/Interfaces.hpp"
#include "platform/net/Listener.hpp"
#include "platform/net/Network.hpp"
#include "transport/LAN.hpp"
#include "transport/SessionPeer.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace quendrift {

class LanAdmission;
namespace platform {
class Connection;
}

// The coordinator's side of the local network: the agent's TLS identity and the LAN listener (loaded
// and started once, never again after a failure), the admission of each new connection and the table of
// those admitted, the Bonjour advertisement that follows the discovery switch, the screen, the listener
// and the LAN addresses, the pairing ticket with its link, and the connection details replies to viewers
// carry.
//
// What it publishes (listening, discovery, the ticket, why nobody can pair, the VPN address) is the
// coordinator's published state, written only through Coordinator. Main queue only; the handlers it
// installs hold it weakly.
class LocalNetwork : public std::enable_shared_from_this<LocalNetwork> {
public:
    // The stored default behind the LAN-discovery switch; absent reads as off.
    static constexpr const char* discoveryKey = "quendrift.lan-discovery-enabled";

    // What the local network asks of the coordinator besides the sessions.
    class Coordinator {
    public:
        virtual bool screenAvailable() const = 0;
        // The approval waiting for the user (its peer is admitted as proven).
        virtual const std::optional<Approval>& pendingApproval() const = 0;
        virtual const RemoteSettings& settings() const = 0;
        virtual const std::vector<RegisteredDevice>& devices() const = 0;
        // devices.json as read at start: published, and none of them resumes without a person.
        virtual void devicesLoaded(std::vector<RegisteredDevice> devices) = 0;
        // The dashboard's notice line.
        virtual void notice(const std::string& text) = 0;
        // The published state of the local network, and the publication of each of its properties.
        virtual bool listening() const = 0;
        virtual bool discoveryEnabled() const = 0;
        virtual bool advertised() const = 0;  // a discovery alias is published
        virtual void publishListening(bool listening) = 0;
        virtual void publishDiscoveryEnabled(bool enabled) = 0;
        virtual void publishDiscoveryAlias(std::optional<std::string> alias) = 0;
        virtual void publishTicket(std::optional<PairingTicket> ticket) = 0;
        virtual void publishPairingProblem(std::optional<PairingProblem> problem) = 0;
        virtual void publishVPNAddress(const std::string& address) = 0;
        // One control message from an admitted connection, and its close.
        virtual void viewerMessage(const std::shared_ptr<SessionPeer>& peer, const Json& message) = 0;
        virtual void viewerClosed(const std::shared_ptr<SessionPeer>& peer) = 0;
        // The coordinator's periodic step, run once when the listener has started.
        virtual void tick() = 0;

    protected:
        ~Coordinator() = default;
    };

    // What the local network is built on.
    struct Environment {
        MainQueue& queue;
        std::shared_ptr<platform::Network> network;
        std::shared_ptr<platform::Interfaces> interfaces;
        std::shared_ptr<platform::Defaults> defaults;
        LocalFiles files;  // identity.json
        std::filesystem::path deviceFile;  // devices.json
        std::uint16_t port = LAN::servicePort;
        platform::Ipv4 localBind{0, 0, 0, 0};
        std::string label;  // the computer's name as viewers see it in pairing
        std::function<HostIdentity(const LocalFiles&)> loadIdentity;  // the configuration's
    };

    static std::shared_ptr<LocalNetwork> make(Environment environment, const SessionDirectory& sessions,
                                              Coordinator& coordinator);

    // Once, at start: devices.json and the identity are read, and the listener starts. Every failure
    // leaves the LAN road down for the agent's lifetime and says why in the notice.
    void listen();

    // The agent's TLS identity once loaded, and the LAN listener while one runs.
    const std::optional<HostIdentity>& identity() const { return identity_; }
    const std::shared_ptr<platform::Listener>& listener() const { return listener_; }
    // Every viewer connection the LAN listener admitted and that has not closed.
    const ViewerConnections& connections() const { return connections_; }
    ViewerConnections& connections() { return connections_; }

    std::vector<LAN::Address> addresses() const;
    // Advertises while every condition holds; any unmet condition withdraws.
    void updateDiscovery(const std::vector<LAN::Address>& lan);
    void updateDiscovery() { updateDiscovery(addresses()); }
    // The dashboard's LAN-discovery switch: stored, published, and the advertisement follows.
    void setDiscovery(bool enabled);
    // Removes the Bonjour advertisement, if any.
    void withdrawDiscovery();
    void updateVPN();

    // The dashboard's "pairing code": a new ticket with its link, valid 120 s (only with `vpn` false).
    void createTicket(bool vpn = false);
    void clearTicket();
    // The keys merged into replies to a viewer: "remoteVersion" 1 and, only for a LAN viewer that proved
    // the token of a registered device on this connection, the relay profile as "relay".
    Json connectionDetails(const SessionPeer& peer) const;
    // The peer is a LAN viewer that proved the token of a device that is still registered.
    bool provesRegisteredDevice(const SessionPeer& peer) const;
    // A LAN viewer proved a registered device's token, or paired a device the user allowed: its address
    // is trusted with a place from now on, also after a restart (not 127.0.0.1, which every local user
    // shares). Nothing else adds an address.
    void deviceProven(const SessionPeer& peer);
    // The addresses so trusted, newest first.
    const ProvenAddresses& provenAddresses() const { return provenAddresses_; }

private:
    LocalNetwork(Environment environment, const SessionDirectory& sessions, Coordinator& coordinator)
        : environment_(std::move(environment)),
          sessions_(sessions),
          coordinator_(coordinator),
          provenAddresses_(environment_.files) {}
    void listenerStateChanged(platform::Listener::State state, const std::optional<platform::NetworkError>& error);
    void acceptConnection(std::shared_ptr<platform::Connection> connection);
    std::string pairingLink(const std::string& address, const std::string& code) const;
    // The private folder cannot take what pairing stores: logged after `why`, the notice, and the
    // pairing problem naming the folder.
    void folderNotWritable(const char* why, const std::exception& error);

    Environment environment_;
    const SessionDirectory& sessions_;
    Coordinator& coordinator_;
    const Log lifecycle_{"lifecycle"};
    std::optional<HostIdentity> identity_;
    std::shared_ptr<platform::Listener> listener_;
    std::unordered_set<LAN::Address> advertisedLAN_;  // the addresses of the current advertisement
    ViewerConnections connections_;
    ProvenAddresses provenAddresses_;              // read in listen()
    std::shared_ptr<LanAdmission> lanAdmission_;  // which new LAN connection gets a place; made at the first
    WorkItem expiry_;                              // the ticket's
};

}  // namespace quendrift
