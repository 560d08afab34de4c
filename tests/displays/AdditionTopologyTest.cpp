/*
 * Checks the rules by which one snapshot of a display layout is compared with another, without
 * touching a display system. The tests build a baseline, copy it, alter a few displays in the
 * copy, and ask whether the change is explained and which origins would undo it. Three kinds of
 * answer are kept apart: a value or empty list, no answer (nullopt or false), and a thrown
 * WorkspaceFailure, whose kind failureOf extracts. The helpers fill in the fields a test does not
 * care about, so two displays differ just where the test says so.
 */
#include "displays/AdditionTopology.hpp"
#include "displays/WorkspaceFailure.hpp"

#include <gtest/gtest.h>

namespace quendrift::displays {
namespace {

using Mode = AdditionTopology::Mode;
using Kind = WorkspaceFailure::Kind;

// Pixel size is taken from the bounds, so these displays have one pixel per point. Fields not set
// here, such as mirrorSource and rotation, keep their defaults, and tests that need them assign
// them afterwards.
ExistingDisplay display(const char* identity, Rect bounds, std::int32_t modeID = 1) {
    ExistingDisplay d;
    d.identity = identity;
    d.bounds = bounds;
    d.modeID = modeID;
    d.pixelWidth = std::int64_t(bounds.size.width);
    d.pixelHeight = std::int64_t(bounds.size.height);
    d.refreshRate = 60;
    d.active = true;
    return d;
}

Rect rect(double x, double y, double w, double h) { return Rect{{x, y}, {w, h}}; }

// The primary is 1 unless given, which is why the fixtures give "P" the number 1. It is not
// checked against the list, so a test can name a primary that is absent.
AdditionTopology topology(std::initializer_list<std::pair<const std::uint32_t, ExistingDisplay>> displays,
                          std::uint32_t primary = 1) {
    return AdditionTopology{primary, displays};
}

// Nullopt means that fn returned normally, so comparing with nullopt asserts success. Other
// exception types are not caught here and fail the test by themselves.
std::optional<Kind> failureOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const WorkspaceFailure& failure) {
        return failure.kind();
    }
    return std::nullopt;
}

// An edge counts as shared when two sides touch along a stretch longer than a point. In the first
// pair both have a side at x = 100 and overlap for y from 50 to 100; the corner pair touches just
// at (100, 100). Touching is also not intersecting, so neighbours can stand flush.
TEST(AdditionTopologyTest, SharedEdgesAndLayouts) {
    EXPECT_TRUE(AdditionTopology::shareEdge(rect(0, 0, 100, 100), rect(100, 50, 100, 100)));
    EXPECT_FALSE(AdditionTopology::shareEdge(rect(0, 0, 100, 100), rect(100, 100, 100, 100)));  // corner
    EXPECT_TRUE(AdditionTopology::shareEdge(rect(0, 0, 100, 100), rect(50, -100, 100, 100)));
    EXPECT_FALSE(AdditionTopology::intersects(rect(0, 0, 100, 100), rect(100, 0, 100, 100)));

    struct Case {
        const char* name;
        AdditionTopology topology;
        bool independent, connected;
    };
    // The bounds alone would pass as side by side, so the mirror source is the sole reason for
    // this layout to be refused.
    auto mirrored = display("B", rect(1920, 0, 1920, 1080));
    mirrored.mirrorSource = 1;
    // P ends at x = 1920, which the second display meets exactly, overlaps by one point (1919) or
    // misses by one (1921). A gap keeps the layout independent but not connected. In the chain, C
    // at 3840 touches only B, whose right edge is 1920 + 1920 = 3840, so it reaches P through B.
    // An empty layout, or one without its primary, has nothing to be connected to.
    const Case cases[] = {
        {"empty", topology({}), true, false},
        {"side by side", topology({{1, display("P", rect(0, 0, 1920, 1080))}, {2, display("B", rect(1920, 0, 100, 100))}}), true, true},
        {"overlapping", topology({{1, display("P", rect(0, 0, 1920, 1080))}, {2, display("B", rect(1919, 0, 100, 100))}}), false, false},
        {"apart", topology({{1, display("P", rect(0, 0, 1920, 1080))}, {2, display("B", rect(1921, 0, 100, 100))}}), true, false},
        {"corner only", topology({{1, display("P", rect(0, 0, 1920, 1080))}, {2, display("B", rect(1920, 1080, 100, 100))}}), true, false},
        {"chain through another", topology({{1, display("P", rect(0, 0, 1920, 1080))}, {3, display("C", rect(3840, 0, 10, 10))},
                                            {2, display("B", rect(1920, 0, 1920, 1080))}}), true, true},
        {"fractional origin", topology({{1, display("P", rect(0, 0, 1920, 1080))}, {2, display("B", rect(1920, 0.5, 100, 100))}}), false, false},
        {"mirroring", topology({{1, display("P", rect(0, 0, 1920, 1080))}, {2, mirrored}}), false, false},
        {"primary missing", topology({{2, display("B", rect(0, 0, 100, 100))}}), true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.topology.independentLayout(), c.independent) << c.name;
        EXPECT_EQ(c.topology.connectedIndependentLayout(), c.connected) << c.name;
    }
}

// The origin a display needs so that it still fits after growing to 3440 × 1440. On the right of P
// it can grow where it is. On the left it spans -2560 to 0 and would reach 880 if its origin
// stayed, covering P, so its right edge is kept instead: 0 - 3440 = -3440. Above P the extra
// height reaches y = 360 whichever side edge is kept. An origin at y = -1440 would fit, but the
// expected answer is still none: the top edge is not moved.
TEST(AdditionTopologyTest, WideResizeOrigins) {
    auto p = display("P", rect(0, 0, 1920, 1080));
    struct Case {
        const char* name;
        AdditionTopology topology;
        std::uint32_t wide;
        Mode mode;
        std::optional<LayoutOrigin> origin;
    };
    // Same geometry as the "in place" row, so the missing identity alone decides the result.
    auto anonymous = display("W", rect(1920, 0, 2560, 1080));
    anonymous.identity.reset();
    const Case cases[] = {
        {"in place", topology({{1, p}, {2, display("W", rect(1920, 0, 2560, 1080))}}), 2, Mode::wide3440x1440, LayoutOrigin{1920, 0}},
        {"anchored on the right", topology({{1, p}, {2, display("W", rect(-2560, 0, 2560, 1080))}}), 2, Mode::wide3440x1440,
         LayoutOrigin{-3440, 0}},
        {"impossible above", topology({{1, p}, {2, display("W", rect(0, -1080, 2560, 1080))}}), 2, Mode::wide3440x1440, std::nullopt},
        {"no identity", topology({{1, p}, {2, anonymous}}), 2, Mode::wide3440x1440, std::nullopt},
        {"primary itself", topology({{1, p}, {2, display("W", rect(1920, 0, 2560, 1080))}}), 1, Mode::wide3440x1440, std::nullopt},
        {"not wide", topology({{1, p}, {2, display("W", rect(1920, 0, 2560, 1080))}}), 2, Mode::standard, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(c.topology.wideResizeOrigin(c.wide, c.mode), c.origin) << c.name;
}

// The common scene is P from 0 to 1920 with A directly to its right, ending at 3840. Number 9 is
// the display that has just appeared, and the 3 passed next to it comes back as the first field of
// its placement.
class InsertionTest : public ::testing::Test {
protected:
    AdditionTopology baseline = topology({{1, display("P", rect(0, 0, 1920, 1080))}, {2, display("A", rect(1920, 0, 1920, 1080))}});
    // Works on a copy, so baseline stays the reference for later comparisons. A is rebuilt under
    // its old identity and differs from the baseline only in bounds and, if asked, mode.
    AdditionTopology observed(Rect candidate, Rect a, std::int32_t aMode = 1, const char* candidateIdentity = "C") {
        auto seen = baseline;
        seen.displays[2] = display("A", a, aMode);
        seen.displays[9] = display(candidateIdentity, candidate);
        return seen;
    }
};

// The new display took A's place at 1920 and A slid right by the new one's width, 1920 + 1920 =
// 3840. Undoing this sends A back to 1920 and the new display to the free left end, 0 - 1920 =
// -1920. The new display comes first in the list, and a pushed display carries 0 as its first
// field.
TEST_F(InsertionTest, PushedDisplaysGoBackAndTheNewOneToTheLeftEnd) {
    auto pushed = observed(rect(1920, 0, 1920, 1080), rect(3840, 0, 1920, 1080));
    EXPECT_EQ(baseline.insertionPlacements(pushed, 9, 3),
              (std::vector<LayoutPlacement>{{3, 9, {-1920, 0}}, {0, 2, {1920, 0}}}));
    EXPECT_EQ(baseline.movedOrigins(pushed), std::nullopt);  // the candidate is not in the baseline

    // An empty list and nullopt mean different things: empty says the arrival disturbed nothing,
    // nullopt says the change cannot be explained as a plain insertion. A push qualifies only if
    // the slide equals the new display's width, is purely horizontal and changes nothing else. At
    // 3841 A has slid 1921 for a width of 1920, and one point is enough to refuse.
    struct Case {
        const char* name;
        AdditionTopology seen;
        std::optional<std::vector<LayoutPlacement>> placements;
    };
    auto fractional = baseline;
    fractional.displays[2].bounds.origin.x = 1920.5;
    const Case cases[] = {
        {"nothing pushed", observed(rect(3840, 0, 1920, 1080), rect(1920, 0, 1920, 1080)), std::vector<LayoutPlacement>{}},
        {"pushed display changed mode too", observed(rect(1920, 0, 1920, 1080), rect(3840, 0, 1920, 1080), 2), std::nullopt},
        {"candidate has an existing identity", observed(rect(1920, 0, 1920, 1080), rect(3840, 0, 1920, 1080), 1, "A"), std::nullopt},
        {"slide differs from the width", observed(rect(1920, 0, 1920, 1080), rect(3841, 0, 1920, 1080)), std::nullopt},
        {"slid vertically too", observed(rect(1920, 0, 1920, 1080), rect(3840, 10, 1920, 1080)), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(baseline.insertionPlacements(c.seen, 9, 3), c.placements) << c.name;

    // Both snapshots hold the same displays here, unlike the pushed case above, so the half point
    // is the only ground for refusing.
    auto seenFractional = baseline;
    seenFractional.displays[2].bounds.origin.x = 1920.5;
    EXPECT_EQ(baseline.movedOrigins(seenFractional), std::nullopt);

    // Two pushed displays that slid by different amounts.
    auto three = baseline;
    three.displays[3] = display("B", rect(3840, 0, 1920, 1080));
    auto seenThree = three;
    seenThree.displays[2].bounds.origin.x = 3840;
    // B slid 5800 - 3840 = 1960 while A slid 1920. One display out of step voids the whole answer,
    // and no partial list is returned for A.
    seenThree.displays[3].bounds.origin.x = 5800;
    seenThree.displays[9] = display("C", rect(1920, 0, 1920, 1080));
    EXPECT_EQ(three.insertionPlacements(seenThree, 9, 3), std::nullopt);
    // Now B has slid 5760 - 3840 = 1920 as well, matching A and the new display's width, so both
    // are sent back in order of their numbers.
    seenThree.displays[3].bounds.origin.x = 5760;
    EXPECT_EQ(three.insertionPlacements(seenThree, 9, 3),
              (std::vector<LayoutPlacement>{{3, 9, {-1920, 0}}, {0, 2, {1920, 0}}, {0, 3, {3840, 0}}}));

    // With true as the last argument, a slide that does not fit is thrown as a failure instead of
    // being returned as nullopt.
    EXPECT_EQ(failureOf([&] { baseline.confirmedInsertionPlacements(observed(rect(1920, 0, 1920, 1080), rect(3841, 0, 1920, 1080)), 9, 3, true); }),
              Kind::changedExistingDisplay);
    // This same push yields placements from insertionPlacements above; with false as the last
    // argument nothing is returned for it and nothing is thrown.
    EXPECT_EQ(baseline.confirmedInsertionPlacements(pushed, 9, 3, false), std::nullopt);
}

// The displacement is the observed layout without the new display, kept so the push can be undone
// if the addition fails. An explained push is returned whatever the last argument is.
TEST_F(InsertionTest, AllocationDisplacement) {
    auto pushed = observed(rect(1920, 0, 1920, 1080), rect(3840, 0, 1920, 1080));
    auto rest = pushed;
    rest.displays.erase(9);
    EXPECT_EQ(baseline.allocationDisplacement(pushed, 9, 3, true), rest);
    EXPECT_EQ(baseline.allocationDisplacement(pushed, 9, 3, false), rest);
    // A slid 1921 against a width of 1920, so the new display does not account for the move. The
    // last argument then decides whether the displacement is still reported.
    auto unexplained = observed(rect(1920, 0, 1920, 1080), rect(3841, 0, 1920, 1080));
    EXPECT_TRUE(baseline.allocationDisplacement(unexplained, 9, 3, true));
    EXPECT_FALSE(baseline.allocationDisplacement(unexplained, 9, 3, false));
    // A stands where the baseline has it, so there is nothing to undo and no displacement, even
    // with true.
    EXPECT_FALSE(baseline.allocationDisplacement(observed(rect(3840, 0, 1920, 1080), rect(1920, 0, 1920, 1080)), 9, 3, true));

    // Once the failed display is gone, the pushed own display goes back.
    EXPECT_EQ(baseline.failedAdditionPlacements(rest, rest, {{2, 4}}), (std::vector<LayoutPlacement>{{4, 2, {1920, 0}}}));
    // Putting A back takes three things: A listed in the map, a second snapshot, and both
    // snapshots agreeing. Each of these calls removes one of them and must throw, not return a
    // partial list.
    EXPECT_EQ(failureOf([&] { baseline.failedAdditionPlacements(rest, rest, {}); }), Kind::changedExistingDisplay);
    EXPECT_EQ(failureOf([&] { baseline.failedAdditionPlacements(rest, std::nullopt, {{2, 4}}); }), Kind::changedExistingDisplay);
    EXPECT_EQ(failureOf([&] { baseline.failedAdditionPlacements(baseline, rest, {{2, 4}}); }), Kind::changedExistingDisplay);
    // With A already in its baseline place the result is an empty list, not a failure, so a failed
    // addition that moved nothing needs no repair.
    EXPECT_TRUE(baseline.failedAdditionPlacements(baseline, baseline, {{2, 4}}).empty());
}

TEST_F(InsertionTest, WideModeInsertionGrowsLeftFromItsPlace) {
    // The new display appeared 1920 wide and pushed A; it will take 2560 × 1080 and keep its right edge.
    auto pushed = observed(rect(1920, 0, 1920, 1080), rect(3840, 0, 1920, 1080));
    // The left end is worked out from the width to come: 0 - 2560 = -2560. Placed for its present
    // width at -1920, the display would reach x = 640 once it had grown and would cover part of P.
    // A must be listed in the map for this, yet its placement still carries 0 and not the mapped
    // 1.
    EXPECT_EQ(baseline.wideModeInsertionPlacements(9, 3, Mode::wide2560x1080, pushed, {{2, 1}}),
              (std::vector<LayoutPlacement>{{3, 9, {-2560, 0}}, {0, 2, {1920, 0}}}));
    EXPECT_EQ(baseline.wideModeInsertionPlacements(9, 3, Mode::wide2560x1080, pushed, {}), std::nullopt);  // A is not ours
    EXPECT_EQ(baseline.wideModeInsertionPlacements(9, 3, Mode::standard, pushed, {{2, 1}}), std::nullopt);
}

// With nothing to the right of the new display, it can grow from 1920 to 5360 without moving.
TEST(AdditionTopologyTest, WideModeSelectionWhereTheDisplayStands) {
    auto baseline = topology({{1, display("P", rect(0, 0, 1920, 1080))}});
    auto seen = baseline;
    seen.displays[9] = display("C", rect(1920, 0, 1920, 1080));
    EXPECT_TRUE(baseline.permitsWideModeSelection(9, Mode::wide3440x1440, seen));
    // The new display's position is still fine; a changed refresh rate on P is enough to refuse,
    // because the rest of the layout must match the baseline.
    seen.displays[1].refreshRate = 59;  // something else changed
    EXPECT_FALSE(baseline.permitsWideModeSelection(9, Mode::wide3440x1440, seen));
}

// Mode and origin may arrive separately, so a display on its way from one layout to the other can
// show either half first. All four pairings of old or new mode with old or new origin count as
// settling.
TEST(AdditionTopologyTest, SettlingInEitherOrder) {
    auto p = display("P", rect(0, 0, 1920, 1080));
    auto from = topology({{1, p}, {2, display("W", rect(1920, 0, 2560, 1080), 1)}});
    auto to = topology({{1, p}, {2, display("W", rect(-3440, 0, 3440, 1440), 2)}});
    auto oldModeNewOrigin = topology({{1, p}, {2, display("W", rect(-3440, 0, 2560, 1080), 1)}});
    auto newModeOldOrigin = topology({{1, p}, {2, display("W", rect(1920, 0, 3440, 1440), 2)}});
    // The mode is the old one but the origin belongs to neither layout, so this is a different
    // change and not a step on the way.
    auto elsewhere = topology({{1, p}, {2, display("W", rect(0, 1080, 2560, 1080), 1)}});
    // Display 2 matches the starting layout exactly; the changed rate on P is what must be
    // refused, since only the named display may be in between.
    auto otherChanged = from;
    otherChanged.displays[1].refreshRate = 50;
    EXPECT_TRUE(from.isSettling(from, to, 2));
    EXPECT_TRUE(to.isSettling(from, to, 2));
    EXPECT_TRUE(oldModeNewOrigin.isSettling(from, to, 2));
    EXPECT_TRUE(newModeOldOrigin.isSettling(from, to, 2));
    // Without a display named as changing, a half-way state is not accepted.
    EXPECT_FALSE(oldModeNewOrigin.isSettling(from, to, std::nullopt));
    EXPECT_FALSE(elsewhere.isSettling(from, to, 2));
    EXPECT_FALSE(otherChanged.isSettling(from, to, 2));
}

TEST(AdditionTopologyTest, ConfirmedWideResize) {
    auto p = display("P", rect(0, 0, 1920, 1080));
    auto baseline = topology({{1, p}, {2, display("W", rect(1920, 0, 2560, 1080))}});
    // Stands for the display after the switch: same identity and origin, new size and a new mode
    // number. Only the rate varies between calls.
    auto resized = [&](double rate) {
        auto seen = baseline;
        seen.displays[2] = display("W", rect(1920, 0, 3440, 1440), 5);
        seen.displays[2].refreshRate = rate;
        return seen;
    };
    // The rate need not be exact: 59.5 passes, 61 does not. A wrong rate gives false and no
    // exception, as does a resize that has not happened yet.
    EXPECT_TRUE(baseline.confirmedWideResize(2, Mode::wide3440x1440, resized(59.5)));
    EXPECT_FALSE(baseline.confirmedWideResize(2, Mode::wide3440x1440, resized(61)));
    EXPECT_FALSE(baseline.confirmedWideResize(2, Mode::wide3440x1440, baseline));  // not yet
    // Size and rate are right here, but another identity under the same number means a different
    // display, so this throws where a mere mismatch of rate returns false.
    auto renamed = resized(60);
    renamed.displays[2].identity = "X";
    EXPECT_EQ(failureOf([&] { baseline.confirmedWideResize(2, Mode::wide3440x1440, renamed); }), Kind::changedExistingDisplay);
    // The resized display is as wanted; the rotation of P is what makes this throw.
    auto moved = resized(60);
    moved.displays[1].rotation = 90;
    EXPECT_EQ(failureOf([&] { baseline.confirmedWideResize(2, Mode::wide3440x1440, moved); }), Kind::changedExistingDisplay);
}

TEST(AdditionTopologyTest, Verify) {
    auto baseline = topology({{1, display("P", rect(0, 0, 1920, 1080))}, {2, display("A", rect(1920, 0, 1920, 1080))}});
    // Captures the layout by value, so each reader answers from its own copy. A display that is
    // missing from it is reported as nullopt.
    auto readFrom = [](AdditionTopology t) {
        return [t](std::uint32_t id) -> std::optional<ExistingDisplay> {
            if (const auto* d = t.find(id)) return *d;
            return std::nullopt;
        };
    };
    EXPECT_EQ(failureOf([&] { baseline.verify(1, readFrom(baseline)); }), std::nullopt);
    // The first argument is the main display as now seen. Passing 2 while the baseline's primary
    // is 1 fails, although every display still reads back unchanged.
    EXPECT_EQ(failureOf([&] { baseline.verify(2, readFrom(baseline)); }), Kind::changedPrimaryDisplay);
    // A display unknown to the baseline does not disturb the check, which is about whether the
    // baseline's own displays are still as they were.
    auto extra = baseline;
    extra.displays[7] = display("N", rect(-100, 0, 100, 100));
    EXPECT_EQ(failureOf([&] { baseline.verify(1, readFrom(extra)); }), std::nullopt);
    auto gone = baseline;
    gone.displays.erase(2);
    EXPECT_EQ(failureOf([&] { baseline.verify(1, readFrom(gone)); }), Kind::changedExistingDisplay);
    // A change to the primary is reported as its own kind, where the loss of display 2 above was
    // an existing-display failure.
    auto mainChanged = baseline;
    mainChanged.displays[1].rotation = 180;
    EXPECT_EQ(failureOf([&] { baseline.verify(1, readFrom(mainChanged)); }), Kind::changedPrimaryDisplay);
}

TEST(AdditionTopologyTest, SurvivingPlacementsPutOneMovedOwnDisplayBack) {
    // Own display A stood left of P and B right of it; the system re-inserted A right of P, pushing B.
    auto baseline = topology({{1, display("P", rect(0, 0, 1920, 1080))},
                              {2, display("A", rect(-1920, 0, 1920, 1080))},
                              {3, display("B", rect(1920, 0, 1920, 1080))}});
    auto seen = baseline;
    // A now stands where B was, and B has moved by A's width: 1920 + 1920 = 3840. That is the
    // pattern of an insertion, except that the inserted display is one the baseline already knows.
    // Its placement carries the mapped number 1, B's carries 0.
    seen.displays[2].bounds.origin = {1920, 0};
    seen.displays[3].bounds.origin = {3840, 0};
    EXPECT_EQ(baseline.survivingInsertionPlacements(seen, {{2, 1}}),
              (std::vector<LayoutPlacement>{{1, 2, {-1920, 0}}, {0, 3, {1920, 0}}}));
    EXPECT_EQ(baseline.survivingInsertionPlacements(seen, {}), std::nullopt);  // A is not ours
    // Nothing moved is no insertion either: the caller verifies the baseline instead.
    EXPECT_EQ(baseline.survivingInsertionPlacements(baseline, {{2, 1}}), std::nullopt);
    auto changed = seen;
    // The origins still form a valid insertion; a new mode on P alone voids it.
    changed.displays[1].modeID = 7;
    EXPECT_EQ(baseline.survivingInsertionPlacements(changed, {{2, 1}}), std::nullopt);
}

TEST(AdditionTopologyTest, PrimaryDisplayOfATopology) {
    auto t = topology({{1, display("P", rect(0, 0, 1920, 1080), 4)}});
    EXPECT_EQ(PrimaryDisplay::of(t), (PrimaryDisplay{1, 4, rect(0, 0, 1920, 1080), 0}));
    // The primary now names a display that is not in the layout, which gives no value instead of a
    // default one.
    t.primary = 3;
    EXPECT_EQ(PrimaryDisplay::of(t), std::nullopt);
}

}  // namespace
}  // namespace quendrift::displays
