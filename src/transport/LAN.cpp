/*
 * Decides by IPv4 address who may connect over the local network, and builds the listener and
 * service record viewers use to reach the agent. A remote endpoint is reduced to four bytes,
 * checked against the private ranges, then matched with the subnets of the machine's own
 * interfaces. Those are enumerated anew for each such check, so a network change counts from the
 * next connection on. Whatever cannot be read as IPv4, or fails to enumerate, ends in a refusal or
 * an empty list.
 */
#include "transport/LAN.hpp"

#include "core/Hex.hpp"
#include "core/RandomBytes.hpp"

#include <algorithm>
#include <cstring>

namespace quendrift::LAN {

using platform::Ipv4;

namespace {

std::optional<Ipv4> ipv4(ByteView bytes) {
    if (bytes.size() != 4) return std::nullopt;
    Ipv4 result;
    std::copy(bytes.begin(), bytes.end(), result.begin());
    return result;
}

bool isLinkLocal(const Ipv4& address) { return address[0] == 169 && address[1] == 254; }

}  // namespace

std::optional<Ipv4> remoteIpv4(const platform::Endpoint& remote) {
    const Bytes& address = remote.address;
    if (address.size() == 4) return ipv4(address);
    if (address.size() != 16) return std::nullopt;
    bool mapped = std::all_of(address.begin(), address.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                  address[10] == 0xff && address[11] == 0xff;
    if (!mapped) return std::nullopt;
    return ipv4(ByteView(address).subspan(12));
}

bool Address::includes(ByteView address) const {
    if (address.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (((value[i] ^ address[i]) & netmask[i]) != 0) return false;
    return true;
}

std::string Address::text() const { return platform::ipAddressText(value); }

std::vector<Address> addresses(const platform::Interfaces& interfaces, bool vpn) {
    auto entries = interfaces.list();
    if (!entries) return {};
    std::vector<Address> result;
    for (auto& entry : *entries) {
        auto kind = vpn ? platform::InterfaceKind::tunnel : platform::InterfaceKind::lan;
        if (entry.kind != kind || !entry.up || !entry.running) continue;
        auto value = ipv4(entry.address);
        auto netmask = ipv4(entry.netmask);
        // An entry whose address or netmask is not four bytes long, such as an IPv6 one, is
        // skipped.
        if (!value || !netmask) continue;
        if (!(vpn ? isTailnet(*value) : isPrivate(*value))) continue;
        result.push_back({*value, *netmask, entry.interface});
    }
    std::stable_sort(result.begin(), result.end(), [](const Address& a, const Address& b) {
        bool aLinkLocal = isLinkLocal(a.value), bLinkLocal = isLinkLocal(b.value);
        // When just one of the two is link-local, `a` comes first exactly if `b` is that one.
        if (aLinkLocal != bLinkLocal) return bLinkLocal;
        return a.interface < b.interface;
    });
    return result;
}

bool isPrivate(ByteView address) {
    if (address.size() != 4) return false;
    return address[0] == 10 || (address[0] == 172 && address[1] >= 16 && address[1] <= 31) ||
           (address[0] == 192 && address[1] == 168) || (address[0] == 169 && address[1] == 254);
}

bool isTailnet(ByteView address) { return address.size() == 4 && address[0] == 100 && address[1] >= 64; }

bool allows(const platform::Endpoint& remote, const platform::Interfaces& interfaces) {
    auto address = remoteIpv4(remote);
    if (!address) return false;
    if (*address == Ipv4{127, 0, 0, 1}) return true;
    if (!isPrivate(*address)) return false;
    auto lan = addresses(interfaces);
    return std::any_of(lan.begin(), lan.end(), [&](const Address& own) { return own.includes(*address); });
}

bool admits(std::size_t connectedPeers, const platform::Endpoint& remote, const platform::Interfaces& interfaces) {
    // The count is compared first, so a full table costs no interface enumeration.
    return connectedPeers < lanLimits::maxPeers && allows(remote, interfaces);
}

std::shared_ptr<platform::Listener> listener(const HostIdentity& identity, platform::Network& network,
                                             Ipv4 localBind, std::uint16_t port) {
    return network.makeTlsListener(*identity.identity, localBind, port);
}

bool discoveryAllowed(std::optional<std::uint16_t> readyPort, const std::optional<platform::Endpoint>& endpoint,
                      std::uint16_t port) {
    // An empty `readyPort` compares unequal to any port, so a listener that is not ready is not
    // advertised.
    return readyPort == port && endpoint && *endpoint == platform::Endpoint::v4({0, 0, 0, 0}, port);
}

platform::ServiceRecord discoveryService() {
    return {"Quendrift-" + hex(randomBytes(6)), "_quendrift._tcp", "local."};
}

}  // namespace quendrift::LAN

// Address and netmask, four bytes each, fill the 64 bits exactly. The hash covers the same three
// fields as operator==, so equal addresses hash alike; a field added to one must suit the other.
std::size_t std::hash<quendrift::LAN::Address>::operator()(const quendrift::LAN::Address& address) const noexcept {
    std::uint64_t packed = 0;
    for (auto b : address.value) packed = packed << 8 | b;
    for (auto b : address.netmask) packed = packed << 8 | b;
    return std::hash<std::uint64_t>()(packed) ^ (std::hash<std::string>()(address.interface) << 1);
}
