#pragma once

#include <optional>
#include <string_view>

namespace quendrift {

// How the computer would treat a share request of one device right now, as a viewer's direct probe
// asks it: each value goes on the wire as its own name.
enum class DirectProbeScreen {
    ready,       // a request would start without a prompt, and its source is there
    approval,    // the user would be asked
    source,      // the remembered source must be chosen again or is not among the shareable ones
    locked,      // the screen is locked or otherwise unavailable
    permission,  // screen recording or accessibility is not allowed
    busy,        // a share, a prompt or a share start is under way
    checking,    // no settled answer: the listing failed, or the device's approvals changed meanwhile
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

constexpr std::optional<DirectProbeScreen> directProbeScreen(std::string_view name) {
    for (auto screen : {DirectProbeScreen::ready, DirectProbeScreen::approval, DirectProbeScreen::source,
                        DirectProbeScreen::locked, DirectProbeScreen::permission, DirectProbeScreen::busy,
                        DirectProbeScreen::checking})
        if (wireName(screen) == name) return screen;
    return std::nullopt;
}

}  // namespace quendrift
