#pragma once

#include "capture/CaptureSource.hpp"
#include "host/displays/WorkspaceDisplays.hpp"
#include "platform/DisplaySystem.hpp"

#include <exception>
#include <map>
#include <optional>
#include <vector>

namespace quendrift {

// One listing of shareable content: the sources (displays first, then windows) and, for every
// listed display whose mapping could be read, that mapping.
struct CaptureListing {
    std::vector<CaptureSource> sources;
    std::map<platform::DisplayID, ListedDisplay> displays;
    // Application windows that were listed but cannot be offered, by reason.
    struct LeftOut {
        int withoutOwner = 0;  // no process could be found that owns them
        int tooSmall = 0;      // smaller than the smallest window worth sharing
        bool operator==(const LeftOut&) const = default;
    };
    LeftOut leftOut;
};

// The listing of a share start, or why there is none (only whether it was a lookup error matters).
struct StartListing {
    std::optional<CaptureListing> listing;
    std::exception_ptr failure;
    bool lookupFailed = false;
};

}  // namespace quendrift
