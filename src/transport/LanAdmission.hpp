#pragma once

#include "platform/Bytes.hpp"
#include "platform/net/Endpoint.hpp"
#include "platform/net/Interfaces.hpp"
#include "transport/Peer.hpp"
#include "transport/limits.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace quendrift {

// Which new LAN connection gets one of the places, decided from its address before any byte is read.
// LAN::allows must accept the address. A connection that has not proved a pairing code or a device token
// yet makes room for a newcomer when its address already holds maxUnprovenPerAddress such places, or
// when all maxPeers places are taken: the oldest unproven one goes (of the address, or of all), but
// only once it has had provingChance to prove itself (one that is ending anyway, answered and
// closing, at once); if none has, the newcomer is refused. One
// address takes others' places at most admissionBurst times at once and admissionsPerSecond after
// that. A proven connection never makes room. Idle connections from a few addresses (every local user shares
// 127.0.0.1) thus never lock out a viewer that proves itself, and a flood cannot push out a viewer's
// connection before it had its chance.
//
// Many addresses flooding at once can keep every place younger than its chance, so an address from which
// a viewer proved a device's token (`Trusted`) goes further: on a full table its newcomer takes the place
// of the oldest unproven connection of an address that is not trusted, however young, at
// trustedAdmissionsPerSecond (its own bucket); connections of trusted addresses are never pushed out that
// way, so a paired viewer keeps the place it was given long enough to prove itself. Main queue.
class LanAdmission {
public:
    // Whether a peer has proved a pairing code or a device token; the coordinator knows.
    using Proven = std::function<bool(const Peer&)>;
    // Whether a viewer proved a device's token from this address (4 bytes) before.
    using Trusted = std::function<bool(ByteView host)>;

    struct Decision {
        bool admitted = false;
        std::shared_ptr<Peer> displaced;  // to close when admitted
    };

    explicit LanAdmission(Proven proven, Trusted trusted = nullptr)
        : proven_(std::move(proven)), trusted_(std::move(trusted)) {}

    // The address without its port, IPv4-mapped IPv6 written as the IPv4 address it carries: the address
    // that places are counted by and that Trusted is asked about.
    static Bytes hostOf(const platform::Endpoint& endpoint);

    // `connected` counts every viewer connection the coordinator holds, LAN or not; `now` is the main
    // queue's clock in seconds.
    Decision decide(std::size_t connected, const platform::Endpoint& remote, const platform::Interfaces& interfaces,
                    double now);
    // Records an admitted peer, held weakly, in the order of admission.
    void admitted(const std::shared_ptr<Peer>& peer, double now);

private:
    struct Place {
        std::weak_ptr<Peer> peer;
        Bytes host;
        double since = 0;
    };

    struct Bucket {
        double tokens = 0;
        double at = 0;  // when `tokens` was counted
    };
    // Buckets of one rate, by address; an address without one has a full bucket.
    struct Buckets {
        double burst = 0;
        double perSecond = 0;
        std::map<Bytes, Bucket> partly;  // of addresses whose bucket is not full
        void refill(double now);
        // Spends one of the address's tokens; false when it has none.
        bool spend(const Bytes& host, double now);
    };

    Proven proven_;
    Trusted trusted_;
    std::vector<Place> places_;  // oldest first; closed ones are dropped at each decision
    Buckets buckets_{lanLimits::admissionBurst, lanLimits::admissionsPerSecond, {}};  // for taking ripe places
    // Of trusted addresses, for taking young places of others.
    Buckets trustedBuckets_{lanLimits::trustedAdmissionBurst, lanLimits::trustedAdmissionsPerSecond, {}};
};

}  // namespace quendrift
