#pragma once

#include "platform/net/Endpoint.hpp"
#include "platform/net/Interfaces.hpp"
#include "transport/Peer.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace quendrift {

// Which new LAN connection gets one of the places, decided from its address before any byte is read.
// Fewer than maxPeers viewer connections exist and LAN::allows accepts the address; beyond that, one
// remote address holds at most maxUnprovenPerAddress places with connections that have not proved a
// pairing code or a device token: a further connection from it takes the place of its oldest unproven
// one, which is reset. Idle connections from one address (every local user shares 127.0.0.1) thus
// never lock out a viewer that proves itself. Main queue.
class LanAdmission {
public:
    // Whether a peer has proved a pairing code or a device token; the coordinator knows.
    using Proven = std::function<bool(const Peer&)>;

    struct Decision {
        bool admitted = false;
        std::shared_ptr<Peer> displaced;  // to close when admitted: the oldest unproven of the address
    };

    explicit LanAdmission(Proven proven) : proven_(std::move(proven)) {}

    // `connected` counts every viewer connection the coordinator holds, LAN or not.
    Decision decide(std::size_t connected, const platform::Endpoint& remote, const platform::Interfaces& interfaces);
    // Records an admitted peer, held weakly, in the order of admission.
    void admitted(const std::shared_ptr<Peer>& peer);

private:
    Proven proven_;
    std::vector<std::weak_ptr<Peer>> peers_;  // oldest first; closed ones are dropped at each decision
};

}  // namespace quendrift
