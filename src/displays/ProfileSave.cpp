/*
 * Builds the profile to store from the displays now shown. verifiedProfileForSave first proves
 * that each target is present with its own identity and mode, then tries to capture the
 * arrangement. profileForSave picks the richest result available: the captured arrangement, else
 * an earlier one for the same slots, else the modes alone. Failing to capture an arrangement does
 * not fail the save, but an unproven target does.
 */
#include "displays/ProfileSave.hpp"

#include "displays/ProfileLayout.hpp"
#include "displays/WorkspaceFailure.hpp"

#include <algorithm>
#include <set>

namespace quendrift::displays {

namespace {

using Kind = WorkspaceFailure::Kind;

// Takes its argument by value and sorts that copy, so two slot lists can be compared regardless of
// order while the originals stay as they were.
std::vector<Profile::Slot> bySlotNumber(std::vector<Profile::Slot> slots) {
    std::stable_sort(slots.begin(), slots.end(),
                     [](const Profile::Slot& a, const Profile::Slot& b) { return a.number < b.number; });
    return slots;
}

// The arrangement as `topology` shows it, when it is one a restore could put back.
std::optional<SavedLayout> capturedLayout(const std::vector<Profile::Slot>& slots,
                                          const std::map<std::int64_t, ProfileSave::DisplayID>& owned,
                                          const AdditionTopology& topology,
                                          std::optional<ProfileSave::DisplayID> physicalID) {
    // The layout checks report by throwing WorkspaceFailure, which here becomes nullopt;
    // exceptions of other types still reach the caller.
    try {
        std::set<ProfileSave::DisplayID> ownedIDs;
        for (const auto& [slot, id] : owned) ownedIDs.insert(id);
        // Excluding the owned displays makes this demand that the reading holds the main display
        // and exactly those, so a further monitor means no arrangement is captured.
        auto [primaryID, screen] = ProfileLayout::layoutPrimary(topology, physicalID, ownedIDs);
        SavedLayout layout{screen, {}};
        for (const auto& [slot, id] : owned) {
            const ExistingDisplay* shown = topology.find(id);
            if (!shown) return std::nullopt;
            auto origin = LayoutOrigin::from(shown->bounds.origin);
            // One origin that cannot be recorded gives up the whole arrangement, as a layout
            // lacking a slot's origin would fail validation.
            if (!origin) return std::nullopt;
            layout.origins[slot] = *origin;
        }
        Profile trial{2, slots, layout};
        // Run only for its checks; the moves are discarded. Overlapping or unconnected screens
        // throw here, so an arrangement that a restore would refuse is not stored.
        ProfileLayout::layoutPlacements(trial, screen, primaryID, owned);
        return layout;
    } catch (const WorkspaceFailure&) {
        return std::nullopt;  // not capturable now: only the modes are saved
    }
}

}  // namespace

std::pair<Profile, ProfileSaveOutcome> ProfileSave::verifiedProfileForSave(
    const std::vector<ProfileSaveTarget>& targets, const std::vector<ProfileSaveTarget>& currentTargets,
    const AdditionTopology& topology, const std::map<DisplayID, DisplayIdentity>& identities,
    std::optional<DisplayID> physicalID, const std::optional<Profile>& previous) {
    // Vectors compare element by element, so the same targets in a different order also count as a
    // change.
    if (currentTargets != targets) throw WorkspaceFailure(Kind::profileSaveChanged);
    if (targets.empty()) throw WorkspaceFailure(Kind::workspaceNotReady);
    std::set<DisplayID> ids;
    std::set<std::int64_t> numbers;
    // Duplicates must be refused before the map below is filled, where a repeated slot number
    // would silently replace the earlier display.
    for (const auto& target : targets)
        if (!ids.insert(target.displayID).second || !numbers.insert(target.slot.number).second)
            throw WorkspaceFailure(Kind::workspaceNotReady);

    for (const auto& target : targets) {
        auto identity = identities.find(target.displayID);
        const ExistingDisplay* shown = topology.find(target.displayID);
        // The order matters: the iterator and the pointer are tested before they are dereferenced,
        // and the block below reads shown only when all of this held.
        bool proven = target.displayID != 0 && identity != identities.end() &&
                      identity->second.slot == target.slot.number && identity->second.model == target.model &&
                      identity->second.serial == target.serial && shown && shown->identity;
        if (proven) {
            Observation observation;
            observation.active = shown->active;
            observation.mirrored = shown->inMirrorSet || shown->mirrorSource != 0;
            observation.bounds = shown->bounds;
            observation.pixelWidth = shown->pixelWidth;
            observation.pixelHeight = shown->pixelHeight;
            // An unknown refresh rate is passed on as 0, and matches decides whether that will do.
            observation.refreshRate = shown->refreshRate.value_or(0);
            proven = observation.matches(target.slot.mode);
        }
        // One unproven target stops the save, so a profile is never built from only some of the
        // displays.
        if (!proven) throw WorkspaceFailure(Kind::workspaceNotReady);
    }

    std::vector<Profile::Slot> slots;
    std::map<std::int64_t, DisplayID> owned;
    for (const auto& target : targets) {
        slots.push_back(target.slot);
        owned[target.slot.number] = target.displayID;
    }
    return profileForSave(slots, capturedLayout(slots, owned, topology, physicalID), previous);
}

std::pair<Profile, ProfileSaveOutcome> ProfileSave::profileForSave(const std::vector<Profile::Slot>& slots,
                                                                   const std::optional<SavedLayout>& captured,
                                                                   const std::optional<Profile>& previous) {
    if (captured) return {Profile{2, slots, captured}, ProfileSaveOutcome::layoutSaved};
    // Slots listed as 2, 1 and as 1, 2 count as equal here. If a slot was added, removed or
    // altered, the earlier arrangement no longer describes this set and is not reused.
    if (previous && previous->layout && bySlotNumber(previous->slots) == bySlotNumber(slots)) {
        try {
            // Compared with its own recorded main display, so this tests only whether the
            // arrangement is sound in itself, not whether it fits the screen present now.
            ProfileLayout::validateLayout(*previous, previous->layout->primary);
            // Returns the earlier profile whole, including its own slot order, not the order of
            // the slots passed in.
            return {*previous, ProfileSaveOutcome::previousLayoutKept};
        } catch (const WorkspaceFailure&) {
            // An earlier arrangement that no longer holds is replaced by the modes alone.
        }
    }
    return {Profile{1, slots, std::nullopt}, ProfileSaveOutcome::modesSaved};
}

}  // namespace quendrift::displays
