#pragma once

#include "displays/AdditionTopology.hpp"
#include "displays/WorkspaceProfile.hpp"
#include "displays/WorkspaceRecords.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace quendrift::displays {

// The pure rules of a saved arrangement: whether the computer's screens can carry one at all, whether a
// read shows the displays a restore made (and nothing else disturbed), whether a stored arrangement is
// sound and fits the present main display, and which moves put the restored displays where it says.
// Nothing here reads or changes the system; every failure is a WorkspaceFailure.
struct ProfileLayout {
    using DisplayID = std::uint32_t;
    using VerifiedDisplays = std::map<DisplayID, ExistingDisplay>;

    // The main display when it is the one independent physical display and, apart from `excluding`
    // (which must all be listed), the only display; with its identity and geometry as an arrangement
    // records it. layoutTopologyChanged otherwise, whatever the reason.
    static std::pair<DisplayID, LayoutScreen> layoutPrimary(const AdditionTopology& topology,
                                                            std::optional<DisplayID> physicalID,
                                                            const std::set<DisplayID>& excluding);

    // The records of every target once `topology` lists each one with its own identity numbers, a
    // UUID of its own and its saved mode; nullopt while some target is not there yet. Throws
    // changedPrimaryDisplay / changedExistingDisplay when the displays that were there before moved or
    // changed, the targets contradict each other, or a listed id carries someone else's identity; and,
    // with `requiresExactTopology`, layoutTopologyChanged for any display that is neither.
    static std::optional<VerifiedDisplays> verifiedRestoreDisplays(const AdditionTopology& baseline,
                                                                   const std::vector<ProfileSaveTarget>& targets,
                                                                   const AdditionTopology& topology,
                                                                   const std::map<DisplayID, DisplayIdentity>& identities,
                                                                   bool requiresExactTopology);

    // invalidSavedLayout for a profile that is not valid, has no arrangement, leaves a slot without an
    // origin, overlaps two screens or leaves a slot unreachable from the main display over shared
    // edges; layoutTopologyChanged when the recorded main display is not exactly `primary` or
    // `primary` does not sit at (0, 0) with a finite, non-empty size.
    static void validateLayout(const Profile& profile, const LayoutScreen& primary);

    // The moves that put each slot's display (`ownedIDs`: slot → display id) at its saved origin, in
    // ascending slot order. invalidSavedLayout unless `ownedIDs` names exactly the saved slots on
    // distinct non-zero ids other than the main display's.
    static std::vector<LayoutPlacement> layoutPlacements(const Profile& profile, const LayoutScreen& primary,
                                                         DisplayID primaryID,
                                                         const std::map<std::int64_t, DisplayID>& ownedIDs);

    // The main display a restore places by: nothing when it does not place or the profile has no
    // arrangement; otherwise layoutPrimary with nothing excluded (the computer shows only its one
    // physical main display), and the arrangement must fit it (validateLayout's errors).
    static std::optional<std::pair<DisplayID, LayoutScreen>> initialRestorePrimary(const Profile& profile,
                                                                                   bool placingDisplays,
                                                                                   const AdditionTopology& topology,
                                                                                   std::optional<DisplayID> physicalID);

    // A slot's rectangle in an arrangement: its origin and the mode's size in points.
    static Rect slotRect(const LayoutOrigin& origin, VirtualDisplayWorkspaceTypes::Mode mode);
};

}  // namespace quendrift::displays
