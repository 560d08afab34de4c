#include "transport/LanAdmission.hpp"

#include "transport/LAN.hpp"
#include "transport/limits.hpp"

#include <algorithm>

namespace quendrift {

namespace {

// The address without its port, IPv4-mapped IPv6 written as the IPv4 address it carries.
Bytes hostOf(const platform::Endpoint& endpoint) {
    const Bytes& address = endpoint.address;
    bool mapped = address.size() == 16 &&
                  std::all_of(address.begin(), address.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                  address[10] == 0xff && address[11] == 0xff;
    return mapped ? Bytes(address.begin() + 12, address.end()) : address;
}

}  // namespace

LanAdmission::Decision LanAdmission::decide(std::size_t connected, const platform::Endpoint& remote,
                                            const platform::Interfaces& interfaces) {
    if (!LAN::allows(remote, interfaces)) return {};
    std::erase_if(peers_, [](const std::weak_ptr<Peer>& weak) {
        auto peer = weak.lock();
        return !peer || peer->closed();
    });
    auto host = hostOf(remote);
    std::shared_ptr<Peer> oldest;
    std::size_t unproven = 0;
    for (const auto& weak : peers_) {
        auto peer = weak.lock();
        if (hostOf(peer->remoteEndpoint()) != host || proven_(*peer)) continue;
        if (!oldest) oldest = peer;
        ++unproven;
    }
    if (unproven >= lanLimits::maxUnprovenPerAddress) return {true, oldest};
    if (connected >= lanLimits::maxPeers) return {};
    return {true, nullptr};
}

void LanAdmission::admitted(const std::shared_ptr<Peer>& peer) { peers_.push_back(peer); }

}  // namespace quendrift
