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
#include "host/sound/AppAudioScope.hpp"
#include "host/session/InputHandoff.hpp"
#include "host/session/SessionCapture.hpp"
#include "host/session/SessionDisplays.hpp"
#include "host/session/SessionReadiness.hpp"
#include "host/session/SessionSound.hpp"
#include "host/session/SessionVideoFlow.hpp"
#include "host/session/SessionTypes.hpp"
#include "host/session/SessionWindowInput.hpp"
#include "host/session/SessionWorkspace.hpp"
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
    const std::shared_ptr<SessionPeer>& peer() const { return peer_; }
    const RegisteredDevice& device() const { return device_; }
    const std::shared_ptr<RemoteInput>& input() const { return input_; }
    const VideoProfile& requestedProfile() const { return requestedProfile_; }
    WorkspacePanel panel() const { return panel_; }
    // Whether the share resumes one the same viewer had before.
    bool resume() const { return resume_; }
    // The workspace epoch of the display the user approved for this panel, if any.
    const std::optional<Uuid>& approvedWorkspaceEpoch() const { return approvedWorkspaceEpoch_; }

    // ---- What changes while the share runs ----------------------------------------------------------
    // The viewer's workspace: its identifier, its panels, this panel's frame ceiling and which panels
    // the viewer shows (kept on the first panel's session for every panel).
    SessionWorkspace& workspace() { return workspace_; }
    const SessionWorkspace& workspace() const { return workspace_; }
    // The displays made or bound for this share.
    SessionDisplays& displays() { return displays_; }
    const SessionDisplays& displays() const { return displays_; }
    // The capture and the format it sends.
    SessionCapture& capture() { return capture_; }
    const SessionCapture& capture() const { return capture_; }
    // Where a shared window's input lands.
    SessionWindowInput& windowInput() { return windowInput_; }
    const SessionWindowInput& windowInput() const { return windowInput_; }
    // Whether the video goes out, and the "ready" a viewer that asks again gets.
    SessionReadiness& readiness() { return readiness_; }
    const SessionReadiness& readiness() const { return readiness_; }
    // Whether the viewer is still there.
    SessionLiveness& liveness() { return liveness_; }
    const SessionLiveness& liveness() const { return liveness_; }

private:
    std::shared_ptr<SessionPeer> peer_;
    RegisteredDevice device_;
    std::shared_ptr<RemoteInput> input_;
    VideoProfile requestedProfile_;
    WorkspacePanel panel_;
    bool resume_;
    std::optional<Uuid> approvedWorkspaceEpoch_;

    SessionWorkspace workspace_;
    SessionDisplays displays_;
    SessionCapture capture_;
    SessionWindowInput windowInput_;
    SessionReadiness readiness_;
    SessionLiveness liveness_;
    SessionVideoFlow videoFlow_;
    SessionSound sound_;
    InputHandoff inputHandoff_;
    std::optional<std::int64_t> focusRevision_;
    std::optional<PeerID> focusRevisionPeer_;
};

}  // namespace quendrift
