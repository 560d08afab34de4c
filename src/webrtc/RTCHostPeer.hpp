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

    // The viewer's screen request as read when the peer was made.
    virtual const RTCWorkspaceOffer& workspaceOffer() const = 0;

    // True while the peer is direct-only, its viewer asked for workspace ready requests, and the viewer
    // has not confirmed the workspace yet.
    virtual bool workspaceAwaitingViewer() const = 0;
};

}  // namespace quendrift
