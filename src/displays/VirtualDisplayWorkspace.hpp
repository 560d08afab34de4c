#pragma once

#include "core/VirtualDisplayWorkspaceTypes.hpp"

namespace quendrift {

// The agent's own virtual displays: creation, confirmation, removal and mirroring. Its shared value
// types (Mode, Display) live in the core so that the coordinator and the dashboard can use them.
class VirtualDisplayWorkspace : public VirtualDisplayWorkspaceTypes {};

}  // namespace quendrift
