/*
 * Derives each answer from the peers' WebRTC objects alone; a peer without one counts as a LAN
 * connection.
 */
#include "host/panels/RouteGate.hpp"

namespace quendrift {

RouteGate::Availability RouteGate::forRequest(const SessionPeer& request, const SessionPeer& primary) {
    const auto* primaryRTC = primary.webrtc();
    const auto* requestRTC = request.webrtc();
    if (!requestRTC && !primaryRTC) return Availability::verified;
    // The first panel's own state is handed back, so a route still being proven is reported as
    // such and not as a refusal. A WebRTC request that is not direct-only falls through to
    // unavailable, as do mixed roads.
    if (requestRTC && requestRTC->directOnly() && primaryRTC) return primaryRTC->directRouteAvailability();
    return Availability::unavailable;
}

bool RouteGate::panelMayAct(const SessionPeer& panel, const SessionPeer* primary) {
    const auto* rtc = panel.webrtc();
    if (!rtc) return true;
    const auto* primaryRTC = primary ? primary->webrtc() : nullptr;
    return primaryRTC && primaryRTC->hasVerifiedDirectRoute() && rtc->hasVerifiedDirectRoute();
}

bool RouteGate::blocked(const SessionPeer& peer) {
    const auto* rtc = peer.webrtc();
    return rtc && rtc->directOnly() && !rtc->hasVerifiedDirectRoute();
}

}  // namespace quendrift
