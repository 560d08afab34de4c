#pragma once

#include "core/VirtualDisplayWorkspaceTypes.hpp"
#include "platform/DisplaySystem.hpp"

#include <cstdint>
#include <memory>

namespace quendrift::displays {

// How one of the agent's virtual displays is built on the platform's display system: the identity and
// physical description per mode and slot, and the one-mode settings that give it its mode.
struct VirtualDisplayRuntime {
    using Mode = VirtualDisplayWorkspaceTypes::Mode;

    // Name "Pelmora V<slot>", vendor 0x514E, product by slot, the serial, the largest pixel size
    // (5120 for the wide modes, else 3840, by 2160) and 509 mm wide with the mode's aspect.
    static platform::DisplaySystem::VirtualDisplayDescriptor descriptor(std::int64_t slot, Mode mode, std::uint32_t serial);
    // One mode of the mode's size and rate; HiDPI for the mode of scale 2.
    static platform::DisplaySystem::VirtualDisplaySettings settings(Mode mode);

    // Makes the display; WorkspaceFailure creationFailed(slot) when the system refuses it.
    static std::unique_ptr<platform::DisplaySystem::VirtualDisplay> make(platform::DisplaySystem& system,
                                                                         std::int64_t slot, Mode mode, std::uint32_t serial);
    // Applies the mode; WorkspaceFailure settingsRejected(slot) when the system refuses it.
    static void configure(platform::DisplaySystem::VirtualDisplay& display, std::int64_t slot, Mode mode);
};

}  // namespace quendrift::displays
