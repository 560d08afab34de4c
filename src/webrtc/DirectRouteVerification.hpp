#pragma once

// The verification of a WebRTC peer's direct route: the candidate pair the engine selected is judged
// (this computer's own LAN port at our end), re-proven on every check while it is held, and revoked for
// good when ICE breaks or the interface goes away. An additional panel's control also needs its first
// panel's route to hold.
//
// Threads: the engine's threads judge pairs and apply ICE states; the main queue checks and reads. The
// route lives in a box under its own lock, shared with the peers of a viewer's additional panels; the
// binding to a first panel has a lock of its own. The evidence of the selected pair is main-queue only.

#include "core/Uuid.hpp"
#include "platform/net/Interfaces.hpp"
#include "platform/webrtc/Engine.hpp"
#include "webrtc/RTCHostPeer.hpp"
#include "webrtc/limits.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quendrift {

// The verdict on the candidate pair the engine selected, and when it was last proven direct. Every
// read and write happens under its box's lock.
struct DirectRTCRoute {
    struct Selection {
        std::string candidate;  // the accepted local candidate's SDP text
        std::uint64_t revision = 0;
        bool operator==(const Selection&) const = default;
    };
    // Proof that a message was taken under this very selection, valid until `expiresAt`.
    struct Receipt {
        Selection selection;
        double expiresAt = 0;
    };
    std::optional<Selection> selection;
    std::uint64_t revision = 0;
    bool iceLive = false;
    bool revoked = false;
    double verifiedAt = 0;

    static constexpr double freshness = webrtcLimits::routeFreshness;

    bool allowsTraffic(double now) const {
        return !revoked && iceLive && selection.has_value() && now < verifiedAt + freshness;
    }
    std::optional<Receipt> trafficReceipt(double now) const {
        if (now < verifiedAt || !allowsTraffic(now)) return std::nullopt;
        return Receipt{*selection, verifiedAt + freshness};
    }
    bool allowsTraffic(const Receipt& receipt, double now) const {
        return now < receipt.expiresAt && allowsTraffic(now) && *selection == receipt.selection;
    }
    // Drops the route for good: ICE is not live and nothing is selected; the revision stays.
    void revoke() {
        iceLive = false;
        revoked = true;
        selection.reset();
    }
    // A new selected pair: nothing is selected until it is judged. nullopt once revoked.
    std::optional<std::uint64_t> beginSelection() {
        if (revoked) return std::nullopt;
        ++revision;
        selection.reset();
        return revision;
    }
    // The judgement of revision `judged`; true when it revoked the route.
    bool selected(std::optional<std::string> candidate, std::uint64_t judged, double now) {
        if (revoked || judged != revision) return false;
        if (!candidate) {
            revoke();
            return true;
        }
        selection = Selection{std::move(*candidate), judged};
        verifiedAt = now;
        return false;
    }
    // A re-verification of `held`; true when it revoked the route.
    bool rechecked(const Selection& held, bool physical, double now) {
        if (revoked || !selection || !(*selection == held)) return false;
        if (physical) {
            verifiedAt = now;
            return false;
        }
        revoke();
        return true;
    }
    // Applies an ICE connection state; true when it revoked the route.
    bool iceChanged(platform::webrtc::IceConnectionState state);
};

// The route and its lock, shared by reference with the peers of a viewer's additional panels.
struct DirectRouteBox {
    mutable std::mutex mutex;
    DirectRTCRoute route;
};

class DirectRouteVerification {
public:
    // What the log says of a verified pair: the kinds of both candidates and the transport.
    struct PairEvidence {
        std::uint64_t revision = 0;
        std::string localKind, remoteKind, transport;
    };
    // The judgement of one selected pair, made on the engine's thread.
    struct PairJudgement {
        std::uint64_t revision = 0;
        bool invalidated = false;  // the pair revoked the route
        bool wasVerified = false;  // the route carried traffic just before
        std::optional<PairEvidence> evidence;
    };
    // Receipts of both routes a control message was taken under: this peer's and, for an additional
    // panel, its first panel's.
    struct ControlReceipt {
        DirectRTCRoute::Receipt own;
        std::optional<DirectRTCRoute::Receipt> primary;
    };

    // `udpOnly`: both candidates must be UDP (a browser guest's route). `primaryPanel`: the peer is a
    // viewer's first panel, whose control needs no other route.
    DirectRouteVerification(std::shared_ptr<const platform::Interfaces> interfaces, bool udpOnly, bool primaryPanel);

    bool allowsTraffic(double now) const;
    // Proven, being proven (ICE live, the pair not judged yet) or not to be had.
    RTCHostPeer::DirectRouteAvailability availability(double now) const;

    // Engine threads. A new selected pair, judged at once: direct only when our candidate lies on one of
    // this computer's LAN ports. nullopt when the route was revoked before.
    std::optional<PairJudgement> judgePair(const platform::webrtc::IceCandidate& local,
                                           const platform::webrtc::IceCandidate& remote, double now);
    // An ICE connection state; true when it revoked the route.
    bool iceChanged(platform::webrtc::IceConnectionState state);

    // Main queue. Whether `revision` is still the latest selection.
    bool isLatest(std::uint64_t revision) const;
    // Keeps the evidence of the pair last accepted, for the log line once it is verified.
    void keepEvidence(PairEvidence evidence) { evidence_ = std::move(evidence); }
    // Proves the held pair again (its interface still on this computer's LAN); true when it revoked the route.
    bool recheck(double now);
    void revoke();
    // The evidence of a verified pair not reported yet: each pair once, while its proof is fresh.
    std::optional<PairEvidence> unreportedEvidence(double now);

    // Ties an additional panel to its first panel's route; true when bound to `primaryID` (the first
    // binding stays).
    bool bindPrimary(const Uuid& primaryID, std::shared_ptr<DirectRouteBox> primaryRoute);
    const std::shared_ptr<DirectRouteBox>& box() const { return box_; }

    // Any thread. A receipt of the routes a control message needs now; nullopt when one does not hold.
    std::optional<ControlReceipt> controlReceipt(double now) const;
    // Whether the routes of `receipt` still hold, unchanged, at `now`.
    bool allowsControl(const ControlReceipt& receipt, double now) const;

private:
    struct PrimaryProof {
        Uuid peerID;
        std::shared_ptr<DirectRouteBox> route;
    };
    bool isPhysical(const std::string& candidate) const;
    std::shared_ptr<DirectRouteBox> primaryRoute() const;

    // Fixed when made: the engine's threads read them without a lock.
    const std::shared_ptr<const platform::Interfaces> interfaces_;
    const bool udpOnly_;
    const bool primaryPanel_;
    const std::shared_ptr<DirectRouteBox> box_ = std::make_shared<DirectRouteBox>();
    mutable std::mutex primaryMutex_;
    std::optional<PrimaryProof> primary_;
    std::optional<PairEvidence> evidence_;
    std::optional<std::uint64_t> reportedRevision_;
};

}  // namespace quendrift
