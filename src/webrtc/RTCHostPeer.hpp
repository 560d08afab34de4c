#pragma once

#include "platform/Bytes.hpp"
#include "platform/PixelBuffer.hpp"
#include "transport/RTCWorkspaceOffer.hpp"
#include "transport/SessionPeer.hpp"
#include "webrtc/RTCFrameIdentityCodec.hpp"
#include "webrtc/limits.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>

namespace quendrift {

// The host end of one WebRTC session. Only what the coordinator uses of it is declared so far; the
// WebRTC road makes it a peer connection with its video track and data channels.
class RTCHostPeer : public SessionPeer {
public:
    // The signal time-out the coordinator's tick grants a workspace viewer that has not confirmed its
    // workspace yet (instead of the usual 10 s).
    static constexpr double workspaceViewerSetupTimeout = webrtcLimits::workspaceViewerSetupTimeout;

    // Whether a direct route to the viewer is proven: proven, still being proven, or not to be had.
    enum class DirectRouteAvailability { verified, checking, unavailable };

    // Feeds the video track: one picture, its capture time (uptime nanoseconds) and, for a shared
    // window whose viewer asked for frame identities, the frame's token (absent: the picture carries
    // none). The token travels with the picture instead of being attached to the shared buffer, which
    // other consumers of the same picture read at the same time.
    using VideoSink =
        std::function<void(const platform::PixelBufferRef& pixels, std::int64_t time, std::optional<std::uint64_t> token)>;

    // The viewer's screen request as read when the peer was made.
    virtual const RTCWorkspaceOffer& workspaceOffer() const = 0;

    RTCHostPeer* webrtc() final { return this; }
    const RTCHostPeer* webrtc() const final { return this; }
    // What the offer declared; sound only as far as the peer takes it (supportsAppAudio).
    ViewerAbilities abilities() const final {
        const auto& offer = workspaceOffer();
        ViewerAbilities abilities;
        const VideoProfile& base = offer.wideNativeVideo ? VideoProfile::mobileWide : VideoProfile::mobile;
        abilities.videoProfile = base.atFramesPerSecond(int(std::clamp<std::int64_t>(offer.framesPerSecond, 1, 240)));
        abilities.dynamicWorkspace = offer.dynamic;
        abilities.appAudio = supportsAppAudio();
        abilities.appAudioAutoListen = abilities.appAudio && offer.supportsAppAudioAutoListen;
        abilities.appAudioHandoff = offer.supportsAppAudioHandoff;
        abilities.panelAppAudio = offer.supportsPanelAppAudio;
        abilities.independentPanelAudio = offer.supportsIndependentPanelAudio;
        abilities.workspaceSystemAudio = abilities.appAudio && offer.supportsWorkspaceSystemAudio;
        return abilities;
    }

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

    // Makes the screen track for pictures of this size and negotiates; `opened` runs once the peer is
    // open. Returns the sink that feeds the track.
    virtual VideoSink prepare(int width, int height, bool windowPosition, std::function<void()> opened) = 0;
    // A new picture size for the existing track.
    virtual void adaptVideoSize(int width, int height) = 0;
    // Sends one control message on the control channel; false when it cannot go now.
    virtual bool enqueueControl(const Json& message) = 0;
    // A direct-only peer, still open, whose direct route is proven now.
    bool hasVerifiedDirectRoute() const {
        return !closed() && directOnly() && directRouteAvailability() == DirectRouteAvailability::verified;
    }
    // The viewer's request for frame identities of a shared window was honoured.
    virtual bool providesWindowPosition() const = 0;

    // The app-audio channel takes a packet now: sound is supported, the peer is open, a direct-only
    // peer's route is freshly verified, the control and app-audio channels are open and nothing waits
    // in the app-audio channel's buffer.
    virtual bool appAudioWritable() const = 0;
    // Sends one 3840-byte sound packet as a "pcm-v1" frame of the listening epoch with its sequence
    // number; false when it could not go.
    virtual bool sendAppAudio(ByteView pcm, const Uuid& epoch, std::uint64_t sequence) = 0;
    // The viewer opened its sound channel and it is open now.
    virtual bool appAudioChannelOpen() const = 0;
    // Closes the sound channel for good: no other is taken afterwards. The closing reaches
    // onAppAudioUnavailable.
    virtual void closeAppAudioChannel() = 0;

    // True once, on the workspace viewer's first heartbeat, for a direct-only peer whose viewer asks for
    // ready requests; false on every other call and peer.
    virtual bool confirmWorkspaceViewerHeartbeat() = 0;
    // Sends a workspace-ready message under the control receipt rule; false when it cannot go now.
    virtual bool enqueueWorkspaceReady(const Json& message) = 0;
    // The viewer's "videoFeedback": runs the quality policy and applies a changed profile. True when the
    // feedback was a new sample showing workspace pressure.
    virtual bool adaptVideo(const Json& feedback, bool allowInitialLimit) = 0;

    // Set by whoever hands the peer on, before it negotiates; each runs on the main queue. A control
    // message from the viewer; the close (once); a verified direct route that broke.
    std::function<void(RTCHostPeer&, const Json&)> onControlMessage;
    std::function<void(RTCHostPeer&)> onClose;
    std::function<void(RTCHostPeer&)> onRouteInvalidated;
    // The sound channel's events, set by the coordinator, run on the main queue: the channel took its
    // packet and can take the next one; the channel closed for good (the peer stays up).
    std::function<void(RTCHostPeer&)> onAppAudioWritable;
    std::function<void(RTCHostPeer&)> onAppAudioUnavailable;
};

}  // namespace quendrift
