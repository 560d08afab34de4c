#pragma once

#include "platform/Bytes.hpp"
#include "platform/net/Endpoint.hpp"
#include "platform/net/Interfaces.hpp"
#include "transport/Peer.hpp"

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
// connection before it had its chance. Main queue.
class LanAdmission {
public:
    // Whether a peer has proved a pairing code or a device token; the coordinator knows.
    using Proven = std::function<bool(const Peer&)>;

    struct Decision {
        bool admitted = false;
        std::shared_ptr<Peer> displaced;  // to close when admitted
    };

    explicit LanAdmission(Proven proven) : proven_(std::move(proven)) {}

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

    Proven proven_;
    std::vector<Place> places_;                  // oldest first; closed ones are dropped at each decision
    struct Bucket {
        double tokens = 0;
        double at = 0;  // when `tokens` was counted
    };
    std::map<Bytes, Bucket> buckets_;  // of addresses whose bucket is not full
};

}  // namespace quendrift
