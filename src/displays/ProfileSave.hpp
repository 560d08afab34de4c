#pragma once

#include "displays/AdditionTopology.hpp"
#include "displays/WorkspaceProfile.hpp"
#include "displays/WorkspaceRecords.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace quendrift::displays {

// What a profile save wrote: the modes with the arrangement of this moment, the modes alone (the
// arrangement could not be captured and no usable earlier one existed), or nothing because the stored
// profile already holds exactly these slots with an arrangement that is still sound.
enum class ProfileSaveOutcome { layoutSaved, modesSaved, previousLayoutKept };

// The pure rules of a profile save: which profile a read of the screens proves, and what is stored.
struct ProfileSave {
    using DisplayID = std::uint32_t;

    // The profile and outcome for `targets` (the live displays before the read) as `topology` shows
    // them. profileSaveChanged when `currentTargets` (taken after the read) differ; workspaceNotReady
    // when a display is not listed with its own identity numbers, a UUID and its mode, or the targets
    // repeat a display or slot. The arrangement is captured only when the computer shows the owned
    // displays and its one independent physical main display, each at whole-point origins forming a
    // sound arrangement; otherwise the save falls back as profileForSave says.
    static std::pair<Profile, ProfileSaveOutcome> verifiedProfileForSave(
        const std::vector<ProfileSaveTarget>& targets, const std::vector<ProfileSaveTarget>& currentTargets,
        const AdditionTopology& topology, const std::map<DisplayID, DisplayIdentity>& identities,
        std::optional<DisplayID> physicalID, const std::optional<Profile>& previous);

    // Version 2 with a captured arrangement; else the previous profile unchanged when it holds the same
    // slots (compared in slot order) with an arrangement that still validates against its own recorded
    // main display; else version 1 with the slots alone.
    static std::pair<Profile, ProfileSaveOutcome> profileForSave(const std::vector<Profile::Slot>& slots,
                                                                 const std::optional<SavedLayout>& capturedLayout,
                                                                 const std::optional<Profile>& previous);
};

}  // namespace quendrift::displays
