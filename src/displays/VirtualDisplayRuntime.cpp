/*
 * Turns a slot, mode and serial into a virtual display in two steps. First make creates it from
 * the descriptor, which fixes identity and size limits, then configure applies the settings that
 * carry the mode. Either step throws a WorkspaceFailure naming the slot when the system refuses.
 * Nothing is kept here between calls.
 */
#include "displays/VirtualDisplayRuntime.hpp"

#include "displays/WorkspaceFailure.hpp"
#include "displays/WorkspaceSerials.hpp"

namespace quendrift::displays {

namespace {

// Every display says it is 509 mm wide; its height follows the mode's aspect.
constexpr double physicalWidth = 509.0;
constexpr std::uint32_t widePixels = 5120, standardPixels = 3840, maxPixelsHigh = 2160;

}  // namespace

platform::DisplaySystem::VirtualDisplayDescriptor VirtualDisplayRuntime::descriptor(std::int64_t slot, Mode mode,
                                                                                     std::uint32_t serial) {
    platform::DisplaySystem::VirtualDisplayDescriptor descriptor;
    descriptor.name = VirtualDisplayWorkspaceTypes::displayNamePrefix + std::to_string(slot);
    descriptor.vendor = WorkspaceSerials::vendor;
    descriptor.product = WorkspaceSerials::product(slot);
    descriptor.serial = serial;
    // The limit depends only on whether the mode is wide, so two modes on the same side of that
    // line get the same descriptor limits.
    descriptor.maxPixelsWide = mode.isWide() ? widePixels : standardPixels;
    descriptor.maxPixelsHigh = maxPixelsHigh;
    // Height is width times the aspect: a 1920 by 1080 mode gives 509 / 1920 * 1080, about 286.3
    // mm.
    descriptor.sizeInMillimeters = {physicalWidth, physicalWidth / double(mode.width()) * double(mode.height())};
    return descriptor;
}

platform::DisplaySystem::VirtualDisplaySettings VirtualDisplayRuntime::settings(Mode mode) {
    return {mode.scale() == 2, {{mode.width(), mode.height(), mode.refreshRate()}}};
}

std::unique_ptr<platform::DisplaySystem::VirtualDisplay> VirtualDisplayRuntime::make(platform::DisplaySystem& system,
                                                                                     std::int64_t slot, Mode mode,
                                                                                     std::uint32_t serial) {
    auto display = system.createVirtualDisplay(descriptor(slot, mode, serial));
    // A null result becomes an exception here, so callers can use the returned pointer unchecked.
    if (!display) throw WorkspaceFailure::creationFailed(slot);
    return display;
}

void VirtualDisplayRuntime::configure(platform::DisplaySystem::VirtualDisplay& display, std::int64_t slot, Mode mode) {
    if (!display.applySettings(settings(mode))) throw WorkspaceFailure::settingsRejected(slot);
}

}  // namespace quendrift::displays
