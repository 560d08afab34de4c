/*
 * Finds the computer's hardware displays among the online ones and sums up their state in one
 * value. onlineHardwareDisplays does the filtering; observe and confirmedHardwareDisplays build on
 * it and reduce its result to a classification or a set. Nothing is kept between calls, and one
 * call makes several separate system reads, so a display can disappear between two of them.
 */
#include "displays/WorkspacePhysicalDisplay.hpp"

#include "displays/WorkspaceSerials.hpp"

#include <tuple>

namespace quendrift::displays {

namespace {

using Fingerprint = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;  // vendor, model, serial

// The registry's monitors that carry a vendor (not 0) and a model; a missing serial counts as 0.
std::set<Fingerprint> attachedHardware(const platform::DisplaySystem& system) {
    std::set<Fingerprint> result;
    for (const auto& entry : system.connectedMonitors())
        if (entry.vendor && entry.model && *entry.vendor != 0)
            result.insert({*entry.vendor, *entry.model, entry.serial.value_or(0)});
    return result;
}

bool ownDisplay(const platform::DisplaySystem::Display& display) {
    return display.vendor == WorkspaceSerials::vendor &&
           (display.model == WorkspaceSerials::lowSlotProduct || display.model == WorkspaceSerials::highSlotProduct);
}

}  // namespace

std::optional<std::vector<platform::DisplayID>> WorkspacePhysicalDisplay::onlineHardwareDisplays(
    const platform::DisplaySystem& system) {
    auto ids = system.onlineDisplays();
    // An empty list counts as unreadable. A list that holds only own or software displays is
    // different: it gives an empty vector, not nullopt.
    if (!ids || ids->empty()) return std::nullopt;
    auto attached = attachedHardware(system);  // once per call, not once per display
    std::vector<platform::DisplayID> result;
    for (platform::DisplayID id : *ids) {
        auto display = system.display(id);
        if (!display || ownDisplay(*display)) continue;  // own displays go before the built-in test
        // The match is exact on all three numbers, so a registry monitor without a serial matches
        // only a display that reports serial 0.
        if (display->builtin || attached.contains({display->vendor, display->model, display->serial}))
            result.push_back(id);
    }
    return result;
}

WorkspacePhysicalDisplay WorkspacePhysicalDisplay::observe(const platform::DisplaySystem& system) {
    auto hardware = onlineHardwareDisplays(system);
    if (!hardware || hardware->empty()) return unavailable();
    if (hardware->size() > 1) return multiple(std::int64_t(hardware->size()));
    platform::DisplayID id = hardware->front();
    auto display = system.display(id);
    if (!display) return unavailable();  // went offline since the list was read
    // Mirroring is tested before activity, so a display that is both mirrored and inactive is
    // reported as mirrored.
    if (display->inMirrorSet || display->mirrorsDisplay != platform::nullDisplay) return mirrored();
    return display->active ? independent(id) : inactive();
}

std::set<platform::DisplayID> WorkspacePhysicalDisplay::confirmedHardwareDisplays(const platform::DisplaySystem& system) {
    auto hardware = onlineHardwareDisplays(system);
    if (!hardware) return {};
    return {hardware->begin(), hardware->end()};
}

}  // namespace quendrift::displays
