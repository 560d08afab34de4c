#pragma once

#include "core/VirtualDisplayWorkspaceTypes.hpp"
#include "core/WorkspacePanel.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quendrift {

// A viewer's screen request as its relay offer carries it: the panel it wants, its workspace and the
// capabilities it declared. Reading it from the offer belongs to the relay road; the coordinator reads
// these fields.
struct RTCWorkspaceOffer {
    WorkspacePanel panel = WorkspacePanel::primary;
    std::optional<std::string> workspace;
    std::optional<VirtualDisplayWorkspaceTypes::Mode> wideMode;
    bool wideMirror = false;
    WorkspacePanel::DisplayCreation displayCreation;
    bool dynamic = false;
    std::int64_t panelCount = 1;
    bool wideNativeVideo = false;
    std::int64_t framesPerSecond = 30;
    bool supportsAppAudio = false;
    bool supportsAppAudioAutoListen = false;
    bool supportsPanelAppAudio = false;
    bool supportsIndependentPanelAudio = false;
    bool supportsWorkspaceSystemAudio = false;
    bool acceptsViewShortcut = false;  // the viewer handles the "viewShortcut" control message
    bool supportsReadyRequest = false;  // the viewer asks for the "ready" message again when it needs it
    bool supportsH264WindowPosition = false;  // the viewer reads frame identities of a shared window
};

}  // namespace quendrift
