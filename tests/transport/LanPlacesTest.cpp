// Which new LAN connection gets a place: the table of places, the per-address rule for connections
// that have not proved themselves, the room the oldest of them makes once it had its chance, and the
// rate of new connections per address; under scripted floods on the virtual clock.

#include "transport/LanAdmission.hpp"

#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/MemoryConnection.hpp"
#include "platform/sim/ScriptedInterfaces.hpp"
#include "transport/limits.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace quendrift {
namespace {

using platform::Endpoint;
using sim::ScriptedInterfaces;

struct Places {
    sim::ManualQueue queue;
    ScriptedInterfaces interfaces;
    std::set<const Peer*> provenPeers;
    std::set<Bytes> trusted;  // addresses where a device's token was proved
    LanAdmission admission{[this](const Peer& peer) { return provenPeers.count(&peer) > 0; },
                           [this](ByteView host) { return trusted.count(Bytes(host.begin(), host.end())) > 0; }};
    std::vector<std::shared_ptr<Peer>> peers;  // admitted, in order; closed ones stay listed
    std::vector<std::shared_ptr<sim::MemoryConnection>> viewers;
    std::map<const Peer*, double> since;
    std::vector<double> displacedAges;       // how long each displaced connection had held its place
    std::size_t youngTrustedDisplaced = 0;   // connections of trusted addresses displaced before their chance
    std::size_t provenDisplaced = 0;
    std::size_t mostOpen = 0;

    Places() {
        interfaces.set({ScriptedInterfaces::entry("eth0", platform::InterfaceKind::lan, "192.168.1.5", "255.255.255.0")});
    }

    std::size_t open() const {
        return std::size_t(std::count_if(peers.begin(), peers.end(), [](const auto& p) { return !p->closed(); }));
    }

    // Connects from `address` as the coordinator does; the peer, or null when refused.
    std::shared_ptr<Peer> connect(platform::Ipv4 address, std::uint16_t port = 50000) {
        auto pair = sim::MemoryConnection::makePair(queue, Endpoint::v4(address, port));
        auto decision = admission.decide(open(), pair.agent->remoteEndpoint(), interfaces, queue.now());
        if (!decision.admitted) return nullptr;
        if (decision.displaced) {
            const double age = queue.now() - since.at(decision.displaced.get());
            displacedAges.push_back(age);
            if (age < lanLimits::provingChance && trusted.count(LanAdmission::hostOf(decision.displaced->remoteEndpoint())))
                ++youngTrustedDisplaced;
            provenDisplaced += provenPeers.count(decision.displaced.get());
            decision.displaced->close(true);
        }
        auto peer = Peer::make(queue, pair.agent, nullptr, nullptr);
        admission.admitted(peer, queue.now());
        since[peer.get()] = queue.now();
        peers.push_back(peer);
        viewers.push_back(pair.viewer);
        peer->start();
        queue.runUntilIdle();
        mostOpen = std::max(mostOpen, open());
        return peer;
    }
};

const platform::Ipv4 loopback{127, 0, 0, 1};
const platform::Ipv4 neighbour{192, 168, 1, 20};
const platform::Ipv4 phone{192, 168, 1, 30};

TEST(LanPlaces, OneAddressHoldsAFewUnprovenPlacesAndTheNextTakesTheOldestOnceItHadItsChance) {
    Places places;
    std::vector<std::shared_ptr<Peer>> flood;
    for (std::size_t i = 0; i < lanLimits::maxUnprovenPerAddress; ++i) flood.push_back(places.connect(loopback));
    ASSERT_EQ(places.open(), lanLimits::maxUnprovenPerAddress);
    // Too young to make room: the newcomer is refused and nobody is pushed out.
    EXPECT_FALSE(places.connect(loopback));
    EXPECT_EQ(places.open(), lanLimits::maxUnprovenPerAddress);

    places.queue.advance(lanLimits::provingChance);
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
    auto mapped = places.admission.decide(places.open(), mappedPair.agent->remoteEndpoint(), places.interfaces,
                                          places.queue.now());
    EXPECT_TRUE(mapped.admitted);
    EXPECT_FALSE(mapped.displaced);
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

TEST(LanPlaces, AFullTableMakesRoomWithItsOldestUnprovenConnectionNeverAProvenOne) {
    Places places;
    // Twenty places from five addresses, four each.
    for (std::uint8_t host = 40; host < 45; ++host)
        for (std::size_t i = 0; i < lanLimits::maxUnprovenPerAddress; ++i) ASSERT_TRUE(places.connect({192, 168, 1, host}));
    ASSERT_EQ(places.open(), lanLimits::maxPeers);
    EXPECT_FALSE(places.connect(phone)) << "every connection is younger than its chance to prove itself";

    places.queue.advance(lanLimits::provingChance);
    auto viewer = places.connect(phone);
    ASSERT_TRUE(viewer) << "a viewer from another address gets the oldest unproven place";
    EXPECT_TRUE(places.peers.front()->closed());
    EXPECT_EQ(places.open(), lanLimits::maxPeers);
    // A full address takes its own oldest.
    EXPECT_TRUE(places.connect({192, 168, 1, 40}));
    EXPECT_TRUE(places.peers[1]->closed());

    // Proven connections never make room: with every place proven, newcomers are refused.
    for (const auto& peer : places.peers)
        if (!peer->closed()) places.provenPeers.insert(peer.get());
    places.queue.advance(lanLimits::provingChance);
    EXPECT_FALSE(places.connect(neighbour));
    EXPECT_EQ(places.provenDisplaced, 0u);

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

TEST(LanPlaces, OneAddressTakesOthersPlacesInABurstThenOnceASecond) {
    Places places;
    // A full table of connections that had their chance: only the rate stops a newcomer.
    for (std::uint8_t host = 40; host < 45; ++host)
        for (std::size_t i = 0; i < lanLimits::maxUnprovenPerAddress; ++i) ASSERT_TRUE(places.connect({192, 168, 1, host}));
    places.queue.advance(lanLimits::provingChance);
    struct Case {
        double at;  // seconds after the table had its chance
        std::size_t tries;
        std::size_t admitted;
    };
    const auto burst = std::size_t(lanLimits::admissionBurst);
    const double second = 1 / lanLimits::admissionsPerSecond;
    const Case script[] = {
        {0.0, burst + 4, burst},
        {0.5 * second, 3, 0},
        {1.0 * second, 3, 1},
        {3.0 * second, 3, 2},
    };
    const double start = places.queue.now();
    for (const auto& step : script) {
        places.queue.advance(start + step.at - places.queue.now());
        std::size_t admitted = 0;
        for (std::size_t i = 0; i < step.tries; ++i) {
            if (auto peer = places.connect(phone)) {
                places.provenPeers.insert(peer.get());
                ++admitted;
            }
        }
        EXPECT_EQ(admitted, step.admitted) << "at " << step.at << " s";
        // Another address is not slowed by this one.
        EXPECT_TRUE(places.connect(neighbour)) << "at " << step.at << " s";
    }
    // Into free places nobody is counted.
    Places free;
    for (std::size_t i = 0; i < 2 * burst; ++i) {
        auto peer = free.connect(phone);
        ASSERT_TRUE(peer) << i;
        free.provenPeers.insert(peer.get());
    }
}

// Five addresses flood the places with connections that never prove themselves, as fast as they can;
// viewers reconnect among them, from their own address or from one of the flood's, and prove their
// token 10 ms after they are admitted.
TEST(LanPlaces, UnderAFloodViewersGetPlacesKeepThemAndNoConnectionLosesItsChance) {
    struct Case {
        const char* name;
        platform::Ipv4 viewer;
        std::size_t minimumAdmitted;  // of 10 tries, one a second
    };
    const Case cases[] = {
        // Once the flood's first bursts are spent (by the third second), its connections live longer
        // than their chance and every try gets a place. A full table of unproven connections once
        // refused them all.
        {"a viewer from another address", phone, 8},
        // It shares the flood's rate: what it gets is luck, but what it gets it keeps.
        {"a viewer sharing a flooding address", {192, 168, 1, 40}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Places places;
        const double start = places.queue.now();
        std::size_t tries = 0, admitted = 0;
        for (int tick = 0; tick < 20 * 12; ++tick) {  // every 50 ms for 12 s
            for (std::uint8_t host = 40; host < 45; ++host) places.connect({192, 168, 1, host});
            if (tick >= 40 && tick % 20 == 0 && tries < 10) {
                ++tries;
                if (auto viewer = places.connect(c.viewer)) {
                    ++admitted;
                    places.queue.advance(0.01);
                    places.provenPeers.insert(viewer.get());
                }
            }
            places.queue.advance(start + 0.05 * (tick + 1) - places.queue.now());
        }
        EXPECT_EQ(tries, 10u);
        EXPECT_GE(admitted, c.minimumAdmitted);
        EXPECT_EQ(places.provenDisplaced, 0u) << "a proven viewer lost its place";
        EXPECT_LE(places.mostOpen, lanLimits::maxPeers);
        EXPECT_FALSE(places.displacedAges.empty());
        for (double age : places.displacedAges) EXPECT_GE(age + 1e-9, lanLimits::provingChance);
    }
}

// Twenty addresses flood as fast as their buckets let them: every place is younger than its chance
// most of the time. A viewer asks every 0.6 s and proves its token 10 ms after it is admitted.
TEST(LanPlaces, AnAddressWhereATokenWasProvedGetsAPlaceWhateverTheFloodOfManyAddresses) {
    struct Case {
        const char* name;
        bool viewerTrusted;
        bool floodTrusted;  // one flooding address is trusted too (a paired device's address taken over)
    };
    const Case cases[] = {
        {"a trusted viewer", true, false},
        {"a trusted viewer among a flood that holds a trusted address", true, true},
        {"an untrusted viewer", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Places places;
        if (c.viewerTrusted) places.trusted.insert(Bytes{192, 168, 1, 30});
        if (c.floodTrusted) places.trusted.insert(Bytes{192, 168, 1, 40});
        const double start = places.queue.now();
        std::size_t tries = 0, admitted = 0;
        for (int tick = 0; tick < 20 * 30 && tries < 40; ++tick) {  // every 50 ms, at most 30 s
            for (std::uint8_t host = 40; host < 60; ++host) places.connect({192, 168, 1, host});
            if (tick >= 60 && tick % 12 == 0) {  // from the third second on, every 0.6 s
                ++tries;
                if (auto viewer = places.connect(phone)) {
                    ++admitted;
                    places.queue.advance(0.01);
                    places.provenPeers.insert(viewer.get());
                    viewer->close(true);  // answered; the next question comes on a new connection
                }
            }
            places.queue.advance(start + 0.05 * (tick + 1) - places.queue.now());
        }
        ASSERT_EQ(tries, 40u);
        if (c.viewerTrusted) {
            EXPECT_EQ(admitted, 40u);
        } else {
            EXPECT_LT(admitted, 40u) << "the flood no longer keeps every place young: the case shows nothing";
        }
        EXPECT_EQ(places.provenDisplaced, 0u) << "a proven viewer lost its place";
        EXPECT_EQ(places.youngTrustedDisplaced, 0u) << "a trusted address's connection lost its chance";
        EXPECT_LE(places.mostOpen, lanLimits::maxPeers);
    }
}

// A flood from a trusted address takes young places of others only at its own rate.
TEST(LanPlaces, ATrustedAddressTakesYoungPlacesInABurstThenAtItsRate) {
    Places places;
    places.trusted.insert(Bytes{192, 168, 1, 30});
    for (std::uint8_t host = 40; host < 45; ++host)
        for (std::size_t i = 0; i < lanLimits::maxUnprovenPerAddress; ++i) ASSERT_TRUE(places.connect({192, 168, 1, host}));
    const double start = places.queue.now();
    std::size_t admitted = 0;
    for (int tick = 0; tick < 19; ++tick) {  // every 50 ms, while the table is younger than its chance
        for (int i = 0; i < 4; ++i) {
            if (auto peer = places.connect(phone)) {
                ++admitted;
                places.provenPeers.insert(peer.get());
            }
        }
        for (std::uint8_t host = 40; host < 45; ++host) places.connect({192, 168, 1, host});
        places.queue.advance(start + 0.05 * (tick + 1) - places.queue.now());
    }
    EXPECT_GE(admitted, std::size_t(lanLimits::trustedAdmissionBurst));
    EXPECT_LE(admitted, std::size_t(lanLimits::trustedAdmissionBurst + 0.9 * lanLimits::trustedAdmissionsPerSecond));
    EXPECT_EQ(places.displacedAges.size(), admitted) << "each admission of the trusted address took one place";
}

}  // namespace
}  // namespace quendrift
