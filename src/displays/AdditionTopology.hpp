#pragma once

#include "core/VirtualDisplayWorkspaceTypes.hpp"
#include "displays/WorkspaceProfile.hpp"
#include "platform/Geometry.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quendrift::displays {

// One online display as a topology read saw it. Equality compares every field exactly.
struct ExistingDisplay {
    std::optional<std::string> identity;  // the display's UUID text; absent when the system gives none
    Rect bounds;                          // global points
    std::optional<std::int32_t> modeID;   // absent when no current mode could be read
    std::int64_t pixelWidth = 0, pixelHeight = 0;
    std::optional<double> refreshRate;    // absent when the system reports none
    double rotation = 0;
    bool active = false;
    bool inMirrorSet = false;  // false for the source of the agent's own mirror
    std::uint32_t mirrorSource = 0;

    bool operator==(const ExistingDisplay&) const = default;
};

// The display arrangement at one read, and the arithmetic the workspace does on it: whether it is a
// valid arrangement, where a new or resized display goes so that nothing else moves, which displays
// the system pushed aside and how to put them back, whether a half-applied change is still landing,
// and whether a later read still shows exactly this one. Coordinates are compared exactly. The
// topology a method is called on is the baseline; `observed` is a later read.
struct AdditionTopology {
    using Mode = VirtualDisplayWorkspaceTypes::Mode;
    using DisplayID = std::uint32_t;
    using OwnedSlots = std::map<DisplayID, std::int64_t>;  // own display id → slot

    DisplayID primary = 0;
    std::map<DisplayID, ExistingDisplay> displays;

    bool operator==(const AdditionTopology&) const = default;

    // Side by side or stacked with a positive overlap along the shared edge; a corner is not an edge.
    static bool shareEdge(const Rect& a, const Rect& b);
    // Overlap of positive area; rectangles that only share an edge do not intersect.
    static bool intersects(const Rect& a, const Rect& b);

    // Every display active, unmirrored, at an integral origin with a finite non-empty size, and no two
    // overlapping.
    bool independentLayout() const;
    // Independent, the primary listed, and every display reachable from it over shared edges.
    bool connectedIndependentLayout() const;
    // Every display has a mode and an identity, and no two identities are equal.
    bool hasVerifiedModesAndIdentities() const;

    std::optional<LayoutOrigin> wideResizeOrigin(DisplayID display, Mode mode) const;
    bool permitsWideModeSelection(DisplayID display, Mode mode, const AdditionTopology& observed) const;
    std::optional<std::vector<DisplayID>> movedOrigins(const AdditionTopology& observed) const;
    std::optional<std::vector<LayoutPlacement>> insertionPlacements(const AdditionTopology& observed, DisplayID candidate,
                                                                    std::int64_t slot) const;
    std::optional<std::vector<LayoutPlacement>> wideModeInsertionPlacements(DisplayID display, std::int64_t slot, Mode mode,
                                                                            const AdditionTopology& observed,
                                                                            const OwnedSlots& ownedSlots) const;
    // WorkspaceFailure changedExistingDisplay when the candidate shows its mode but the change is no
    // insertion.
    std::optional<std::vector<LayoutPlacement>> confirmedInsertionPlacements(const AdditionTopology& observed,
                                                                             DisplayID candidate, std::int64_t slot,
                                                                             bool modeMatches) const;
    std::optional<AdditionTopology> allocationDisplacement(const AdditionTopology& observed, DisplayID candidate,
                                                           std::int64_t slot, bool unchangedRevision) const;
    // Called on the latest read: whether a change from `from` to `to` may still be landing, the
    // display `changingModeOf` being allowed to show either mode at either origin on the way.
    bool isSettling(const AdditionTopology& from, const AdditionTopology& to,
                    std::optional<DisplayID> changingModeOf) const;
    // WorkspaceFailure changedExistingDisplay when anything but the resize changed; nullopt while the
    // resize has not fully landed.
    std::optional<ExistingDisplay> confirmedWideResize(DisplayID display, Mode mode, const AdditionTopology& observed) const;
    // WorkspaceFailure changedPrimaryDisplay or changedExistingDisplay unless `read` still shows the
    // baseline for the primary `primaryID` and every other baseline display.
    void verify(DisplayID primaryID, const std::function<std::optional<ExistingDisplay>(DisplayID)>& read) const;
    std::optional<std::vector<LayoutPlacement>> survivingInsertionPlacements(const AdditionTopology& observed,
                                                                             const OwnedSlots& ownedSlots) const;
    // WorkspaceFailure changedExistingDisplay unless only own displays moved (and nothing else changed).
    std::vector<LayoutPlacement> failedAdditionPlacements(const AdditionTopology& observed,
                                                          const std::optional<AdditionTopology>& displaced,
                                                          const OwnedSlots& ownedSlots) const;

    const ExistingDisplay* find(DisplayID id) const {
        auto it = displays.find(id);
        return it == displays.end() ? nullptr : &it->second;
    }

private:
    std::optional<std::vector<LayoutPlacement>> survivingChainPlacements(const AdditionTopology& observed,
                                                                         const std::vector<DisplayID>& moved,
                                                                         const OwnedSlots& ownedSlots) const;
};

// The main display of a topology as the creation of a new display needs it.
struct PrimaryDisplay {
    std::uint32_t displayID = 0;
    std::optional<std::int32_t> modeID;
    Rect bounds;
    std::uint32_t mirrorSource = 0;

    static std::optional<PrimaryDisplay> of(const AdditionTopology& topology);
    bool operator==(const PrimaryDisplay&) const = default;
};

}  // namespace quendrift::displays
