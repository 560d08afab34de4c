#pragma once

#include "core/WorkspacePanel.hpp"

#include <string>

namespace quendrift {

// One row of the dashboard's list of shared panels. The three sound flags are false whenever the panel
// is not publishing.
struct SharedPanel {
    WorkspacePanel id = WorkspacePanel::primary;
    std::string sourceID;
    std::string sourceLabel;
    bool publishing = false;           // the share streams its source now
    bool appAudioApproved = false;     // streaming and may send sound
    bool systemAudioApproved = false;  // streaming, and the sound is the whole computer's
    bool usesRememberedAudio = false;  // streaming, with sound granted from the device's remembered approval
};

}  // namespace quendrift
