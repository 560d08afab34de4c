#pragma once

#include "core/HostIdentity.hpp"
#include "platform/Bytes.hpp"
#include "platform/net/Endpoint.hpp"
#include "platform/net/Interfaces.hpp"
#include "platform/net/Listener.hpp"
#include "platform/net/Network.hpp"
#include "platform/net/ServiceAdvertiser.hpp"
#include "transport/limits.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// How the agent stands on the local network: its LAN addresses, which viewers it admits, the TLS
// listener they reach, and the service it is found under. Stateless; main queue.
namespace quendrift::LAN {

inline constexpr std::uint16_t servicePort = lanLimits::servicePort;

// One IPv4 address of the machine on a LAN interface.
struct Address {
    platform::Ipv4 value{};
    platform::Ipv4 netmask{};
    std::string interface;

    // Whether `address` (4 bytes) lies in this address's subnet.
    bool includes(ByteView address) const;
    std::string text() const;  // dotted decimal of `value`
    bool operator==(const Address&) const = default;
};

// The machine's current LAN addresses, read afresh: up and running LAN interfaces with a private (or
// link-local) IPv4 address and a netmask. Routable addresses come first, link-local ones last; each
// group by interface name, equal names in the system's order. The first is the address the dashboard
// shows and pairing links carry. An enumeration failure gives an empty list.
// With `vpn`, the same for tunnel interfaces with an address in the VPN block instead.
std::vector<Address> addresses(const platform::Interfaces& interfaces, bool vpn = false);

// 10/8, 172.16/12, 192.168/16 or the link-local 169.254/16; false unless exactly 4 bytes.
bool isPrivate(ByteView address);
// 100.64.0.0 up to 100.255.255.255 (the first byte 100, the second 64 or more); false unless 4 bytes.
bool isTailnet(ByteView address);

// Whether a viewer connecting from `remote` may be served: exactly 127.0.0.1, or a private IPv4
// address (IPv4-mapped IPv6 included) inside the subnet of one of the current LAN addresses.
bool allows(const platform::Endpoint& remote, const platform::Interfaces& interfaces);

// The IPv4 address of an endpoint: its own, or the one inside an IPv4-mapped IPv6 address (ten zero
// bytes, two 0xff bytes, then the IPv4 address).
std::optional<platform::Ipv4> remoteIpv4(const platform::Endpoint& remote);

// The decision for a new connection, made before any byte of it is read: fewer than maxPeers viewer
// connections exist and allows() accepts its address.
bool admits(std::size_t connectedPeers, const platform::Endpoint& remote, const platform::Interfaces& interfaces);

// The TLS 1.3 listener with the host identity on `localBind`:`port`, TCP no-delay, made but not
// started. Throws when the platform refuses the identity.
std::shared_ptr<platform::Listener> listener(const HostIdentity& identity, platform::Network& network,
                                             platform::Ipv4 localBind = {0, 0, 0, 0}, std::uint16_t port = servicePort);

// Whether a ready listener may be advertised: it is ready on `port` and bound to 0.0.0.0:`port`.
bool discoveryAllowed(std::optional<std::uint16_t> readyPort, const std::optional<platform::Endpoint>& endpoint,
                      std::uint16_t port = servicePort);

// A new service record: "Quendrift-" and 12 random lower-case hexadecimal digits, "_quendrift._tcp",
// "local.", no TXT record. Throws QuendriftError when secure random bytes cannot be made.
platform::ServiceRecord discoveryService();

}  // namespace quendrift::LAN

template <>
struct std::hash<quendrift::LAN::Address> {
    std::size_t operator()(const quendrift::LAN::Address& address) const noexcept;
};
