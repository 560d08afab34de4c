#pragma once

#include "core/RemoteInputTypes.hpp"
#include "core/Uuid.hpp"
#include "core/WorkspacePanel.hpp"
#include "platform/DisplaySystem.hpp"

#include <optional>
#include <string>

namespace quendrift {

// A standing permission for a device to open one of its panels on a given display without a prompt.
// Kept in memory only; every use checks it again against the display as it is then.
struct WorkspacePreapproval {
    Uuid id;
    std::string deviceID;
    WorkspacePanel panel = WorkspacePanel::primary;
    std::string sourceLabel;
    platform::DisplayID displayID = platform::nullDisplay;
    // The display's identity, geometry and mirroring when the permission was given.
    RemoteInputTypes::DisplayMapping mapping;
    // The epoch of the live virtual display it covers; absent for a physical display.
    std::optional<Uuid> nativeEpoch;

    bool isLiveVirtualDisplay() const { return nativeEpoch.has_value(); }
};

}  // namespace quendrift
