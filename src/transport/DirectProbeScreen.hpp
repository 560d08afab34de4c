#pragma once

#include <optional>
#include <string_view>

namespace quendrift {

// What a viewer's direct probe learns about this computer for its device: whether a connection now
// would start at once, and if not, why. Each value travels as its own name in "directProbeAck".
enum class DirectProbeScreen {
    ready,       // a connection would start without a prompt
    approval,    // the device has no standing consent for its first panel
    source,      // there is consent, but its source is not available now
    locked,      // the screen is not available
    permission,  // a permission of the computer is missing
    busy,        // a share, a prompt or a share start is under way
    checking,    // the state changed while the answer was prepared, or the listing failed
};

constexpr std::string_view wireName(DirectProbeScreen screen) {
    switch (screen) {
        case DirectProbeScreen::ready: return "ready";
        case DirectProbeScreen::approval: return "approval";
        case DirectProbeScreen::source: return "source";
        case DirectProbeScreen::locked: return "locked";
        case DirectProbeScreen::permission: return "permission";
        case DirectProbeScreen::busy: return "busy";
        case DirectProbeScreen::checking: return "checking";
    }
    return "checking";
}

}  // namespace quendrift
