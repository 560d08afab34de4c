// Which new LAN connection gets a place: the table of places, the per-address rule for connections
// that have not proved themselves, and the displacement of the oldest of them.

#include "transport/LanAdmission.hpp"

#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/MemoryConnection.hpp"
#include "platform/sim/ScriptedInterfaces.hpp"
#include "transport/limits.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quendrift {
namespace {

using platform::Endpoint;
using sim::ScriptedInterfaces;

struct Places {
    sim::ManualQueue queue;
    ScriptedInterfaces interfaces;
    std::set<const Peer*> provenPeers;
    LanAdmission admission{[this](const Peer& peer) { return provenPeers.count(&peer) > 0; }};
    std::vector<std::shared_ptr<Peer>> peers;  // admitted, in order; closed ones stay listed
    std::vector<std::shared_ptr<sim::MemoryConnection>> viewers;

    Places() {
        interfaces.set({ScriptedInterfaces::entry("eth0", platform::InterfaceKind::lan, "192.168.1.5", "255.255.255.0")});
    }

    std::size_t open() const {
        return std::size_t(std::count_if(peers.begin(), peers.end(), [](const auto& p) { return !p->closed(); }));
    }

    // Connects from `address` as the coordinator does; the peer, or null when refused.
    std::shared_ptr<Peer> connect(platform::Ipv4 address, std::uint16_t port = 50000) {
        auto pair = sim::MemoryConnection::makePair(queue, Endpoint::v4(address, port));
        auto decision = admission.decide(open(), pair.agent->remoteEndpoint(), interfaces);
        if (!decision.admitted) return nullptr;
        if (decision.displaced) decision.displaced->close(true);
        auto peer = Peer::make(queue, pair.agent, nullptr, nullptr);
        admission.admitted(peer);
        peers.push_back(peer);
        viewers.push_back(pair.viewer);
        peer->start();
        queue.runUntilIdle();
        return peer;
    }
};

const platform::Ipv4 loopback{127, 0, 0, 1};
const platform::Ipv4 neighbour{192, 168, 1, 20};
const platform::Ipv4 phone{192, 168, 1, 30};

TEST(LanPlaces, OneAddressHoldsAFewUnprovenPlacesAndTheNextTakesTheOldest) {
    Places places;
    std::vector<std::shared_ptr<Peer>> flood;
    for (std::size_t i = 0; i < lanLimits::maxUnprovenPerAddress; ++i) flood.push_back(places.connect(loopback));
    ASSERT_EQ(places.open(), lanLimits::maxUnprovenPerAddress);

    for (std::size_t i = 0; i < 3; ++i) {
        auto next = places.connect(loopback);
        ASSERT_TRUE(next);
        EXPECT_TRUE(flood[i]->closed()) << "the oldest unproven connection of the address gave its place";
        EXPECT_EQ(places.open(), lanLimits::maxUnprovenPerAddress);
    }
    // Other addresses are not touched, and IPv4-mapped IPv6 is the same address.
    auto other = places.connect(neighbour);
    ASSERT_TRUE(other);
    auto mappedPair = sim::MemoryConnection::makePair(
        places.queue, Endpoint{Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 20}, 50001});
    EXPECT_TRUE(places.admission.decide(places.open(), mappedPair.agent->remoteEndpoint(), places.interfaces).admitted);
    EXPECT_FALSE(places.admission.decide(places.open(), mappedPair.agent->remoteEndpoint(), places.interfaces).displaced);
    EXPECT_FALSE(other->closed());
}

TEST(LanPlaces, ProvenConnectionsDoNotCountAgainstTheirAddress) {
    Places places;
    for (std::size_t i = 0; i < lanLimits::maxUnprovenPerAddress; ++i) {
        auto peer = places.connect(phone);
        places.provenPeers.insert(peer.get());
    }
    auto unproven = places.connect(phone);
    for (const auto& peer : places.peers) EXPECT_FALSE(peer->closed());
    EXPECT_EQ(places.open(), lanLimits::maxUnprovenPerAddress + 1);
    (void)unproven;
}

TEST(LanPlaces, TheTableStaysBelowTwentyAndRefusedAddressesStayRefused) {
    Places places;
    // Twenty places from five addresses, four each: the twenty-first from a new address is refused,
    // one from a full address takes the place of that address's oldest.
    for (std::uint8_t host = 40; host < 45; ++host)
        for (std::size_t i = 0; i < lanLimits::maxUnprovenPerAddress; ++i) ASSERT_TRUE(places.connect({192, 168, 1, host}));
    ASSERT_EQ(places.open(), lanLimits::maxPeers);
    EXPECT_FALSE(places.connect(phone));
    EXPECT_TRUE(places.connect({192, 168, 1, 40}));
    EXPECT_EQ(places.open(), lanLimits::maxPeers);
    EXPECT_TRUE(places.peers.front()->closed());

    // Outside the subnet, or public: refused before any count.
    EXPECT_FALSE(places.connect({192, 168, 2, 9}));
    EXPECT_FALSE(places.connect({8, 8, 8, 8}));
}

TEST(LanPlaces, ClosedPeersFreeTheirPlaceOnTheirAddress) {
    Places places;
    for (std::size_t i = 0; i < lanLimits::maxUnprovenPerAddress; ++i) places.connect(loopback);
    places.peers[1]->close(true);
    auto next = places.connect(loopback);
    ASSERT_TRUE(next);
    EXPECT_FALSE(places.peers[0]->closed()) << "a free place was left: nobody is displaced";
}

}  // namespace
}  // namespace quendrift
