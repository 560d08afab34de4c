#pragma once

#include "capture/CaptureSource.hpp"
#include "core/RegisteredDevice.hpp"
#include "displays/VirtualDisplayWorkspace.hpp"
#include "host/sound/AppAudioScope.hpp"
#include "host/session/SessionTypes.hpp"
#include "host/displays/WorkspaceDisplays.hpp"
#include "transport/SessionPeer.hpp"

#include <memory>
#include <optional>
#include <set>

namespace quendrift {

// What a share that the user approved (or pre-approved) begins with (`SessionStart`): `Host::begin`
// makes the session from it.
struct SessionStart {
    SessionStart(std::shared_ptr<SessionPeer> peer, RegisteredDevice device, CaptureSource source)
        : peer(std::move(peer)), device(std::move(device)), source(std::move(source)) {}

    std::shared_ptr<SessionPeer> peer;
    RegisteredDevice device;
    CaptureSource source;
    WorkspacePanel panel = WorkspacePanel::primary;
    bool resume = false;
    // The display's identity as approved; required for a display source.
    std::optional<DisplaySourceSnapshot> approvedDisplay;
    // The sound approved for this share; absent: the device's remembered sound, if any, applies.
    std::optional<AppAudioScope> appAudioScope;
    // A sound approval to store on the device first.
    std::optional<DeviceAudioApproval> approvalToRemember;
    std::optional<std::set<platform::DisplayID>> initialWorkspaceDisplayIDs;
    std::optional<WideDisplayAffinity> wideDisplayAffinity;
    std::optional<VirtualDisplayWorkspace::Display> unsharedAllocation;
    std::optional<VirtualDisplayWorkspace::Display> mirroredWide;
};

// The user's answer to the pending approval, as the dashboard gives it (`Host::Decision`); written with
// the names of what it sets: `decide({.allow = true, .sound = Decision::Sound::application})`.
struct ShareDecision {
    // Which sound the share includes; the system's sound when both choices were ticked.
    enum class Sound { none, application, system };
    bool allow = false;
    Sound sound = Sound::none;
    bool automaticPrimary = false;  // a pairing: the device's first panel starts without a prompt
    bool rememberAudio = false;     // the chosen sound is remembered for the device
};

// The source a device's first panel may share without a prompt, from a fresh listing
// (`PrimarySource`).
struct PrimarySource {
    CaptureSource source;
    std::optional<DisplaySourceSnapshot> display;
    bool matchesApproval = false;  // it is the device's approved source, not its main display
};

}  // namespace quendrift
