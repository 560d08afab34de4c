#pragma once

#include "transport/SessionPeer.hpp"
#include "webrtc/RTCHostPeer.hpp"

namespace quendrift {

// The one rule of routes between a viewer's panels: a further panel rides on the route of the viewer's
// first panel. Two LAN connections may always share a workspace; a WebRTC panel only over a direct
// route, and only while both its own and the first panel's direct routes are proven. Mixed roads never
// share one. Pure: it reads the peers and nothing else.
struct RouteGate {
    using Availability = RTCHostPeer::DirectRouteAvailability;

    // Whether a request for a further panel on `request` may ride on the first panel's `primary` now,
    // may later (its route is still being proven), or may not.
    static Availability forRequest(const SessionPeer& request, const SessionPeer& primary);

    // Whether a running further panel on `panel` may still act (publish, send pictures or sound, take
    // acknowledgements): always on the LAN; over WebRTC only while both direct routes are proven.
    // `primary` is the first panel's connection, null when there is none.
    static bool panelMayAct(const SessionPeer& panel, const SessionPeer* primary);

    // Whether a viewer connection may receive nothing at all, a drag included: a direct-only WebRTC
    // viewer whose direct route is not proven (yet, or any more).
    static bool blocked(const SessionPeer& peer);
};

}  // namespace quendrift
