#include "transport/LanAdmission.hpp"

#include "transport/LAN.hpp"
#include "transport/limits.hpp"

#include <algorithm>

namespace quendrift {

Bytes LanAdmission::hostOf(const platform::Endpoint& endpoint) {
    if (auto v4 = LAN::remoteIpv4(endpoint)) return Bytes(v4->begin(), v4->end());
    return endpoint.address;
}

// Refilled buckets; full ones are forgotten.
void LanAdmission::Buckets::refill(double now) {
    for (auto at = partly.begin(); at != partly.end();) {
        auto& bucket = at->second;
        bucket.tokens = std::min(burst, bucket.tokens + std::max(0.0, now - bucket.at) * perSecond);
        bucket.at = now;
        at = bucket.tokens >= burst ? partly.erase(at) : std::next(at);
    }
}

bool LanAdmission::Buckets::spend(const Bytes& host, double now) {
    auto bucket = partly.try_emplace(host, Bucket{burst, now}).first;
    if (bucket->second.tokens < 1) return false;
    bucket->second.tokens -= 1;
    return true;
}

LanAdmission::Decision LanAdmission::decide(std::size_t connected, const platform::Endpoint& remote,
                                            const platform::Interfaces& interfaces, double now) {
    if (!LAN::allows(remote, interfaces)) return {};
    std::erase_if(places_, [](const Place& place) {
        auto peer = place.peer.lock();
        return !peer || peer->closed();
    });
    buckets_.refill(now);
    trustedBuckets_.refill(now);
    const auto host = hostOf(remote);
    auto isTrusted = [&](const Bytes& address) { return trusted_ && trusted_(address); };
    // A newcomer that takes a place spends one of its address's tokens.
    auto displacing = [&](Buckets& buckets, std::shared_ptr<Peer> displaced) -> Decision {
        if (!buckets.spend(host, now)) return {};
        return {true, std::move(displaced)};
    };

    // The oldest unproven connection that has had its chance, of this address and of all; and the
    // oldest that is ending anyway (it had its answer and closes within its grace), which makes room
    // at once and at no cost.
    // For a trusted newcomer, also the oldest unproven connection of an address that is not trusted.
    std::shared_ptr<Peer> oldestOfAddress, oldest, endingOfAddress, ending, oldestStranger;
    const bool trusted = isTrusted(host);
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
        if (trusted && !oldestStranger && place.host != host && !isTrusted(place.host)) oldestStranger = peer;
    }
    if (unprovenOfAddress >= lanLimits::maxUnprovenPerAddress) {
        if (endingOfAddress) return {true, endingOfAddress};
        if (!oldestOfAddress) return {};
        return displacing(buckets_, oldestOfAddress);
    }
    if (connected < lanLimits::maxPeers) return {true, nullptr};
    if (ending) return {true, ending};
    if (oldest) {
        if (auto decision = displacing(buckets_, oldest); decision.admitted) return decision;
    }
    if (!oldestStranger) return {};
    return displacing(trustedBuckets_, oldestStranger);
}

void LanAdmission::admitted(const std::shared_ptr<Peer>& peer, double now) {
    places_.push_back({peer, hostOf(peer->remoteEndpoint()), now});
}

}  // namespace quendrift
