/*
 * Compares a baseline arrangement with a later one, decides whether the differences are the
 * expected effects of adding or widening a display, and works out the origins that undo them. Much
 * of this rests on movedOrigins, which accepts a difference only when it is a pure change of
 * origin; the insertion checks take the new display out first and then demand that the remaining
 * moves form one horizontal push. Trial layouts are built on copies, so the baseline is never
 * modified. An empty optional means that the pattern does not fit or has not landed yet, while a
 * thrown WorkspaceFailure means that something outside the expected change differs. The results
 * are plain data: nothing here moves a display itself.
 */
#include "displays/AdditionTopology.hpp"

#include "displays/WorkspaceFailure.hpp"
#include "displays/limits.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace quendrift::displays {

namespace {

using DisplayID = AdditionTopology::DisplayID;
using Kind = WorkspaceFailure::Kind;

// Looks at the origin alone; independentLayout tests the size separately.
bool integral(const Rect& rect) { return LayoutOrigin::from(rect.origin).has_value(); }

std::set<DisplayID> ids(const AdditionTopology& topology) {
    std::set<DisplayID> result;
    for (const auto& [id, display] : topology.displays) result.insert(id);
    return result;
}

// Works on a copy. Giving one read the other read's origin and then comparing with == shows
// whether the origin was the sole difference, without naming the remaining fields.
ExistingDisplay withOrigin(ExistingDisplay display, Point origin) {
    display.bounds.origin = origin;
    return display;
}

Rect sized(Point origin, const AdditionTopology::Mode& mode) {
    return Rect{origin, {double(mode.width()), double(mode.height())}};
}

// Being noreturn, it lets callers use a pointer right after the null check that calls this.
[[noreturn]] void changedExisting() { throw WorkspaceFailure(Kind::changedExistingDisplay); }

}  // namespace

// The strict < on the other axis is what rules out corners. With a at x 0..100, y 0..50 and b at x
// 100..200, y 50..90, the x edges meet, but max(0, 50) < min(50, 90) is false. Edges must match
// exactly, so even a one point gap means that the two do not touch.
bool AdditionTopology::shareEdge(const Rect& a, const Rect& b) {
    bool sideBySide = (a.maxX() == b.minX() || b.maxX() == a.minX()) && std::max(a.minY(), b.minY()) < std::min(a.maxY(), b.maxY());
    bool stacked = (a.maxY() == b.minY() || b.maxY() == a.minY()) && std::max(a.minX(), b.minX()) < std::min(a.maxX(), b.maxX());
    return sideBySide || stacked;
}

bool AdditionTopology::intersects(const Rect& a, const Rect& b) {
    return std::max(a.minX(), b.minX()) < std::min(a.maxX(), b.maxX()) &&
           std::max(a.minY(), b.minY()) < std::min(a.maxY(), b.maxY());
}

// An arrangement with no displays passes, so callers that need the primary have to look for it
// themselves.
bool AdditionTopology::independentLayout() const {
    for (const auto& [id, d] : displays) {
        if (!d.active || d.inMirrorSet || d.mirrorSource != 0 || !integral(d.bounds)) return false;
        if (!std::isfinite(d.bounds.size.width) || !std::isfinite(d.bounds.size.height)) return false;
        if (!(d.bounds.size.width > 0) || !(d.bounds.size.height > 0)) return false;
    }
    // Starting b after a tests each pair once and keeps a display from being compared with itself.
    for (auto a = displays.begin(); a != displays.end(); ++a)
        for (auto b = std::next(a); b != displays.end(); ++b)
            if (intersects(a->second.bounds, b->second.bounds)) return false;
    return true;
}

// Grows a set of reached rectangles from the primary until a pass adds nothing; whatever is left
// over is an island. A lone primary counts as connected.
bool AdditionTopology::connectedIndependentLayout() const {
    if (!independentLayout()) return false;
    const ExistingDisplay* main = find(primary);
    if (!main) return false;
    std::vector<Rect> reached{main->bounds};
    std::vector<Rect> remaining;
    for (const auto& [id, d] : displays)
        if (id != primary) remaining.push_back(d.bounds);
    for (bool added = true; added && !remaining.empty();) {
        added = false;
        // The scan stops after one hit because erase invalidates the iterator, then starts again
        // from the front: a display passed over earlier may touch the one just reached.
        for (auto it = remaining.begin(); it != remaining.end(); ++it)
            if (std::any_of(reached.begin(), reached.end(), [&](const Rect& r) { return shareEdge(*it, r); })) {
                reached.push_back(*it);
                remaining.erase(it);
                added = true;
                break;
            }
    }
    return remaining.empty();
}

bool AdditionTopology::hasVerifiedModesAndIdentities() const {
    std::set<std::string> seen;
    for (const auto& [id, d] : displays)
        if (!d.modeID || !d.identity || !seen.insert(*d.identity).second) return false;
    return true;
}

// Finds where a non-primary display goes when it takes the given mode while the others stay put.
// The current origin is preferred. If that fails and a neighbour touches the right edge, the
// display grows to the left instead, with its right edge fixed. Example: at x -1920 and 1920 wide
// beside a primary at 0, a width of 3840 would cover the primary from -1920, so the origin becomes
// 0 - 3840 = -3840.
std::optional<LayoutOrigin> AdditionTopology::wideResizeOrigin(DisplayID w, Mode mode) const {
    const ExistingDisplay* wide = find(w);
    if (w == primary || !mode.isWide() || !wide || !wide->identity || !integral(wide->bounds) ||
        !connectedIndependentLayout())
        return std::nullopt;
    // Checks the whole arrangement, not just the resized display, since the new size can overlap
    // one neighbour or cut another off from the primary.
    auto tryAt = [&](Point origin) {
        AdditionTopology moved = *this;
        moved.displays[w].bounds = sized(origin, mode);
        return moved.connectedIndependentLayout();
    };
    if (tryAt(wide->bounds.origin)) return LayoutOrigin::from(wide->bounds.origin);
    bool rightNeighbour = std::any_of(displays.begin(), displays.end(), [&](const auto& entry) {
        return entry.first != w && entry.second.bounds.minX() == wide->bounds.maxX() &&
               shareEdge(entry.second.bounds, wide->bounds);
    });
    if (!rightNeighbour) return std::nullopt;
    auto origin = LayoutOrigin::from({wide->bounds.maxX() - double(mode.width()), wide->bounds.minY()});
    if (!origin || !tryAt(origin->point())) return std::nullopt;
    return origin;
}

// Called on the arrangement from before the display appeared. It demands that the other displays
// are field for field the same and that the new identity is not already in use.
bool AdditionTopology::permitsWideModeSelection(DisplayID d, Mode mode, const AdditionTopology& observed) const {
    if (find(d) || observed.primary != primary) return false;
    const ExistingDisplay* shown = observed.find(d);
    if (!shown) return false;
    auto rest = observed.displays;
    rest.erase(d);
    if (rest != displays || !shown->modeID || !shown->identity) return false;
    for (const auto& [id, display] : displays)
        if (display.identity == shown->identity) return false;
    if (!observed.independentLayout()) return false;
    auto origin = observed.wideResizeOrigin(d, mode);
    // The mode is permitted only if the display can take it at its present origin; a resize that
    // would have to grow leftwards is refused here.
    return origin && origin->point() == shown->bounds.origin;
}

// Lists the displays that differ from the baseline by origin alone. An empty list means that
// nothing changed; nullopt means that some difference is more than a move, such as another size,
// mode or rotation, or a display that came or went. The primary may not differ at all.
std::optional<std::vector<DisplayID>> AdditionTopology::movedOrigins(const AdditionTopology& observed) const {
    if (observed.primary != primary) return std::nullopt;
    const ExistingDisplay *before = find(primary), *after = observed.find(primary);
    if ((before == nullptr) != (after == nullptr) || (before && *before != *after)) return std::nullopt;
    if (ids(*this) != ids(observed)) return std::nullopt;
    std::vector<DisplayID> moved;
    for (const auto& [id, base] : displays) {
        // at() finds an entry for each id because the two id sets were just found equal.
        const ExistingDisplay& seen = observed.displays.at(id);
        if (base == seen) continue;
        if (seen.identity && !base.identity) return std::nullopt;
        if (id == primary || !base.identity || !base.modeID || !base.active || base.inMirrorSet || base.mirrorSource != 0)
            return std::nullopt;
        if (!integral(base.bounds) || !integral(seen.bounds)) return std::nullopt;
        // Both origins are now known to be integral, so this exact comparison covers all the other
        // fields, including the active and mirror state of the later read.
        if (withOrigin(seen, base.bounds.origin) != base) return std::nullopt;
        moved.push_back(id);
    }
    return moved;  // the map keeps ids ascending
}

// Recognises that candidate c was put in the middle of the row and pushed others aside, and
// answers with c's place at the far left plus the old origins of the pushed ones. Example, all at
// y 0: the primary spans 0..1920 and B starts at 1920; c, 1000 wide, lands at 1920 and B moves to
// 2920. The result is c at 0 - 1000 = -1000 and B back at 1920. An empty list means that c pushed
// nothing; nullopt means that the change is no such insertion.
std::optional<std::vector<LayoutPlacement>> AdditionTopology::insertionPlacements(const AdditionTopology& observed,
                                                                                  DisplayID c, std::int64_t slot) const {
    if (c == 0 || find(c)) return std::nullopt;
    const ExistingDisplay* candidate = observed.find(c);
    if (!candidate || !candidate->identity || !candidate->modeID) return std::nullopt;
    for (const auto& [id, d] : displays)
        if (d.identity == candidate->identity) return std::nullopt;
    // movedOrigins requires equal id sets, so the candidate has to be taken out of the later read
    // first.
    AdditionTopology without = observed;
    without.displays.erase(c);
    auto moved = movedOrigins(without);
    if (!moved || !independentLayout() || !observed.independentLayout()) return std::nullopt;
    if (moved->empty()) return std::vector<LayoutPlacement>{};
    if (!hasVerifiedModesAndIdentities()) return std::nullopt;

    const Rect& placed = candidate->bounds;
    std::vector<Rect> before, after;
    for (DisplayID id : *moved) {
        before.push_back(displays.at(id).bounds);
        after.push_back(observed.displays.at(id).bounds);
    }
    // A push moves all displays by the same amount, to the left or right, and exactly by the width
    // of the new one; y must stay the same. In the example the shift is 2920 - 1920 = 1000, the
    // width of c.
    double shift = after[0].minX() - before[0].minX();
    if (std::fabs(shift) != placed.width()) return std::nullopt;
    for (std::size_t i = 0; i < moved->size(); ++i)
        if (after[i].origin.x != before[i].minX() + shift || after[i].origin.y != before[i].minY()) return std::nullopt;
    // The new display must cover ground that a moved one held before, otherwise it cannot be what
    // displaced it.
    if (std::none_of(before.begin(), before.end(), [&](const Rect& r) { return intersects(placed, r); }))
        return std::nullopt;

    // Every pushed display must hang together with the new one's place.
    std::vector<Rect> reached{placed};
    // Uses the old bounds, because the question is which displays stood in the way. One that the
    // new display does not overlap still qualifies if it touched or overlapped one already
    // reached, as in a row where the first pushes the second.
    std::vector<Rect> pending = before;
    for (bool added = true; added && !pending.empty();) {
        added = false;
        for (auto it = pending.begin(); it != pending.end(); ++it)
            if (std::any_of(reached.begin(), reached.end(),
                            [&](const Rect& r) { return intersects(*it, r) || shareEdge(*it, r); })) {
                reached.push_back(*it);
                pending.erase(it);
                added = true;
                break;
            }
    }
    if (!pending.empty()) return std::nullopt;

    const ExistingDisplay* leftmost = nullptr;
    for (const auto& [id, d] : displays)  // ascending ids: the first of equal minX is the smaller id
        if (!leftmost || d.bounds.minX() < leftmost->bounds.minX()) leftmost = &d;
    // Sharing minY with the leftmost display makes the two touch along an edge, and nothing in the
    // baseline lies further left to be overlapped.
    auto origin = LayoutOrigin::from({leftmost->bounds.minX() - placed.width(), leftmost->bounds.minY()});
    if (!origin) return std::nullopt;
    // The candidate comes first and the pushed displays follow with slot 0;
    // wideModeInsertionPlacements relies on this order. The conversion below succeeds for them
    // because movedOrigins already checked their old origins.
    std::vector<LayoutPlacement> result{{slot, c, *origin}};
    for (std::size_t i = 0; i < moved->size(); ++i)
        if (auto back = LayoutOrigin::from(before[i].origin)) result.push_back({0, (*moved)[i], *back});
    return result;
}

// Same recovery as insertionPlacements, but with room for the wide mode the new display is about
// to take. It needs at least one pushed display, and all pushed ones must be in ownedSlots;
// otherwise the answer is nullopt.
std::optional<std::vector<LayoutPlacement>> AdditionTopology::wideModeInsertionPlacements(
    DisplayID d, std::int64_t slot, Mode mode, const AdditionTopology& observed, const OwnedSlots& ownedSlots) const {
    const ExistingDisplay* shown = observed.find(d);
    if (!mode.isWide() || !shown) return std::nullopt;
    auto placements = insertionPlacements(observed, d, slot);
    if (!placements || placements->empty()) return std::nullopt;
    for (std::size_t i = 1; i < placements->size(); ++i)
        if (!ownedSlots.contains((*placements)[i].displayID)) return std::nullopt;
    // Keeps the right edge and moves the left one out. If the plain insertion puts a 1000 wide
    // display at -1000, a mode 3000 wide gives -1000 + 1000 - 3000 = -3000, and the right edge
    // stays at 0.
    auto origin = LayoutOrigin::from({(*placements)[0].origin.x + shown->bounds.width() - double(mode.width()),
                                      double((*placements)[0].origin.y)});
    if (!origin) return std::nullopt;
    // The trial starts from the baseline, so it tests the layout as it will be once the pushed
    // displays are back at their old origins.
    AdditionTopology grown = *this;
    ExistingDisplay wide = *shown;
    wide.bounds = sized(origin->point(), mode);
    grown.displays[d] = wide;
    if (!grown.connectedIndependentLayout()) return std::nullopt;
    std::vector<LayoutPlacement> result{{slot, d, *origin}};
    result.insert(result.end(), placements->begin() + 1, placements->end());
    return result;
}

// Three outcomes: nullopt while the candidate or its mode is not there yet, a list (possibly
// empty) once the insertion is recognised, and an exception when the mode is there but the rest of
// the change does not fit. A candidate that shows its mode but has no identity falls into the last
// case.
std::optional<std::vector<LayoutPlacement>> AdditionTopology::confirmedInsertionPlacements(const AdditionTopology& observed,
                                                                                           DisplayID c, std::int64_t slot,
                                                                                           bool modeMatches) const {
    const ExistingDisplay* candidate = observed.find(c);
    if (!modeMatches || !candidate || !candidate->modeID) return std::nullopt;
    auto placements = insertionPlacements(observed, c, slot);
    if (!placements) changedExisting();
    return placements;
}

// Returns the later arrangement without the new display, provided that it differs from the
// baseline; nullopt also covers the case where nothing was displaced.
std::optional<AdditionTopology> AdditionTopology::allocationDisplacement(const AdditionTopology& observed, DisplayID c,
                                                                         std::int64_t slot, bool unchangedRevision) const {
    const ExistingDisplay* candidate = observed.find(c);
    if (find(c) || !candidate || !candidate->identity) return std::nullopt;
    AdditionTopology rest{observed.primary, observed.displays};
    rest.displays.erase(c);
    if (observed.primary == primary && rest.displays == displays) return std::nullopt;
    // With an unchanged revision, any difference is accepted as displacement. Otherwise it has to
    // pass as an insertion that pushed at least one display.
    if (unchangedRevision) return rest;
    auto placements = insertionPlacements(observed, c, slot);
    if (placements && !placements->empty()) return rest;
    return std::nullopt;
}

// Displays may switch from the old to the new state one at a time, so each is compared with both
// on its own. The set of displays and the primary have to be the same in all three arrangements.
bool AdditionTopology::isSettling(const AdditionTopology& from, const AdditionTopology& to,
                                  std::optional<DisplayID> changingModeOf) const {
    if (primary != from.primary || primary != to.primary) return false;
    auto all = ids(*this);
    if (all != ids(from) || all != ids(to)) return false;
    for (const auto& [id, seen] : displays) {
        const ExistingDisplay &f = from.displays.at(id), &t = to.displays.at(id);
        if (seen == f || seen == t) continue;
        // Only the display changing its mode may show a mixture. Going from x -1920, width 1920 to
        // x -3840, width 3840, it may be seen at -3840 while still 1920 wide, but not at -2500,
        // nor with a width of 2500.
        if (!changingModeOf || id != *changingModeOf) return false;
        if (seen.bounds.origin != f.bounds.origin && seen.bounds.origin != t.bounds.origin) return false;
        if (withOrigin(seen, f.bounds.origin) != f && withOrigin(seen, t.bounds.origin) != t) return false;
    }
    return true;
}

// Foreign changes are looked for first, so they throw even while the resize is still under way. A
// resized display that is missing or has no identity yet counts as not landed, whereas a different
// identity or rotation throws.
std::optional<ExistingDisplay> AdditionTopology::confirmedWideResize(DisplayID w, Mode mode,
                                                                     const AdditionTopology& observed) const {
    const ExistingDisplay* base = find(w);
    if (!base || !base->identity) changedExisting();
    if (observed.primary != primary) changedExisting();
    auto othersBefore = displays, othersAfter = observed.displays;
    othersBefore.erase(w);
    othersAfter.erase(w);
    if (othersBefore != othersAfter) changedExisting();
    const ExistingDisplay* seen = observed.find(w);
    if (!seen || !seen->identity) return std::nullopt;
    if (seen->identity != base->identity || seen->rotation != base->rotation) changedExisting();
    // The expected origin is derived from the baseline, not from the later read. If the baseline
    // has no room for the mode, the resize is never confirmed.
    auto origin = wideResizeOrigin(w, mode);
    // The size in points and the size in pixels must both equal the mode's, so a scaled mode with
    // the same point size does not pass. Only the refresh rate has a tolerance.
    bool landed = origin && origin->point() == seen->bounds.origin && seen->active && !seen->inMirrorSet &&
                  seen->mirrorSource == 0 && seen->modeID &&
                  seen->bounds.size == Size{double(mode.width()), double(mode.height())} &&
                  seen->pixelWidth == std::int64_t(mode.width()) && seen->pixelHeight == std::int64_t(mode.height()) &&
                  seen->refreshRate && std::fabs(*seen->refreshRate - mode.refreshRate()) < limits::refreshTolerance;
    if (!landed) return std::nullopt;
    return *seen;
}

// Asks `read` for the primary first, so that a change there is reported as a changed primary and
// not as a changed display. Only ids of the baseline are read; displays added since are not
// noticed here.
void AdditionTopology::verify(DisplayID primaryID, const std::function<std::optional<ExistingDisplay>(DisplayID)>& read) const {
    if (primaryID != primary) throw WorkspaceFailure(Kind::changedPrimaryDisplay);
    auto shown = read(primaryID);
    const ExistingDisplay* base = find(primary);
    // A primary absent from both the baseline and the read counts as unchanged.
    if (shown.has_value() != (base != nullptr) || (base && *shown != *base))
        throw WorkspaceFailure(Kind::changedPrimaryDisplay);
    for (const auto& [id, d] : displays) {
        if (id == primary) continue;
        auto now = read(id);
        if (!now || *now != d) changedExisting();
    }
}

// Recognises a row of own displays that stood at the far left and was moved as a block to the
// right of the primary, pushing one other display along. Example, all at y 0: A at -2000 and B at
// -1000, each 1000 wide, a primary at 0..1920 and G at 1920. Later A is at 1920, B at 2920 and G
// at 3920. The result puts A, B and G back at -2000, -1000 and 1920. `moved` must come from
// movedOrigins for the same two arrangements.
std::optional<std::vector<LayoutPlacement>> AdditionTopology::survivingChainPlacements(
    const AdditionTopology& observed, const std::vector<DisplayID>& moved, const OwnedSlots& ownedSlots) const {
    // Two own displays and the pushed one are the least that make a chain; a single own display is
    // left to the insertion check of the caller.
    if (moved.size() < 3) return std::nullopt;
    std::optional<DisplayID> other;
    for (DisplayID id : moved)
        if (!ownedSlots.contains(id)) {
            if (other) return std::nullopt;
            other = id;
        }
    if (!other) return std::nullopt;
    const ExistingDisplay *main = find(primary), *gBefore = find(*other), *gAfter = observed.find(*other);
    if (!main || !gBefore || !gAfter) return std::nullopt;
    if (!(main->bounds.maxX() <= gBefore->bounds.minX()) || gAfter->bounds.minY() != gBefore->bounds.minY()) return std::nullopt;
    if (!independentLayout() || !observed.independentLayout() || !hasVerifiedModesAndIdentities()) return std::nullopt;

    // Keeps the slot and both positions of an own display together, so that sorting cannot mix
    // them up.
    struct Item {
        DisplayID id;
        std::int64_t slot;
        Rect before, after;
    };
    std::vector<Item> items;
    for (DisplayID id : moved) {
        auto slot = ownedSlots.find(id);
        const ExistingDisplay *b = find(id), *a = observed.find(id);
        if (slot != ownedSlots.end() && b && a) items.push_back({id, slot->second, b->bounds, a->bounds});
    }
    if (items.empty()) return std::nullopt;
    // `moved` is in id order, but the chain checks below need the displays from left to right by
    // their old position.
    std::stable_sort(items.begin(), items.end(), [](const Item& x, const Item& y) { return x.before.minX() < y.before.minX(); });
    double smallest = displays.begin()->second.bounds.minX();
    for (const auto& [id, d] : displays) smallest = std::min(smallest, d.bounds.minX());
    const Item &first = items.front(), &last = items.back();
    // Before the move, the row has to begin at the left end of the whole arrangement and end at or
    // before the primary's left edge.
    if (first.before.minX() != smallest || !(last.before.maxX() <= main->bounds.minX())) return std::nullopt;
    // After the move, the row must start exactly where the other display stood and end exactly
    // where that display now begins: 1920 and 3920 in the example.
    if (first.after.minX() != gBefore->bounds.minX() || !intersects(first.after, gBefore->bounds)) return std::nullopt;
    if (last.after.maxX() != gAfter->bounds.minX() || !shareEdge(last.after, gAfter->bounds)) return std::nullopt;
    std::set<std::int64_t> slots;
    for (const auto& item : items)
        if (!slots.insert(item.slot).second) return std::nullopt;
    // Just the old positions are tested for gaps. The common shift demanded further down carries
    // the same contact over to the new positions.
    for (std::size_t i = 0; i + 1 < items.size(); ++i)
        if (items[i].before.maxX() != items[i + 1].before.minX() || !shareEdge(items[i].before, items[i + 1].before))
            return std::nullopt;
    auto gOrigin = LayoutOrigin::from(gBefore->bounds.origin);
    if (!gOrigin) return std::nullopt;
    double shift = first.after.minX() - first.before.minX();
    std::vector<LayoutPlacement> result;
    for (const auto& item : items) {
        auto back = LayoutOrigin::from(item.before.origin);
        if (item.after.origin.x != item.before.minX() + shift || item.after.origin.y != item.before.minY() || !back)
            return std::nullopt;
        result.push_back({item.slot, item.id, *back});
    }
    result.push_back({0, *other, *gOrigin});
    return result;
}

// Finds a move of own displays that can be undone although no display was added. The chain is
// tried first. After that each moved own display is treated as if it had just been inserted: it is
// taken out of the baseline and insertionPlacements is asked to explain the rest.
std::optional<std::vector<LayoutPlacement>> AdditionTopology::survivingInsertionPlacements(
    const AdditionTopology& observed, const OwnedSlots& ownedSlots) const {
    auto moved = movedOrigins(observed);
    if (!moved) return std::nullopt;
    if (auto chain = survivingChainPlacements(observed, *moved, ownedSlots)) return chain;
    std::vector<std::vector<LayoutPlacement>> kept;
    for (DisplayID m : *moved) {
        auto slot = ownedSlots.find(m);
        if (slot == ownedSlots.end()) continue;
        AdditionTopology without{primary, displays};
        without.displays.erase(m);
        auto placements = without.insertionPlacements(observed, m, slot->second);
        if (!placements || placements->empty()) continue;
        // Applies the proposed origins to the later read and keeps them only if that gives back
        // the baseline exactly. This matters because insertionPlacements puts the display at the
        // far left, which need not be where it stood before.
        auto result = observed.displays;
        for (const auto& placement : *placements)
            if (auto it = result.find(placement.displayID); it != result.end())
                it->second.bounds.origin = placement.origin.point();
        if (result == displays) kept.push_back(*placements);
    }
    // Two displays that both explain the change leave it ambiguous, so that is refused just like
    // no explanation at all.
    if (kept.size() != 1) return std::nullopt;
    return kept.front();
}

// Gives the way back after an addition that did not succeed. The later read must equal the
// recorded displacement exactly and hold the same displays as the baseline, so the added display
// has to be gone already. An empty list means that nothing moved.
std::vector<LayoutPlacement> AdditionTopology::failedAdditionPlacements(const AdditionTopology& observed,
                                                                        const std::optional<AdditionTopology>& displaced,
                                                                        const OwnedSlots& ownedSlots) const {
    if (!displaced || observed != *displaced || observed.primary != primary || ids(observed) != ids(*this))
        changedExisting();
    std::vector<LayoutPlacement> result;
    for (const auto& [id, base] : displays) {
        const ExistingDisplay* seen = observed.find(id);
        if (!seen || *seen == base) continue;
        auto slot = ownedSlots.find(id);
        auto origin = LayoutOrigin::from(base.bounds.origin);
        // One difference that is not a pure move of an own, non-primary display rejects the whole
        // change; no partial list is returned.
        bool pureMove = seen->bounds.origin != base.bounds.origin && base.identity &&
                        withOrigin(*seen, base.bounds.origin) == base && id != primary && base.active &&
                        !base.inMirrorSet && base.mirrorSource == 0 && slot != ownedSlots.end() && origin;
        if (!pureMove) changedExisting();
        result.push_back({slot->second, id, *origin});
    }
    // The loop ran in id order. Sorting by slot gives the caller the slot order, and equal slots
    // keep their id order.
    std::stable_sort(result.begin(), result.end(),
                     [](const LayoutPlacement& a, const LayoutPlacement& b) { return a.slot < b.slot; });
    return result;
}

// Empty when the primary's id is not among the listed displays, for instance in a
// default-constructed topology.
std::optional<PrimaryDisplay> PrimaryDisplay::of(const AdditionTopology& topology) {
    const ExistingDisplay* main = topology.find(topology.primary);
    if (!main) return std::nullopt;
    return PrimaryDisplay{topology.primary, main->modeID, main->bounds, main->mirrorSource};
}

}  // namespace quendrift::displays
