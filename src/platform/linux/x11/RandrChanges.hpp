#pragma once

#include "platform/DisplaySystem.hpp"
#include "platform/linux/x11/RandrState.hpp"
#include "platform/linux/x11/XcbConnection.hpp"

#include <memory>
#include <string>
#include <vector>

namespace quendrift::platform::x11 {

// The changes the agent makes to an X screen through RandR: configuration transactions over the
// shown outputs, and virtual displays on the outputs a driver provides for that (the dummy driver's
// DUMMY0–15, the virtual heads of hardware drivers), named by their prefixes.
struct RandrChanges {
    // Whether an output of this name may carry a virtual display.
    static bool isVirtualOutputName(const std::string& name, const std::vector<std::string>& prefixes);
    // Whether the screen has any such output at all.
    static bool hasVirtualOutputs(const RandrState& state, const std::vector<std::string>& prefixes);

    static std::unique_ptr<DisplaySystem::Configuration> beginConfiguration(std::shared_ptr<XcbConnection> x);

    // Claims a free output for the descriptor (marking it with the agent's identity); nullptr when none
    // is free. The display shows once its settings are applied.
    static std::unique_ptr<DisplaySystem::VirtualDisplay> createVirtualDisplay(
        std::shared_ptr<XcbConnection> x, const DisplaySystem::VirtualDisplayDescriptor& descriptor,
        const std::vector<std::string>& prefixes);

    // Removes every virtual display whose owner process no longer runs (a run of the agent that was
    // killed); answers the names of those removed.
    static std::vector<std::string> removeLeftovers(const XcbConnection& x);
};

}  // namespace quendrift::platform::x11
