/*
 * Drives two layers of direct-route proof with hand-fed clock values, so no timer or network takes
 * part. DirectRTCRoute combines a chosen candidate with the ICE state and decides how long traffic
 * may pass. DirectRouteVerification adds the judging of candidate pairs against a scripted
 * interface list, the evidence kept for the log and the receipts for control. In both, a new pair
 * opens a revision that overtakes the earlier one, a proof lasts under 3 s unless renewed, and a
 * revoked route stays revoked. Traffic needs live ICE as well as an accepted pair.
 */
#include "platform/sim/ScriptedInterfaces.hpp"
#include "webrtc/DirectRouteVerification.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using platform::webrtc::IceCandidate;
using platform::webrtc::IceConnectionState;
using Availability = RTCHostPeer::DirectRouteAvailability;

const std::string hostCandidate = "candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host generation 0";
const std::string secondHost = "candidate:5 1 udp 2122260222 192.168.1.20 50002 typ host generation 0";
const std::string viewerHost = "candidate:1 1 udp 2122260223 192.168.1.30 54400 typ host generation 0";

IceCandidate candidate(const std::string& sdp) { return IceCandidate{sdp, "0", 0}; }

// Both addresses are private, so the interface kind has to decide and not the address range. The
// list is shared by pointer, which lets a test change it under a route that already holds it.
std::shared_ptr<sim::ScriptedInterfaces> lanAndTunnel() {
    auto made = std::make_shared<sim::ScriptedInterfaces>();
    made->set({sim::ScriptedInterfaces::entry("eth0", platform::InterfaceKind::lan, "192.168.1.20", "255.255.255.0"),
               sim::ScriptedInterfaces::entry("tun0", platform::InterfaceKind::tunnel, "10.8.0.2", "255.255.255.0")});
    return made;
}

// A false result from selected does not tell that the candidate was taken: a good judgement and an
// overtaken one both return it, so the test looks at selection and allowsTraffic as well. From
// iceChanged, true marks the call that ends a live route.
TEST(DirectRTCRouteTest, FreshnessReceiptsAndRevocation) {
    DirectRTCRoute route;
    EXPECT_FALSE(route.allowsTraffic(0));
    auto revision = route.beginSelection();
    ASSERT_EQ(revision, 1u);
    // The proof dates from this call, not from the moment ICE connects. Judged at 100, it covers
    // 102.9 and has run out at 103.0, however late ICE became live.
    EXPECT_FALSE(route.selected(hostCandidate, *revision, 100));
    EXPECT_FALSE(route.allowsTraffic(100)) << "ICE not yet live";
    route.iceChanged(IceConnectionState::connected);
    EXPECT_TRUE(route.allowsTraffic(102.9));
    EXPECT_FALSE(route.allowsTraffic(103.0)) << "3 s after the proof";
    // The receipt is taken at 101 but carries the proof of 100, so it ends at 103 and not at 104.
    // The recheck at 102.5 extends the route to 105.5 and leaves the receipt alone: at 103.5 the
    // receipt is refused, while at 105.4 the route still passes traffic.
    auto receipt = route.trafficReceipt(101);
    ASSERT_TRUE(receipt);
    EXPECT_TRUE(route.allowsTraffic(*receipt, 102));
    EXPECT_FALSE(route.rechecked(receipt->selection, true, 102.5));
    EXPECT_FALSE(route.allowsTraffic(*receipt, 103.5)) << "a receipt ends with its own proof";
    EXPECT_TRUE(route.allowsTraffic(105.4));

    auto next = route.beginSelection();
    // The time 102 is chosen on purpose: the receipt's proof of 100 would still be fresh then, so
    // what refuses it is the newer revision and not its age.
    EXPECT_FALSE(route.allowsTraffic(*receipt, 102)) << "a new pair voids older receipts";
    // A judgement that arrives late carries the older revision. If it were taken, a finding about
    // the former pair would verify the new one.
    EXPECT_FALSE(route.selected(secondHost, *revision, 104)) << "an overtaken judgement does nothing";
    EXPECT_FALSE(route.selection);
    EXPECT_FALSE(route.selected(secondHost, *next, 104));
    EXPECT_TRUE(route.allowsTraffic(104));

    // Falling back from a live state revokes for good. A return to connected restores nothing, no
    // new revision is given out, and even the latest revision number is no longer accepted.
    EXPECT_TRUE(route.iceChanged(IceConnectionState::checking)) << "live ICE falling back";
    EXPECT_FALSE(route.iceChanged(IceConnectionState::connected));
    EXPECT_FALSE(route.beginSelection());
    EXPECT_FALSE(route.selected(hostCandidate, *next, 105));
    EXPECT_FALSE(route.allowsTraffic(105));
}

// What a selected pair proves: our candidate on this computer's LAN, both UDP for a browser guest; and
// what the log is told of it.
TEST(DirectRouteVerificationTest, PairsAreJudgedByOurCandidatesPortAndTheirTransport) {
    const std::string reflexive =
        "candidate:2 1 udp 1686052607 198.51.99.20 50000 typ srflx raddr 192.168.1.20 rport 50000 generation 0";
    const std::string tunnelHost = "candidate:6 1 udp 2122260221 10.8.0.2 50003 typ host generation 0";
    const std::string relay =
        "candidate:3 1 udp 41885439 203.0.113.9 3478 typ relay raddr 198.51.99.20 rport 50000 generation 0";
    const std::string localTcp = "candidate:7 1 tcp 1518280447 192.168.1.20 9 typ host tcptype active generation 0";
    // The upper-case TCP is deliberate: paired with the lower-case local candidate it must still
    // count as the same transport, so letter case may not matter.
    const std::string remoteTcp =
        "candidate:8 1 TCP 1518280447 192.168.1.30 54401 typ host tcptype passive generation 0";
    // A row is refused either because our candidate is not based on the LAN or because udpOnly
    // meets TCP at one of the ends. Transports that merely differ do not refuse the pair; they are
    // reported as unknown.
    const struct {
        const char* name;
        std::string local, remote;
        bool udpOnly;
        std::optional<std::array<const char*, 3>> evidence;  // local kind, remote kind, transport; absent: refused
    } cases[] = {
        {"host on the LAN", hostCandidate, viewerHost, false, {{"host", "host", "udp"}}},
        {"reflexive based on the LAN", reflexive, viewerHost, false, {{"srflx", "host", "udp"}}},
        {"host on a tunnel", tunnelHost, viewerHost, false, std::nullopt},
        {"our relay candidate", relay, viewerHost, false, std::nullopt},
        {"TCP at both ends", localTcp, remoteTcp, false, {{"host", "host", "tcp"}}},
        {"TCP here, UDP there", localTcp, viewerHost, false, {{"host", "host", "unknown"}}},
        {"TCP here for a browser guest", localTcp, viewerHost, true, std::nullopt},
        {"TCP at a browser guest", hostCandidate, remoteTcp, true, std::nullopt},
        {"UDP for a browser guest", hostCandidate, viewerHost, true, {{"host", "host", "udp"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a route of its own, since a refusal revokes for good and the revision has
        // to start at 1.
        DirectRouteVerification route(lanAndTunnel(), c.udpOnly, true);
        route.iceChanged(IceConnectionState::connected);
        auto judgement = route.judgePair(candidate(c.local), candidate(c.remote), 10);
        // A refused pair still yields a judgement, with invalidated set. An absent judgement means
        // the route was already revoked before the call, as the attempt at 11 shows.
        ASSERT_TRUE(judgement);
        EXPECT_EQ(judgement->revision, 1u);
        EXPECT_FALSE(judgement->wasVerified);
        EXPECT_EQ(judgement->invalidated, !c.evidence);
        EXPECT_EQ(route.allowsTraffic(10), c.evidence.has_value());
        if (c.evidence) {
            ASSERT_TRUE(judgement->evidence);
            EXPECT_EQ(judgement->evidence->localKind, (*c.evidence)[0]);
            EXPECT_EQ(judgement->evidence->remoteKind, (*c.evidence)[1]);
            EXPECT_EQ(judgement->evidence->transport, (*c.evidence)[2]);
        } else {
            EXPECT_EQ(route.availability(10), Availability::unavailable);
            EXPECT_FALSE(route.judgePair(candidate(hostCandidate), candidate(viewerHost), 11)) << "revoked for good";
        }
    }
}

// The checks renew the held pair's proof while its port stays on the LAN; the verified pair is logged
// once, and only while its proof is fresh.
TEST(DirectRouteVerificationTest, ChecksRenewTheProofAndEachPairIsReportedOnce) {
    auto interfaces = lanAndTunnel();
    DirectRouteVerification route(interfaces, false, true);
    EXPECT_EQ(route.availability(0), Availability::unavailable);
    route.iceChanged(IceConnectionState::connected);
    EXPECT_EQ(route.availability(0), Availability::checking) << "ICE live, no pair judged";
    auto first = route.judgePair(candidate(hostCandidate), candidate(viewerHost), 10);
    ASSERT_TRUE(first && first->evidence);
    // The read at 13 finds the proof of 10 exactly 3 s old and returns nothing, but it does not
    // use the evidence up: after the renewal the same evidence is given out at 15.
    route.keepEvidence(*first->evidence);
    EXPECT_FALSE(route.unreportedEvidence(13)) << "the proof is 3 s old";
    // False means that this call revoked nothing. Coming 2.5 s after the proof, it moves the limit
    // from 13 to 15.5, which is why 15 still counts as verified.
    EXPECT_FALSE(route.recheck(12.5));
    EXPECT_EQ(route.availability(15), Availability::verified) << "renewed at 12.5";
    EXPECT_TRUE(route.unreportedEvidence(15));
    EXPECT_FALSE(route.unreportedEvidence(15)) << "once";

    // At 15 the renewed proof is 2.5 s old, so the switch starts from a verified route. The
    // revision rises to 2, which dates the first judgement and lets the new pair's evidence be
    // reported although the first pair's already was.
    auto second = route.judgePair(candidate(secondHost), candidate(viewerHost), 15);
    ASSERT_TRUE(second && second->evidence);
    EXPECT_TRUE(second->wasVerified) << "a switch between verified pairs";
    EXPECT_FALSE(route.isLatest(first->revision));
    EXPECT_TRUE(route.isLatest(second->revision));
    route.keepEvidence(*second->evidence);
    auto reported = route.unreportedEvidence(15);
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->revision, 2u);

    // With no interfaces left, no LAN can hold the pair's port. Recheck returns true just for the
    // call that revokes, so a later false does not mean that the route is up.
    interfaces->set({});
    EXPECT_TRUE(route.recheck(16)) << "the held pair's port left the LAN";
    EXPECT_FALSE(route.allowsTraffic(16));
    EXPECT_FALSE(route.recheck(17)) << "revoked once";
}

// An additional panel's control needs its own and its first panel's route, each under the very pair
// its receipt was taken with.
TEST(DirectRouteVerificationTest, AnAdditionalPanelsControlNeedsBothRoutesUnchanged) {
    auto interfaces = lanAndTunnel();
    DirectRouteVerification primary(interfaces, false, true);
    // The last constructor argument is true for a first panel and false for an additional one,
    // which gives no control receipt until it is bound.
    DirectRouteVerification panel(interfaces, false, false);
    for (auto* route : {&primary, &panel}) {
        route->iceChanged(IceConnectionState::connected);
        route->judgePair(candidate(hostCandidate), candidate(viewerHost), 10);
    }
    ASSERT_TRUE(primary.controlReceipt(10));
    EXPECT_FALSE(panel.controlReceipt(10)) << "not bound to a first panel";

    const auto primaryID = Uuid::random();
    // Binding again under the same id succeeds, so a repeated call is harmless. Another id is
    // refused even with the same box.
    EXPECT_TRUE(panel.bindPrimary(primaryID, primary.box()));
    EXPECT_TRUE(panel.bindPrimary(primaryID, primary.box()));
    EXPECT_FALSE(panel.bindPrimary(Uuid::random(), primary.box())) << "the first binding stays";
    auto receipt = panel.controlReceipt(11);
    ASSERT_TRUE(receipt && receipt->primary);
    EXPECT_TRUE(panel.allowsControl(*receipt, 11.5));
    EXPECT_FALSE(primary.allowsControl(*receipt, 11.5)) << "a first panel's control carries no other route";

    // The panel's own proof of 10 lasts until 13 and its pair is untouched, so the refusal at 12
    // comes from the first panel's changed pair alone. A new receipt can be taken at once because
    // both routes are verified.
    primary.judgePair(candidate(secondHost), candidate(viewerHost), 12);
    EXPECT_FALSE(panel.allowsControl(*receipt, 12)) << "the first panel's pair changed after the receipt";
    ASSERT_TRUE(panel.controlReceipt(12));
    // The revocation reaches the panel through the box it was bound with; nothing is called on the
    // panel itself.
    primary.revoke();
    EXPECT_FALSE(panel.controlReceipt(12)) << "the first panel's route is gone";
    EXPECT_FALSE(primary.controlReceipt(12));
}

}  // namespace
}  // namespace quendrift
