/*
 * Checks a sound scope against the displays or windows as they are at the moment of the call,
 * keeping no result.
 */
#include "host/sound/AppAudioScope.hpp"

#include <utility>

namespace quendrift {

bool AppAudioScope::isCurrent(const platform::WindowOwners& windows, const platform::DisplaySystem& displays) const {
    if (const auto* system = std::get_if<System>(&value)) {
        auto display = displays.display(system->displayID);
        return display && display->active;
    }
    const auto& application = std::get<Application>(value);
    auto entries = windows.entries(application.windowID);
    if (!entries) return false;
    for (const auto& entry : *entries) {
        if (!entry.windowNumber || !entry.ownerProcessID) continue;
        // Without the range check a wider number could wrap in the cast below: 4294967297 would
        // become 1 and match window 1.
        if (!std::in_range<std::uint32_t>(*entry.windowNumber) || !std::in_range<std::int32_t>(*entry.ownerProcessID))
            continue;
        if (std::uint32_t(*entry.windowNumber) == application.windowID &&
            std::int32_t(*entry.ownerProcessID) == application.processID)
            return true;
    }
    return false;
}

}  // namespace quendrift
