#pragma once

#include "capture/DesktopQuality.hpp"
#include "capture/ScreenCapture.hpp"
#include "capture/VideoProfile.hpp"
#include "capture/WindowGeometry.hpp"
#include "capture/WindowInputFrames.hpp"
#include "capture/WorkspaceCadence.hpp"
#include "core/JsonCoding.hpp"
#include "core/RegisteredDevice.hpp"
#include "displays/VirtualDisplayWorkspace.hpp"
#include "host/AppAudioScope.hpp"
#include "host/InputHandoff.hpp"
#include "host/SessionSound.hpp"
#include "host/SessionVideoFlow.hpp"
#include "host/SessionTypes.hpp"
#include "transport/SessionPeer.hpp"
#include "platform/PixelBuffer.hpp"
#include "webrtc/RTCHostPeer.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quendrift {

class RemoteInput;

// One viewer's live share of one panel: its connection, its remote input, its capture and the state
// of its video, sound and input hand-off. The primary session is Host::session() (panel 1), the
// others sit in Host::additionalSessions() under their panel; Host::Session names this type. Main
// queue only.
//
// A session owns its peer, its remote input, its capture and the closures stored in it; releasing it
// releases them and does nothing else (closing the peer and stopping the capture are the stops' work).
class HostSession {
public:
    using DisplayID = platform::DisplayID;

    static constexpr double never = -std::numeric_limits<double>::infinity();

    // What a LAN viewer asked for in its "connect" message, as the message handler recorded it on the
    // connection. A WebRTC viewer's request comes from its offer instead.
    struct LanRequest {
        VideoProfile videoProfile = VideoProfile::mobile;
        bool dynamicWorkspace = false;
    };

    // The outcome of a "focus" message's revision.
    struct FocusChange {
        enum class Kind { accepted, repeated, rejected };
        Kind kind = Kind::rejected;
        std::optional<std::int64_t> revision;  // absent for an unversioned acceptance and for rejected

        static FocusChange accepted(std::optional<std::int64_t> revision) { return {Kind::accepted, revision}; }
        static FocusChange repeated(std::int64_t revision) { return {Kind::repeated, revision}; }
        static FocusChange rejected() { return {Kind::rejected, std::nullopt}; }
        bool operator==(const FocusChange&) const = default;
    };

    // `now` is the system uptime at construction. The source whose size an adaptive desktop profile
    // starts from is the remote input's.
    HostSession(std::shared_ptr<SessionPeer> peer, RegisteredDevice device, std::shared_ptr<RemoteInput> input,
                WorkspacePanel panel, bool resume, std::optional<Uuid> approvedWorkspaceEpoch, double now,
                LanRequest lan);
    // A session whose LAN viewer asked for nothing beyond the mobile profile (or a WebRTC session).
    HostSession(std::shared_ptr<SessionPeer> peer, RegisteredDevice device, std::shared_ptr<RemoteInput> input,
                WorkspacePanel panel, bool resume, std::optional<Uuid> approvedWorkspaceEpoch, double now)
        : HostSession(std::move(peer), std::move(device), std::move(input), panel, resume,
                      std::move(approvedWorkspaceEpoch), now, LanRequest{}) {}

    // Whether a "focus" message with this "focusRevision" (nullptr when absent) from `peer` moves the
    // focus. Recorded revisions only grow.
    FocusChange focusChange(const Json* value, const PeerID& peer);
    // Whether a "listenAppAudio" message with this "focusRevision" from `peer` may move the sound's focus.
    bool allowsAudioFocus(const Json* value, const PeerID& peer) const;

    const std::optional<std::int64_t>& focusRevision() const { return focusRevision_; }
    const std::optional<PeerID>& focusRevisionPeer() const { return focusRevisionPeer_; }

    // The LAN video's frames in flight, generation, key-frame recovery and rate.
    SessionVideoFlow& videoFlow() { return videoFlow_; }
    const SessionVideoFlow& videoFlow() const { return videoFlow_; }
    // The session's sound: what it may stream and whether its viewer listens.
    SessionSound& sound() { return sound_; }
    const SessionSound& sound() const { return sound_; }
    // Whether the viewer may send input now; kept on the first panel's session for every panel.
    InputHandoff& inputHandoff() { return inputHandoff_; }
    const InputHandoff& inputHandoff() const { return inputHandoff_; }

    // ---- Fixed at construction --------------------------------------------------------------------
    const std::shared_ptr<SessionPeer> peer;
    const RegisteredDevice device;
    const std::shared_ptr<RemoteInput> input;
    const VideoProfile requestedProfile;
    // The workspace identifier a multi-panel viewer receives (a new upper-case UUID text); absent for
    // single-panel shares and for every additional panel.
    std::optional<std::string> workspace;
    bool dynamicWorkspace = false;  // the viewer may add panels on demand
    std::int64_t workspacePanels = 1;
    const WorkspacePanel panel;
    const bool resume;
    const std::optional<Uuid> approvedWorkspaceEpoch;

    // ---- Displays made or bound for this share ----------------------------------------------------
    std::optional<WideDisplayAffinity> wideDisplayAffinity;
    std::optional<VirtualDisplayWorkspace::Display> unsharedAllocation;
    std::optional<VirtualDisplayWorkspace::Display> mirroredWide;
    std::int64_t unknownModeRechecks = 0;
    std::int64_t captureRestarts = 0;
    double lastCaptureRestart = never;
    std::optional<VirtualDisplayWorkspace::Display> temporaryStandardDisplay;
    std::optional<std::set<DisplayID>> initialWorkspaceDisplayIDs;

    // ---- Video ------------------------------------------------------------------------------------
    VideoProfile profile;
    std::optional<DesktopQuality> desktopQuality;
    std::optional<std::int64_t> pendingHeight;
    Uuid captureRevision = Uuid::random();
    bool changingFormat = false;
    std::shared_ptr<ScreenCapture> capture;
    RTCHostPeer::VideoSink rtcVideo;
    bool resumingRTCVideo = false;
    std::optional<bool> physicalDisplaySource;
    WindowInputFrames windowInputFrames;
    std::optional<WindowGeometrySnapshot> windowInputSnapshot;
    bool windowPositionChanged = false;
    // The two readers of the capture's window geometry: the frame path and the check of input events.
    ScreenCapture::WindowGeometryReader frameGeometryReader;
    ScreenCapture::WindowGeometryReader inputGeometryReader;
    std::uint64_t rtcWindowFrameBase = 0;
    std::optional<std::pair<Json, Json>> legacyWindowPosition;  // the raw "x" and "y"
    struct WorkspaceReady {
        Uuid captureRevision;
        Json message;
    };
    std::optional<WorkspaceReady> workspaceReady;
    double lastWorkspaceReadyResponse = never;
    bool publishing = false;

    // ---- Liveness and the workspace's video ---------------------------------------------------------
    double lastSignal;  // the viewer's last ping, or the start of capture
    bool ownerCallSupported = false;
    std::optional<std::int64_t> workspaceFrameLimit;
    // The panels the viewer reports it shows; kept on the first panel's session for every panel.
    WorkspaceCadence::Visibility workspaceVisibility;

private:
    SessionVideoFlow videoFlow_;
    SessionSound sound_;
    InputHandoff inputHandoff_;
    std::optional<std::int64_t> focusRevision_;
    std::optional<PeerID> focusRevisionPeer_;
};

}  // namespace quendrift
