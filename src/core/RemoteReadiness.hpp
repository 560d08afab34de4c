#pragma once

#include "core/WorkspacePreapproval.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quendrift {

// What a paired device will find when it connects while the user is away.
struct RemoteReadiness {
    std::string primarySummary;                        // a sentence about the first panel
    std::vector<WorkspacePreapproval> additionalPanels;  // the device's pre-approved additional panels
    std::optional<std::string> localBlocker;           // what on this computer blocks remote use now
};

}  // namespace quendrift
