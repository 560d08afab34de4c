#pragma once

#include "core/Uuid.hpp"
#include "core/WorkspacePanel.hpp"
#include "platform/DisplaySystem.hpp"

namespace quendrift {

// A viewer connection's identity, as the coordinator and its roads name it.
using PeerID = Uuid;

// The wide virtual display a session is bound to.
struct WideDisplayAffinity {
    WorkspacePanel panel = WorkspacePanel::primary;
    Uuid id;
    platform::DisplayID displayID = platform::nullDisplay;
    Uuid epoch;
    bool operator==(const WideDisplayAffinity&) const = default;
};

}  // namespace quendrift
