/*
 * Tests saved arrangements and display readings against fixed rules, using nothing but its
 * arguments. layoutPrimary turns the main display into the screen record that validateLayout
 * compares with the saved one, and layoutPlacements runs that validation before it pairs slots
 * with displays. verifiedRestoreDisplays judges a reading taken after displays were made: a
 * contradiction throws, while a target that is merely incomplete gives nullopt, so a caller can
 * ask again with a newer reading.
 */
#include "displays/ProfileLayout.hpp"

#include "displays/WorkspaceFailure.hpp"

#include <algorithm>
#include <cmath>

namespace quendrift::displays {

namespace {

using Kind = WorkspaceFailure::Kind;

[[noreturn]] void fail(Kind kind) { throw WorkspaceFailure(kind); }

}  // namespace

Rect ProfileLayout::slotRect(const LayoutOrigin& origin, VirtualDisplayWorkspaceTypes::Mode mode) {
    return {origin.point(), {double(mode.width()), double(mode.height())}};
}

std::pair<ProfileLayout::DisplayID, LayoutScreen> ProfileLayout::layoutPrimary(const AdditionTopology& topology,
                                                                               std::optional<DisplayID> physicalID,
                                                                               const std::set<DisplayID>& excluding) {
    // One failure for every reason: the user can only act on "one independent main display, as then".
    DisplayID primary = topology.primary;
    // An unknown physical display fails just like one that is not the main display.
    if (primary == 0 || !physicalID || *physicalID != primary) fail(Kind::layoutTopologyChanged);
    // Together the two loops require the listed displays to be exactly the main one plus the
    // excluded ones. With main 1 and excluded 5 and 6, a reading of 1 and 5 fails the first loop,
    // and 1, 5, 6 and 9 fails the second.
    for (DisplayID id : excluding)
        if (!topology.displays.contains(id)) fail(Kind::layoutTopologyChanged);
    for (const auto& [id, display] : topology.displays)
        if (id != primary && !excluding.contains(id)) fail(Kind::layoutTopologyChanged);
    const ExistingDisplay* main = topology.find(primary);
    // The loops above would let an excluded main display through, so it is refused here.
    if (!main || excluding.contains(primary)) fail(Kind::layoutTopologyChanged);
    // Presence of the identity and the refresh rate is tested here because both are dereferenced
    // when the screen record is built.
    bool usable = main->identity && main->modeID && main->active && !main->inMirrorSet && main->mirrorSource == 0 &&
                  main->pixelWidth > 0 && main->pixelHeight > 0 && main->refreshRate &&
                  std::isfinite(*main->refreshRate) && *main->refreshRate > 0;
    if (!usable) fail(Kind::layoutTopologyChanged);
    LayoutScreen screen{*main->identity, main->bounds, main->pixelWidth, main->pixelHeight, *main->refreshRate,
                        main->rotation};
    return {primary, screen};
}

std::optional<ProfileLayout::VerifiedDisplays> ProfileLayout::verifiedRestoreDisplays(
    const AdditionTopology& baseline, const std::vector<ProfileSaveTarget>& targets, const AdditionTopology& topology,
    const std::map<DisplayID, DisplayIdentity>& identities, bool requiresExactTopology) {
    // The older displays are checked before any target is looked at. The lookup hands verify a
    // copy of each display from the new reading, or nullopt for one that is no longer listed.
    baseline.verify(topology.primary, [&](DisplayID id) -> std::optional<ExistingDisplay> {
        if (const ExistingDisplay* shown = topology.find(id)) return *shown;
        return std::nullopt;
    });

    std::set<DisplayID> targetIDs;
    std::set<std::int64_t> slots;
    for (const auto& target : targets) {
        // A target must be new: its id is non-zero, was not in the baseline and is not shared with
        // another target. The ids collected here also tell targets from strangers in the loops
        // below.
        if (target.displayID == 0 || baseline.displays.contains(target.displayID) ||
            !targetIDs.insert(target.displayID).second)
            fail(Kind::changedExistingDisplay);
    }
    for (const auto& target : targets)
        if (!slots.insert(target.slot.number).second) fail(Kind::changedExistingDisplay);

    if (requiresExactTopology)
        for (const auto& [id, display] : topology.displays)
            if (!baseline.displays.contains(id) && !targetIDs.contains(id)) fail(Kind::layoutTopologyChanged);

    // UUIDs of all displays that are not targets go in first. The insert in the loop below then
    // fails for a target that shares its UUID with one of them or with an earlier target.
    std::set<std::string> seenIdentities;
    for (const auto& [id, display] : topology.displays)
        if (!targetIDs.contains(id) && display.identity) seenIdentities.insert(*display.identity);

    VerifiedDisplays verified;
    for (const auto& target : targets) {
        const ExistingDisplay* shown = topology.find(target.displayID);
        auto identity = identities.find(target.displayID);
        // Not listed yet is no error. The target is left out of the result, and the loop goes on
        // so that a contradiction in a later target still throws.
        if (!shown || identity == identities.end()) continue;
        // Another display took the id the target had: the arrangement is not the one being made.
        if (identity->second.slot != target.slot.number || identity->second.model != target.model ||
            identity->second.serial != target.serial)
            fail(Kind::changedExistingDisplay);
        if (!shown->identity) continue;
        if (!seenIdentities.insert(*shown->identity).second) fail(Kind::changedExistingDisplay);
        Observation observation;
        observation.active = shown->active;
        observation.mirrored = shown->mirrorSource != 0 || shown->inMirrorSet;
        observation.bounds = shown->bounds;
        observation.pixelWidth = shown->pixelWidth;
        observation.pixelHeight = shown->pixelHeight;
        observation.refreshRate = shown->refreshRate.value_or(0);
        // A display still showing another mode counts as not ready, not as a conflict.
        if (observation.matches(target.slot.mode)) verified[target.displayID] = *shown;
    }
    // Target ids are distinct, so equal sizes mean that every target was verified. With three
    // targets, one of them still without a UUID, the sizes are 2 and 3 and the answer is nullopt.
    // No targets at all give an empty map.
    if (verified.size() != targets.size()) return std::nullopt;
    return verified;
}

void ProfileLayout::validateLayout(const Profile& profile, const LayoutScreen& primary) {
    if (!Profile::valid(profile) || !profile.layout) fail(Kind::invalidSavedLayout);
    const SavedLayout& layout = *profile.layout;
    const LayoutScreen& saved = layout.primary;
    // Exact equality throughout: a main display that differs in anything may place the slots elsewhere.
    bool fits = saved.uuid == primary.uuid && saved.bounds == primary.bounds &&
                saved.pixelWidth == primary.pixelWidth && saved.pixelHeight == primary.pixelHeight &&
                saved.refreshRate == primary.refreshRate && saved.rotation == primary.rotation &&
                primary.bounds.origin == Point{0, 0} && std::isfinite(primary.bounds.size.width) &&
                std::isfinite(primary.bounds.size.height) && !primary.bounds.isEmpty();
    // A main display that does not fit is reported before the slots' geometry is examined, so a
    // changed screen is not taken for a damaged arrangement.
    if (!fits) fail(Kind::layoutTopologyChanged);

    std::vector<Rect> slots;
    for (const auto& slot : profile.slots)
        if (auto origin = layout.origins.find(slot.number); origin != layout.origins.end())
            slots.push_back(slotRect(origin->second, slot.mode));
    // A slot without an origin was not added above, so a shortfall in the count reveals it: three
    // slots with two origins give 2 against 3.
    if (slots.size() != profile.slots.size()) fail(Kind::invalidSavedLayout);

    std::vector<Rect> all{primary.bounds};
    all.insert(all.end(), slots.begin(), slots.end());
    // Takes each pair once. With the main display and two slots these are 0 and 1, 0 and 2, then 1
    // and 2.
    for (std::size_t a = 0; a < all.size(); ++a)
        for (std::size_t b = a + 1; b < all.size(); ++b)
            if (AdditionTopology::intersects(all[a], all[b])) fail(Kind::invalidSavedLayout);

    // Grow the connected set from the main display; each pass takes the first slot touching it.
    std::vector<Rect> connected{primary.bounds};
    std::vector<Rect> remaining = slots;
    // Each pass removes one slot or throws, so the loop ends. Take a main display 1920 wide at x
    // 0, slot A at x 1920 and 1280 wide, and slot B at x 3200, all in one row: B touches only A,
    // so it is reached after A, whichever comes first in the list.
    while (!remaining.empty()) {
        auto next = std::find_if(remaining.begin(), remaining.end(), [&](const Rect& candidate) {
            return std::any_of(connected.begin(), connected.end(),
                               [&](const Rect& reached) { return AdditionTopology::shareEdge(candidate, reached); });
        });
        if (next == remaining.end()) fail(Kind::invalidSavedLayout);
        // Copied before the erase, which invalidates the iterator.
        connected.push_back(*next);
        remaining.erase(next);
    }
}

std::vector<LayoutPlacement> ProfileLayout::layoutPlacements(const Profile& profile, const LayoutScreen& primary,
                                                             DisplayID primaryID,
                                                             const std::map<std::int64_t, DisplayID>& ownedIDs) {
    // Must come first: it throws when the profile has no layout, and the code below dereferences
    // the layout unchecked.
    validateLayout(profile, primary);
    std::set<std::int64_t> numbers;
    for (const auto& slot : profile.slots) numbers.insert(slot.number);
    std::set<std::int64_t> owned;
    std::set<DisplayID> ids;
    for (const auto& [slot, id] : ownedIDs) {
        owned.insert(slot);
        // The insert fails when two slots name the same display, which could not sit at two
        // origins.
        if (id == 0 || id == primaryID || !ids.insert(id).second) fail(Kind::invalidSavedLayout);
    }
    // Compares the sets both ways: for saved slots 1 and 2, owning only 1 fails, and so does
    // owning 1, 2 and 3.
    if (owned != numbers || primaryID == 0) fail(Kind::invalidSavedLayout);

    // Sorts a copy, so the profile keeps its own slot order.
    auto sorted = profile.slots;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Profile::Slot& a, const Profile::Slot& b) { return a.number < b.number; });
    std::vector<LayoutPlacement> placements;
    for (const auto& slot : sorted) {
        auto id = ownedIDs.find(slot.number);
        auto origin = profile.layout->origins.find(slot.number);
        if (id == ownedIDs.end() || origin == profile.layout->origins.end()) fail(Kind::invalidSavedLayout);
        placements.push_back({slot.number, id->second, origin->second});
    }
    return placements;
}

std::optional<std::pair<ProfileLayout::DisplayID, LayoutScreen>> ProfileLayout::initialRestorePrimary(
    const Profile& profile, bool placingDisplays, const AdditionTopology& topology, std::optional<DisplayID> physicalID) {
    // nullopt means that there is nothing to place; an arrangement that cannot be used throws
    // instead.
    if (!placingDisplays || !profile.layout) return std::nullopt;
    auto primary = layoutPrimary(topology, physicalID, {});
    validateLayout(profile, primary.second);
    return primary;
}

}  // namespace quendrift::displays
