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
                                            const platform::Interfaces& interfaces, double now) {
    if (!LAN::allows(remote, interfaces)) return {};
    std::erase_if(places_, [](const Place& place) {
        auto peer = place.peer.lock();
        return !peer || peer->closed();
    });
    // Refilled buckets; full ones are forgotten (an address without one has a full bucket).
    for (auto at = buckets_.begin(); at != buckets_.end();) {
        auto& bucket = at->second;
        bucket.tokens = std::min(lanLimits::admissionBurst,
                                 bucket.tokens + std::max(0.0, now - bucket.at) * lanLimits::admissionsPerSecond);
        bucket.at = now;
        at = bucket.tokens >= lanLimits::admissionBurst ? buckets_.erase(at) : std::next(at);
    }
    const auto host = hostOf(remote);
    // A newcomer that takes a place spends one of its address's tokens.
    auto displacing = [&](std::shared_ptr<Peer> displaced) -> Decision {
        auto bucket = buckets_.try_emplace(host, Bucket{lanLimits::admissionBurst, now}).first;
        if (bucket->second.tokens < 1) return {};
        bucket->second.tokens -= 1;
        return {true, std::move(displaced)};
    };

    // The oldest unproven connection that has had its chance, of this address and of all; and the
    // oldest that is ending anyway (it had its answer and closes within its grace), which makes room
    // at once and at no cost.
    std::shared_ptr<Peer> oldestOfAddress, oldest, endingOfAddress, ending;
    std::size_t unprovenOfAddress = 0;
    for (const auto& place : places_) {
        auto peer = place.peer.lock();
        if (proven_(*peer)) continue;
        const bool ripe = now - place.since >= lanLimits::provingChance;
        if (place.host == host) {
            ++unprovenOfAddress;
            if (ripe && !oldestOfAddress) oldestOfAddress = peer;
            if (peer->ending() && !endingOfAddress) endingOfAddress = peer;
        }
        if (ripe && !oldest) oldest = peer;
        if (peer->ending() && !ending) ending = peer;
    }
    if (unprovenOfAddress >= lanLimits::maxUnprovenPerAddress) {
        if (endingOfAddress) return {true, endingOfAddress};
        if (!oldestOfAddress) return {};
        return displacing(oldestOfAddress);
    }
    if (connected < lanLimits::maxPeers) return {true, nullptr};
    if (ending) return {true, ending};
    if (!oldest) return {};
    return displacing(oldest);
}

void LanAdmission::admitted(const std::shared_ptr<Peer>& peer, double now) {
    places_.push_back({peer, hostOf(peer->remoteEndpoint()), now});
}

}  // namespace quendrift
