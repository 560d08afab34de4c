#pragma once

#include "capture/VideoProfile.hpp"
#include "core/JsonCoding.hpp"
#include "core/WorkspacePanel.hpp"

namespace quendrift {

// What a viewer accepts, as its "connect" message (LAN) or its offer (WebRTC) declared it: the video it
// asked for, whether it may add panels on demand, and which sound it takes. A viewer that declared
// nothing accepts only the mobile profile and no sound.
struct ViewerAbilities {
    VideoProfile videoProfile = VideoProfile::mobile;
    bool dynamicWorkspace = false;
    bool appAudio = false;  // it takes application sound packets at all
    bool appAudioAutoListen = false;
    bool appAudioHandoff = false;
    bool panelAppAudio = false;
    bool independentPanelAudio = false;
    bool workspaceSystemAudio = false;

    // Reads a LAN viewer's "connect" for `panel` (`fresh`: not a resume) over the abilities read so far.
    // Every sound flag and the video profile are written, all from strict Booleans; the on-demand panels
    // only by a first-panel request.
    void readConnect(const Json& message, WorkspacePanel panel, bool fresh);

    bool operator==(const ViewerAbilities&) const = default;
};

}  // namespace quendrift
