#pragma once

#include "transport/RTCWorkspaceOffer.hpp"
#include "transport/SessionPeer.hpp"

namespace quendrift {

// The host end of one WebRTC session. Only what the coordinator reads of it is declared so far; the
// WebRTC road makes it a peer connection with its video track and data channels.
class RTCHostPeer : public SessionPeer {
public:
    // The signal time-out the coordinator's tick grants a workspace viewer that has not confirmed its
    // workspace yet (instead of the usual 10 s).
    static constexpr double workspaceViewerSetupTimeout = 18;

    // Whether a direct route to the viewer is proven: proven, still being proven, or not to be had.
    enum class DirectRouteAvailability { verified, checking, unavailable };

    // The viewer's screen request as read when the peer was made.
    virtual const RTCWorkspaceOffer& workspaceOffer() const = 0;

    // The peer carries traffic only over a verified direct route.
    virtual bool directOnly() const = 0;
    virtual DirectRouteAvailability directRouteAvailability() const = 0;
    // The viewer takes the computer's sound: its offer asked for it, and the peer is neither a browser
    // guest's nor a direct probe's.
    virtual bool supportsAppAudio() const = 0;
    // Whether this peer, the pending primary of a resume that has not published yet, may give way to
    // `newer`, a later resume of the same device.
    virtual bool canYieldPendingPrimary(const RTCHostPeer& newer) const = 0;
    // Ties this additional panel's peer to the viewer's first-panel peer; false when it may not ride on it.
    virtual bool bindWorkspacePrimary(const RTCHostPeer& primary) = 0;

    // True while the peer is direct-only, its viewer asked for workspace ready requests, and the viewer
    // has not confirmed the workspace yet.
    virtual bool workspaceAwaitingViewer() const = 0;
};

}  // namespace quendrift
