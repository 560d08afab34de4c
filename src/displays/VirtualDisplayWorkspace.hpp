#pragma once

#include "core/VirtualDisplayWorkspaceTypes.hpp"
#include "displays/DisplayModes.hpp"
#include "displays/WorkspaceFailure.hpp"
#include "displays/WorkspacePhysicalDisplay.hpp"
#include "displays/WorkspaceProfile.hpp"
#include "displays/WorkspaceRecords.hpp"
#include "displays/WorkspaceSerials.hpp"
#include "platform/DisplaySystem.hpp"
#include "platform/Log.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quendrift {

// The agent's own virtual displays: creation, confirmation, removal and mirroring. Its shared value
// types (Mode, Display) live in the core so that the coordinator and the dashboard can use them.
//
// So far it holds what the application delegate and the coordinator use of it: the identity the agent
// gives its displays, the two callbacks through which it reports displays coming and going, and
// removeAll(). It makes no virtual display yet, so it never has one to report or to remove.
class VirtualDisplayWorkspace : public VirtualDisplayWorkspaceTypes {
public:
    using Failure = displays::WorkspaceFailure;
    using Profile = displays::Profile;
    using SavedLayout = displays::SavedLayout;
    using LayoutScreen = displays::LayoutScreen;
    using LayoutOrigin = displays::LayoutOrigin;
    using LayoutPlacement = displays::LayoutPlacement;
    using ModeRestoreStatus = displays::ModeRestoreStatus;
    using AdditionBatchStatus = displays::AdditionBatchStatus;
    using RemovalOutcome = displays::RemovalOutcome;
    using DisplayIdentity = displays::DisplayIdentity;
    using ProfileSaveTarget = displays::ProfileSaveTarget;
    using Confirmation = displays::Confirmation;

    // The vendor and product numbers of the agent's own virtual displays.
    static constexpr std::uint32_t vendorNumber = displays::WorkspaceSerials::vendor;
    static constexpr std::uint32_t productNumbers[] = {displays::WorkspaceSerials::lowSlotProduct,
                                                       displays::WorkspaceSerials::highSlotProduct};

    static std::optional<std::int64_t> workspaceSlot(std::uint32_t vendor, std::uint32_t model, std::uint32_t serial) {
        return displays::WorkspaceSerials::workspaceSlot(vendor, model, serial);
    }
    static bool valid(const Profile& profile) { return Profile::valid(profile); }

    // Whether the display presents the agent's identity: the agent made it.
    static bool usesQuendriftIdentity(platform::DisplayID id, const platform::DisplaySystem& displays) {
        auto display = displays.display(id);
        if (!display || display->vendor != vendorNumber) return false;
        return display->model == productNumbers[0] || display->model == productNumbers[1];
    }

    // Called for each of the agent's displays that becomes available, with its verified identity (the
    // display's UUID text) when known.
    std::function<void(const Display&, const std::optional<std::string>& verifiedIdentity)> onDisplayAvailable;
    // Called for a display that stopped being available in the same share format.
    std::function<void(const Display&)> onDisplayInvalidated;

    // Ends the physical display's mirror and removes every virtual display of the agent.
    void removeAll() { Log("wide-display").debug("No virtual displays to remove"); }
};

}  // namespace quendrift
