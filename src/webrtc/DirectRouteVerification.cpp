/*
 * Judges the candidate pair a WebRTC engine selects and keeps that verdict fresh. judgePair opens
 * a new revision, reads the interfaces without the lock and records its verdict under that
 * revision; recheck renews the proof, and a failed proof or a broken ICE state revokes the route.
 * Control messages travel with a receipt from controlReceipt, which allowsControl compares with
 * the routes again later. The locks of this route, of the binding and of the first panel's route
 * are taken one after another and not nested, so there is no lock order to keep.
 */
#include "webrtc/DirectRouteVerification.hpp"

#include "webrtc/RTCDescriptionRules.hpp"

namespace quendrift {

namespace rtc = platform::webrtc;

namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the cast.
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

bool DirectRTCRoute::iceChanged(rtc::IceConnectionState state) {
    if (revoked) return false;
    using S = rtc::IceConnectionState;
    switch (state) {
        case S::failed:
        case S::disconnected:
        case S::closed:
            revoke();
            return true;
        case S::connected:
        case S::completed:
            iceLive = true;
            return false;
        case S::fresh:
        case S::checking:
            // Both states are normal before the first connection, so they pass until iceLive is
            // set; in the sequence checking, connected, checking, the last step revokes the route.
            if (!iceLive) return false;
            revoke();
            return true;
    }
    return false;
}

DirectRouteVerification::DirectRouteVerification(std::shared_ptr<const platform::Interfaces> interfaces, bool udpOnly,
                                                 bool primaryPanel)
    : interfaces_(std::move(interfaces)), udpOnly_(udpOnly), primaryPanel_(primaryPanel) {}

bool DirectRouteVerification::allowsTraffic(double now) const {
    std::lock_guard lock(box_->mutex);
    return box_->route.allowsTraffic(now);
}

RTCHostPeer::DirectRouteAvailability DirectRouteVerification::availability(double now) const {
    std::lock_guard lock(box_->mutex);
    const auto& route = box_->route;
    if (route.revoked || !route.iceLive) return RTCHostPeer::DirectRouteAvailability::unavailable;
    // An unjudged new pair is still being proven.
    return route.allowsTraffic(now) ? RTCHostPeer::DirectRouteAvailability::verified
                                     : RTCHostPeer::DirectRouteAvailability::checking;
}

std::optional<DirectRouteVerification::PairJudgement> DirectRouteVerification::judgePair(const rtc::IceCandidate& local,
                                                                                         const rtc::IceCandidate& remote,
                                                                                         double now) {
    PairJudgement judgement;
    {
        std::lock_guard lock(box_->mutex);
        // Read before beginSelection, which clears the selection and would make this false for
        // every pair.
        judgement.wasVerified = box_->route.allowsTraffic(now);
        auto begun = box_->route.beginSelection();
        if (!begun) return std::nullopt;
        judgement.revision = *begun;
    }
    // Judged outside the lock: reading the interfaces may take a while.
    auto localFields = RTCDescriptionRules::fields(local.sdp);
    auto remoteFields = RTCDescriptionRules::fields(remote.sdp);
    bool accepted = localFields && remoteFields && interfaces_ &&
                    RTCDescriptionRules::physicalInterface(*localFields, *interfaces_);
    if (accepted && udpOnly_) accepted = lowered((*localFields)[2]) == "udp" && lowered((*remoteFields)[2]) == "udp";
    if (accepted) {
        auto localTransport = lowered((*localFields)[2]), remoteTransport = lowered((*remoteFields)[2]);
        judgement.evidence =
            PairEvidence{judgement.revision, std::string((*localFields)[7]), std::string((*remoteFields)[7]),
                         localTransport == remoteTransport && (localTransport == "udp" || localTransport == "tcp")
                             ? localTransport
                             : "unknown"};
    }
    // Another pair may have begun meanwhile: if this one is revision 3 and the route is at 4,
    // selected ignores the verdict and returns false. For the latest revision, an empty candidate
    // revokes the route.
    std::lock_guard lock(box_->mutex);
    judgement.invalidated = box_->route.selected(accepted ? std::optional<std::string>(local.sdp) : std::nullopt,
                                                 judgement.revision, now);
    return judgement;
}

bool DirectRouteVerification::iceChanged(rtc::IceConnectionState state) {
    std::lock_guard lock(box_->mutex);
    return box_->route.iceChanged(state);
}

bool DirectRouteVerification::isLatest(std::uint64_t revision) const {
    std::lock_guard lock(box_->mutex);
    return box_->route.revision == revision;
}

bool DirectRouteVerification::isPhysical(const std::string& candidate) const {
    auto fields = RTCDescriptionRules::fields(candidate);
    return fields && interfaces_ && RTCDescriptionRules::physicalInterface(*fields, *interfaces_);
}

bool DirectRouteVerification::recheck(double now) {
    std::optional<DirectRTCRoute::Selection> held;
    {
        std::lock_guard lock(box_->mutex);
        held = box_->route.selection;
    }
    if (!held) return false;
    bool physical = isPhysical(held->candidate);
    // The held selection is compared again under the lock, so a pair that replaced it during the
    // interface lookup is neither renewed nor revoked by the old pair's result.
    std::lock_guard lock(box_->mutex);
    return box_->route.rechecked(*held, physical, now);
}

void DirectRouteVerification::revoke() {
    std::lock_guard lock(box_->mutex);
    box_->route.revoke();
}

std::optional<DirectRouteVerification::PairEvidence> DirectRouteVerification::unreportedEvidence(double now) {
    if (!evidence_ || reportedRevision_ == evidence_->revision) return std::nullopt;
    double verifiedAt = 0;
    {
        std::lock_guard lock(box_->mutex);
        const auto& route = box_->route;
        // The kept evidence may belong to a pair that has since been replaced; it is reported only
        // while its revision is the selected one.
        if (!route.selection || route.selection->revision != evidence_->revision || route.revoked || !route.iceLive)
            return std::nullopt;
        verifiedAt = route.verifiedAt;
    }
    if (!(now < verifiedAt + DirectRTCRoute::freshness)) return std::nullopt;
    reportedRevision_ = evidence_->revision;
    return evidence_;
}

bool DirectRouteVerification::bindPrimary(const Uuid& primaryID, std::shared_ptr<DirectRouteBox> primaryRoute) {
    std::lock_guard lock(primaryMutex_);
    if (!primary_) {
        primary_ = PrimaryProof{primaryID, std::move(primaryRoute)};
        return true;
    }
    // A repeated call with the bound id succeeds but keeps the first box; another id is refused.
    return primary_->peerID == primaryID;
}

std::shared_ptr<DirectRouteBox> DirectRouteVerification::primaryRoute() const {
    std::lock_guard lock(primaryMutex_);
    return primary_ ? primary_->route : nullptr;
}

std::optional<DirectRouteVerification::ControlReceipt> DirectRouteVerification::controlReceipt(double now) const {
    std::optional<DirectRTCRoute::Receipt> own;
    {
        std::lock_guard lock(box_->mutex);
        own = box_->route.trafficReceipt(now);
    }
    if (!own) return std::nullopt;
    if (primaryPanel_) return ControlReceipt{*own, std::nullopt};
    auto box = primaryRoute();
    if (!box) return std::nullopt;
    std::lock_guard lock(box->mutex);
    auto primary = box->route.trafficReceipt(now);
    if (!primary) return std::nullopt;
    return ControlReceipt{*own, *primary};
}

bool DirectRouteVerification::allowsControl(const ControlReceipt& receipt, double now) const {
    {
        std::lock_guard lock(box_->mutex);
        // A receipt keeps the expiry it was issued with. After a proof at 10 with freshness f it
        // ends at 10 + f, even when a recheck at 11 lets the route itself run to 11 + f.
        if (!box_->route.allowsTraffic(receipt.own, now)) return false;
    }
    // A first panel's receipt must carry no second proof and an additional panel's must carry one,
    // so a receipt of the other shape fails.
    if (primaryPanel_) return !receipt.primary;
    if (!receipt.primary) return false;
    auto box = primaryRoute();
    if (!box) return false;
    std::lock_guard lock(box->mutex);
    return box->route.allowsTraffic(*receipt.primary, now);
}

}  // namespace quendrift
