#pragma once

#include "core/JsonCoding.hpp"
#include "core/VirtualDisplayWorkspaceTypes.hpp"
#include "core/WorkspacePanel.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quendrift {

// A viewer's screen request as its relay offer carries it: the panel it wants, its workspace and the
// capabilities it declared. Read once when the offer is taken from the mailbox; the peer and the
// coordinator read its fields.
struct RTCWorkspaceOffer {
    WorkspacePanel panel = WorkspacePanel::primary;
    // The viewer's workspace identifier, exactly as received; only for panels after the first.
    std::optional<std::string> workspace;
    std::int64_t panelCount = 1;  // 1 to 4
    bool dynamic = false;
    // The viewer asks the host to wait longer for direct candidates before answering.
    bool extendedDirectGathering = false;
    bool supportsReadyRequest = false;  // the viewer asks for the "ready" message again when it needs it
    bool supportsH264WindowPosition = false;  // the viewer reads frame identities of a shared window
    bool supportsAppAudio = false;
    bool supportsAppAudioAutoListen = false;
    bool supportsAppAudioHandoff = false;
    bool supportsPanelAppAudio = false;
    bool supportsIndependentPanelAudio = false;
    bool supportsWorkspaceSystemAudio = false;
    std::optional<VirtualDisplayWorkspaceTypes::Mode> wideMode;
    bool wideMirror = false;
    bool wideNativeVideo = false;
    std::int64_t framesPerSecond = 30;
    bool acceptsViewShortcut = false;  // the viewer handles the "viewShortcut" control message
    WorkspacePanel::DisplayCreation displayCreation;

    // Reads the share request of a viewer's offer (its decoded JSON object). `directOnly`: the peer
    // serving it carries traffic only over a verified direct route; without it only a plain first-panel
    // request is honoured. nullopt for a request the host does not support. Pure; never throws.
    static std::optional<RTCWorkspaceOffer> parse(const Json& offer, bool directOnly);
};

}  // namespace quendrift
