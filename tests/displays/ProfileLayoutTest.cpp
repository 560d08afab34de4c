// The pure rules of a saved arrangement: which main display can carry one, when a read proves a
// restore's displays, whether a stored arrangement is sound and fits, and the moves that realise it.

#include "displays/ProfileLayout.hpp"
#include "displays/WorkspaceFailure.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace quendrift::displays {
namespace {

using Kind = WorkspaceFailure::Kind;
using Mode = VirtualDisplayWorkspaceTypes::Mode;
using DisplayID = ProfileLayout::DisplayID;

// Runs `fn` and turns its outcome into a value the tables can compare: `nullopt` when it returns
// normally, the failure's kind when it throws `WorkspaceFailure`. Another exception type is not
// caught here, so it leaves the test body and fails the test instead of passing for a refusal.
std::optional<Kind> kindOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const WorkspaceFailure& failure) {
        return failure.kind();
    }
    return std::nullopt;
}

// Builds an active, unmirrored-by-setup display at scale 1: the pixel size is taken from the
// bounds, so {{1920, 0}, {1920, 1080}} gives 1920 × 1080 pixels. A case that needs another scale
// must overwrite the pixel fields after this call. Mirroring and rotation are left at the type's
// defaults.
ExistingDisplay shownAs(std::string identity, Rect bounds, double refresh = 60) {
    ExistingDisplay d;
    d.identity = std::move(identity);
    d.bounds = bounds;
    d.modeID = 7;
    d.pixelWidth = std::int64_t(bounds.size.width);
    d.pixelHeight = std::int64_t(bounds.size.height);
    d.refreshRate = refresh;
    d.active = true;
    return d;
}

// Shared by `oneMonitor()` and `panel`, so the live monitor and the recorded one agree. Origins in
// the tables below are worked out from its right edge at 1920 and its bottom edge at 1080.
const Rect mainBounds{{0, 0}, {1920, 1080}};

// The starting topology: id 1 is both the main display and the only entry. It is returned by
// value, so a case can change its copy without touching the next one.
AdditionTopology oneMonitor() {
    AdditionTopology t;
    t.primary = 1;
    t.displays[1] = shownAs("PANEL", mainBounds);
    return t;
}

// Each row starts from a topology that is accepted and changes what its name says, so a refusal
// can be traced to that change.
TEST(ProfileLayoutTest, LayoutPrimaryNeedsTheOneIndependentPhysicalMainDisplay) {
    struct Case {
        const char* name;
        std::function<void(AdditionTopology&)> change;
        // These defaults describe the usual refused row: physical display 1, nothing left out, not
        // accepted. A row that stops after its lambda therefore expects a failure; an accepted one
        // has to spell out the fields up to `true`.
        std::optional<DisplayID> physical = 1;
        // Ids of the agent's own displays to disregard. The same display 5 is accepted when listed
        // here and refused as a second monitor when not. An id missing from the topology, such as
        // 9, is refused too.
        std::set<DisplayID> excluding = {};
        bool accepted = false;
    };
    // Infinity passes a plain `> 0` check, and NaN makes a `<= 0` refusal false, so the last rows
    // hold the code to a rate that is both finite and positive.
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"the one monitor", [](AdditionTopology&) {}, 1, {}, true},
        {"own displays left out", [](AdditionTopology& t) { t.displays[5] = shownAs("V1", {{1920, 0}, {1920, 1080}}); }, 1, {5}, true},
        {"no main display", [](AdditionTopology& t) { t.primary = 0; }, 1},
        {"physical display unknown", [](AdditionTopology&) {}, std::nullopt},
        {"physical display is another", [](AdditionTopology&) {}, 2},
        {"a second monitor", [](AdditionTopology& t) { t.displays[2] = shownAs("OTHER", {{1920, 0}, {1920, 1080}}); }},
        {"own display not left out", [](AdditionTopology& t) { t.displays[5] = shownAs("V1", {{1920, 0}, {1920, 1080}}); }},
        {"excluded display not listed", [](AdditionTopology&) {}, 1, {9}},
        {"main display excluded", [](AdditionTopology&) {}, 1, {1}},
        {"in a mirror set", [](AdditionTopology& t) { t.displays[1].inMirrorSet = true; }},
        {"mirroring another", [](AdditionTopology& t) { t.displays[1].mirrorSource = 4; }},
        {"inactive", [](AdditionTopology& t) { t.displays[1].active = false; }},
        {"no identity", [](AdditionTopology& t) { t.displays[1].identity.reset(); }},
        {"no mode id", [](AdditionTopology& t) { t.displays[1].modeID.reset(); }},
        {"no pixel width", [](AdditionTopology& t) { t.displays[1].pixelWidth = 0; }},
        {"no refresh rate", [](AdditionTopology& t) { t.displays[1].refreshRate.reset(); }},
        {"refresh rate 0", [](AdditionTopology& t) { t.displays[1].refreshRate = 0; }},
        {"refresh rate infinite", [inf](AdditionTopology& t) { t.displays[1].refreshRate = inf; }},
        {"refresh rate NaN", [](AdditionTopology& t) { t.displays[1].refreshRate = std::nan(""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = oneMonitor();
        c.change(t);
        auto kind = kindOf([&] { ProfileLayout::layoutPrimary(t, c.physical, c.excluding); });
        // The refusals share one kind, so a row that broke two rules at once would not show that
        // either is checked; keep new rows to one change.
        EXPECT_EQ(kind, c.accepted ? std::nullopt : std::optional(Kind::layoutTopologyChanged));
    }
}

// The bounds, pixels, rate and rotation all differ from what `oneMonitor()` sets up, so a field
// that is recomputed, rounded or swapped on the way shows up in the comparison.
TEST(ProfileLayoutTest, LayoutPrimaryCarriesTheReadGeometryUnchanged) {
    auto t = oneMonitor();
    t.displays[1] = shownAs("PANEL", {{0, 0}, {1080, 1920}}, 59.94);
    t.displays[1].rotation = 90;
    // Replaces the 1080 × 1920 pixels `shownAs` derived, making this a scale of 2: the pixel size
    // has to come from the read, not from the bounds.
    t.displays[1].pixelWidth = 2160;
    t.displays[1].pixelHeight = 3840;
    auto [id, screen] = ProfileLayout::layoutPrimary(t, 1, {});
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(screen, (LayoutScreen{"PANEL", {{0, 0}, {1080, 1920}}, 2160, 3840, 59.94, 90}));
}

// ---- Restored displays ---------------------------------------------------------------------------

constexpr std::uint32_t model = 0x4453;

// The serial follows from the slot: slot 1 gets 101, slot 2 gets 102. The identities in
// `RestoreRead` repeat these numbers by hand, so both places have to change together.
ProfileSaveTarget target(std::int64_t slot, DisplayID id, Mode mode = Mode::standard) {
    return {{slot, Uuid::random(), mode}, id, model, 100 + std::uint32_t(slot)};
}

// One read of the computer during a restore, complete and correct as constructed: two targets on
// ids 10 and 11, both listed with matching identities. The rows below spoil one part of it and
// call `run()`.
struct RestoreRead {
    AdditionTopology baseline = oneMonitor();
    std::vector<ProfileSaveTarget> targets = {target(1, 10), target(2, 11)};
    AdditionTopology topology;
    std::map<DisplayID, DisplayIdentity> identities;
    // With `exact` set, as when the displays are about to be placed, a display that is neither in
    // the baseline nor a target is refused; otherwise it is tolerated.
    bool exact = false;

    RestoreRead() {
        // Has to come before the two additions, since the assignment replaces the whole display
        // map. It also keeps the monitor identical to the baseline, which the proof requires.
        topology = baseline;
        topology.displays[10] = shownAs("V1", {{1920, 0}, {1920, 1080}});
        topology.displays[11] = shownAs("V2", {{3840, 0}, {1920, 1080}});
        identities[10] = {1, model, 101};
        identities[11] = {2, model, 102};
    }
    // Has three kinds of result: a map when the targets are proven, `nullopt` when the read is
    // merely too early, and a thrown `WorkspaceFailure` when it contradicts what is expected.
    std::optional<ProfileLayout::VerifiedDisplays> run() const {
        return ProfileLayout::verifiedRestoreDisplays(baseline, targets, topology, identities, exact);
    }
};

TEST(ProfileLayoutTest, RestoredDisplaysAreProvenOnlyWhenEveryTargetShowsItsOwnIdentityAndMode) {
    enum Outcome { confirmed, early, changedPrimary, changedExisting, topologyChanged };
    struct Case {
        const char* name;
        std::function<void(RestoreRead&)> change;
        Outcome outcome;
    };
    // Missing information is early, conflicting information is a failure. With no identity for id
    // 11 the answer is "not yet"; with serial 7 there instead of 102 it is
    // `changedExistingDisplay`, because waiting would not make that display ours.
    const Case cases[] = {
        {"both listed in their modes", [](RestoreRead&) {}, confirmed},
        {"no targets, nothing changed",
         [](RestoreRead& r) {
             // Zero targets count as proven: the result is an empty map, not `nullopt`. The
             // topology goes back to the baseline as well, or ids 10 and 11 would remain as
             // displays nobody claims.
             r.targets.clear();
             r.topology = r.baseline;
         },
         confirmed},
        {"one not listed yet", [](RestoreRead& r) { r.topology.displays.erase(11); }, early},
        {"one without identity numbers yet", [](RestoreRead& r) { r.identities.erase(11); }, early},
        {"one without a UUID yet", [](RestoreRead& r) { r.topology.displays[11].identity.reset(); }, early},
        {"one not yet in its mode", [](RestoreRead& r) { r.topology.displays[11].pixelWidth = 1280; }, early},
        {"one still mirrored", [](RestoreRead& r) { r.topology.displays[11].inMirrorSet = true; }, early},
        {"refresh rate unknown", [](RestoreRead& r) { r.topology.displays[11].refreshRate.reset(); }, early},
        {"another serial on the id", [](RestoreRead& r) { r.identities[11].serial = 7; }, changedExisting},
        {"another slot on the id", [](RestoreRead& r) { r.identities[11].slot = 3; }, changedExisting},
        {"two targets with one UUID", [](RestoreRead& r) { r.topology.displays[11].identity = "V1"; }, changedExisting},
        {"a target with the monitor's UUID", [](RestoreRead& r) { r.topology.displays[11].identity = "PANEL"; },
         changedExisting},
        {"a target on a baseline id", [](RestoreRead& r) { r.targets[1].displayID = 1; }, changedExisting},
        {"a target without id", [](RestoreRead& r) { r.targets[1].displayID = 0; }, changedExisting},
        {"two targets on one id", [](RestoreRead& r) { r.targets[1].displayID = 10; }, changedExisting},
        {"two targets for one slot", [](RestoreRead& r) { r.targets[1].slot.number = 1; }, changedExisting},
        {"the main display moved", [](RestoreRead& r) { r.topology.displays[1].rotation = 90; }, changedPrimary},
        {"another main display", [](RestoreRead& r) { r.topology.primary = 10; }, changedPrimary},
        {"a stranger, placing", [](RestoreRead& r) {
             r.exact = true;
             r.topology.displays[12] = shownAs("STRANGER", {{0, 1080}, {1920, 1080}});
         }, topologyChanged},
        {"a stranger, not placing", [](RestoreRead& r) {
             // The same stranger as in the row before, with `exact` left false. The size check
             // below also shows that it is not added to the proven displays.
             r.topology.displays[12] = shownAs("STRANGER", {{0, 1080}, {1920, 1080}});
         }, confirmed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreRead r;
        c.change(r);
        std::optional<ProfileLayout::VerifiedDisplays> verified;
        auto kind = kindOf([&] { verified = r.run(); });
        switch (c.outcome) {
            case confirmed:
                // These two are `ASSERT`s because `verified` is dereferenced next; a failure here
                // ends the whole test, not just this row.
                ASSERT_EQ(kind, std::nullopt);
                ASSERT_TRUE(verified);
                // Equal sizes together with a successful `at` for each target mean the map holds
                // the targets and nothing else.
                EXPECT_EQ(verified->size(), r.targets.size());
                for (const auto& t : r.targets) EXPECT_EQ(verified->at(t.displayID), r.topology.displays.at(t.displayID));
                break;
            case early:
                // Both halves matter: an early read must neither throw nor hand back a partial
                // map.
                EXPECT_EQ(kind, std::nullopt);
                EXPECT_FALSE(verified);
                break;
            case changedPrimary: EXPECT_EQ(kind, Kind::changedPrimaryDisplay); break;
            case changedExisting: EXPECT_EQ(kind, Kind::changedExistingDisplay); break;
            case topologyChanged: EXPECT_EQ(kind, Kind::layoutTopologyChanged); break;
        }
    }
}

TEST(ProfileLayoutTest, AChangedBaselineDisplayFailsEvenWhenEveryTargetIsConfirmed) {
    RestoreRead r;
    r.baseline.displays[2] = shownAs("OTHER", {{-1920, 0}, {1920, 1080}});
    r.topology.displays[2] = shownAs("OTHER", {{-1920, 0}, {1920, 1080}});
    // Establishes that the read passes with the second monitor unchanged, so the two failures
    // below come from that monitor alone. `exact` stays false: baseline displays are guarded even
    // when nothing is being placed.
    EXPECT_TRUE(r.run());
    r.topology.displays[2].bounds.origin.y = 10;
    EXPECT_EQ(kindOf([&] { r.run(); }), Kind::changedExistingDisplay);
    r.topology.displays.erase(2);
    EXPECT_EQ(kindOf([&] { r.run(); }), Kind::changedExistingDisplay);
}

// ---- Saved arrangements ---------------------------------------------------------------------------

const LayoutScreen panel{"PANEL", mainBounds, 1920, 1080, 60, 0};

// A version 2 profile with the slots at the given origins in this order, recorded on `panel`.
Profile arranged(std::vector<std::tuple<std::int64_t, Mode, LayoutOrigin>> slots) {
    Profile p;
    p.version = 2;
    p.layout = SavedLayout{panel, {}};
    for (auto [number, mode, origin] : slots) {
        p.slots.push_back({number, Uuid::random(), mode});
        // Origins are keyed by slot number while `slots` keeps the argument order, which lets a
        // test list slots out of order. Numbers should be distinct, as a repeated one would
        // overwrite the earlier origin.
        p.layout->origins[number] = origin;
    }
    return p;
}

// Two kinds of refusal are told apart: `invalidSavedLayout` when the slots do not form a sound
// arrangement, `layoutTopologyChanged` when the main display is unsuitable or differs from the
// recorded one.
TEST(ProfileLayoutTest, ValidateLayoutAcceptsOnlySoundArrangementsThatFitTheMainDisplay) {
    struct Case {
        const char* name;
        Profile profile;
        LayoutScreen present = panel;
        std::optional<Kind> outcome = std::nullopt;
    };
    auto s = Mode::standard;
    LayoutScreen refresh = panel, rotated = panel, renamed = panel, offset = panel, empty = panel;
    refresh.refreshRate = 59.94;
    rotated.rotation = 90;
    renamed.uuid = "ANOTHER";
    offset.bounds.origin = {1, 0};
    empty.bounds.size = {0, 0};
    // The saved and the present main display are both shifted, so they match each other, and the
    // slot at 1921 touches the shifted right edge (1 + 1920). What remains to refuse is the main
    // display's own origin. `emptySaved` isolates the missing area the same way.
    Profile offsetSaved = arranged({{1, s, {1921, 0}}});
    offsetSaved.layout->primary = offset;
    Profile emptySaved = arranged({{1, s, {0, 0}}});
    emptySaved.layout->primary = empty;
    Profile versionOne = arranged({{1, s, {1920, 0}}});
    versionOne.version = 1;
    versionOne.layout.reset();
    // Edges are exact to the point. A slot at x 1920 touches the monitor, 1919 overlaps it by one
    // and 1921 leaves a gap of one; meeting at a corner is not enough. Slot 1 at 3840 is attached
    // only through slot 2, which covers 1920 to 3840, so a single pass in slot order would wrongly
    // refuse it.
    const Case cases[] = {
        {"right of the main display", arranged({{1, s, {1920, 0}}})},
        {"above, shifted half way", arranged({{1, s, {960, -1080}}})},
        {"portrait on the left, its own size", arranged({{1, Mode::portrait, {-1080, 0}}})},
        {"a corner only", arranged({{1, s, {1920, 1080}}}), panel, Kind::invalidSavedLayout},
        {"chained through a later slot", arranged({{1, s, {3840, 0}}, {2, s, {1920, 0}}})},
        {"chained through an earlier slot", arranged({{1, s, {1920, 0}}, {2, s, {3840, 0}}})},
        {"slots sharing an edge", arranged({{1, s, {1920, 0}}, {2, s, {1920, 1080}}})},
        {"a point of overlap across", arranged({{1, s, {1920, 0}}, {2, s, {3839, 0}}}), panel, Kind::invalidSavedLayout},
        {"a point of overlap down", arranged({{1, s, {1920, 0}}, {2, s, {1920, 1079}}}), panel, Kind::invalidSavedLayout},
        {"overlapping the main display", arranged({{1, s, {1919, 0}}}), panel, Kind::invalidSavedLayout},
        {"detached", arranged({{1, s, {1921, 0}}}), panel, Kind::invalidSavedLayout},
        {"no arrangement", versionOne, panel, Kind::invalidSavedLayout},
        {"another refresh rate", arranged({{1, s, {1920, 0}}}), refresh, Kind::layoutTopologyChanged},
        {"rotated", arranged({{1, s, {1920, 0}}}), rotated, Kind::layoutTopologyChanged},
        {"another main display", arranged({{1, s, {1920, 0}}}), renamed, Kind::layoutTopologyChanged},
        {"main display not at the origin", offsetSaved, offset, Kind::layoutTopologyChanged},
        {"main display without area", emptySaved, empty, Kind::layoutTopologyChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kindOf([&] { ProfileLayout::validateLayout(c.profile, c.present); }), c.outcome);
    }
}

TEST(ProfileLayoutTest, PlacementsComeInSlotOrderForExactlyTheSavedSlots) {
    auto s = Mode::standard;
    // Listed as 3, 1, 2 so that the ascending result cannot come from merely keeping the profile's
    // order.
    Profile p = arranged({{3, s, {5760, 0}}, {1, s, {1920, 0}}, {2, s, {3840, 0}}});
    auto placements = ProfileLayout::layoutPlacements(p, panel, 1, {{1, 10}, {2, 11}, {3, 12}});
    EXPECT_EQ(placements, (std::vector<LayoutPlacement>{{1, 10, {1920, 0}}, {2, 11, {3840, 0}}, {3, 12, {5760, 0}}}));

    struct Case {
        const char* name;
        DisplayID primaryID;
        // Slot number to the display now showing it. Its keys must be exactly the saved slots, and
        // its ids non-zero, distinct and different from the main display's.
        std::map<std::int64_t, DisplayID> owned;
    };
    const Case refused[] = {
        {"an extra slot", 1, {{1, 10}, {2, 11}, {3, 12}, {4, 13}}},
        {"a missing slot", 1, {{1, 10}, {2, 11}}},
        {"two slots on one display", 1, {{1, 10}, {2, 10}, {3, 12}}},
        {"a display id 0", 1, {{1, 10}, {2, 0}, {3, 12}}},
        {"the main display's id", 1, {{1, 10}, {2, 1}, {3, 12}}},
        {"no main display id", 0, {{1, 10}, {2, 11}, {3, 12}}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // The profile and the screen are the ones accepted above, so each refusal here is due to
        // the ids passed in.
        EXPECT_EQ(kindOf([&] { ProfileLayout::layoutPlacements(p, panel, c.primaryID, c.owned); }),
                  Kind::invalidSavedLayout);
    }
}

}  // namespace
}  // namespace quendrift::displays
