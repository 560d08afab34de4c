/*
 * Drives a simulated display system whose notifications and timed effects run from a manual queue,
 * so the tests decide when time passes. A test plugs in monitors, drains the notifications this
 * causes, makes a change, advances the queue and compares bounds, roles and notification counts.
 * Changes come either directly or through a configuration object that gathers steps and applies
 * them on complete. Faults, delays and virtual displays are scripted beforehand, because a script
 * has to be in place before the call it affects.
 */
#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/SimDisplaySystem.hpp"

#include "support/GeometryPrinters.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using sim::SimDisplaySystem;
using platform::DisplayID;
using platform::nullDisplay;
using Step = SimDisplaySystem::Step;

// Member order matters: the system is built on the queue, and the subscription calls back into the
// counter. Destruction runs in reverse, so the subscription ends first, while the counter, the
// system and the queue still exist.
class SimDisplaySystemTest : public ::testing::Test {
protected:
    sim::ManualQueue queue;
    SimDisplaySystem system{queue};
    int changes = 0;
    Subscription subscription = system.observeChanges([this] { ++changes; });

    Rect bounds(DisplayID id) { return system.display(id)->bounds; }
    // Delivers what is pending, then returns the count and sets it back to zero, so the next call
    // reports just the changes made in between.
    int drainChanges() {
        queue.runUntilIdle();
        return std::exchange(changes, 0);
    }
};

TEST_F(SimDisplaySystemTest, MainDisplayStaysAtTheOrigin) {
    DisplayID a = system.plugIn(SimDisplaySystem::monitor("A", 1));
    // The scale of 2 leaves the bounds 2560 wide but makes the pixel width 5120. B lands at x =
    // 1920, against A's right edge.
    DisplayID b = system.plugIn(SimDisplaySystem::monitor("B", 2, {SimDisplaySystem::mode(2560, 1440, 60, 2)}));
    EXPECT_EQ(system.mainDisplay(), a);
    EXPECT_TRUE(system.display(a)->main);
    EXPECT_EQ(bounds(a), (Rect{{0, 0}, {1920, 1080}}));
    EXPECT_EQ(bounds(b), (Rect{{1920, 0}, {2560, 1440}}));
    EXPECT_EQ(system.display(b)->pixelWidth, 5120);
    EXPECT_EQ(system.onlineDisplays(), (std::vector<DisplayID>{a, b}));

    system.makeMain(b);  // dragging the menu bar: A keeps its place relative to B
    EXPECT_EQ(system.mainDisplay(), b);
    EXPECT_EQ(bounds(a).origin, (Point{-1920, 0}));
    system.move(a, {0, -1080});  // above B
    EXPECT_EQ(bounds(a).origin, (Point{0, -1080}));
    system.move(a, {0, 0});  // a display put at the origin takes the main role
    EXPECT_EQ(system.mainDisplay(), a);

    system.unplug(b);
    EXPECT_EQ(system.mainDisplay(), a);
    EXPECT_EQ(bounds(a).origin, (Point{0, 0}));
    EXPECT_FALSE(system.display(b));
    // Two plug-ins, makeMain, two moves and the unplug make six; nothing was drained earlier, so
    // they add up here.
    EXPECT_EQ(drainChanges(), 6);

    system.setRotation(a, 90);
    EXPECT_EQ(bounds(a).size, (Size{1080, 1920}));
    EXPECT_EQ(system.display(a)->pixelWidth, 1080);
}

TEST_F(SimDisplaySystemTest, NotificationsArriveOnTheQueueWhileSubscribed) {
    system.plugIn(SimDisplaySystem::monitor("A", 1));
    EXPECT_EQ(changes, 0);  // not synchronously
    EXPECT_EQ(drainChanges(), 1);
    system.plugIn(SimDisplaySystem::monitor("B", 2));
    subscription.reset();  // a notification already queued finds nothing to call
    EXPECT_EQ(drainChanges(), 0);
}

TEST_F(SimDisplaySystemTest, MirroringFollowsTheRootMasterAndEndsWhenTheMasterGoes) {
    DisplayID a = system.plugIn(SimDisplaySystem::monitor("A", 1));
    DisplayID b = system.plugIn(SimDisplaySystem::monitor("B", 2));
    DisplayID c = system.plugIn(SimDisplaySystem::monitor("C", 3));
    // C joins B first and B then joins A, which would leave C pointing at a display that is itself
    // a mirror. The chain is flattened, so C reports A and not B.
    system.mirror(c, b);
    system.mirror(b, a);  // C now shows A's picture too
    EXPECT_EQ(system.display(c)->mirrorsDisplay, a);
    EXPECT_TRUE(system.display(a)->inMirrorSet);
    // The master belongs to the set but mirrors nothing, so inMirrorSet alone can't tell a master
    // from a mirror.
    EXPECT_EQ(system.display(a)->mirrorsDisplay, nullDisplay);
    EXPECT_EQ(bounds(b).origin, bounds(a).origin);

    // B and C stand alone again. Which of them becomes main is left open; the checks just need
    // some main display, placed at the origin.
    system.unplug(a);
    EXPECT_FALSE(system.display(b)->inMirrorSet);
    EXPECT_FALSE(system.display(c)->inMirrorSet);
    EXPECT_NE(system.mainDisplay(), nullDisplay);
    EXPECT_EQ(bounds(system.mainDisplay()).origin, (Point{0, 0}));
}

TEST_F(SimDisplaySystemTest, TransactionLandsWholeOrNotAtAll) {
    DisplayID a = system.plugIn(SimDisplaySystem::monitor("A", 1));
    DisplayID b = system.plugIn(SimDisplaySystem::monitor("B", 2, {SimDisplaySystem::mode(1920, 1080),
                                                                     SimDisplaySystem::mode(1280, 720)}));
    drainChanges();
    auto small = system.modes(b)[1];

    {
        // The inner scope destroys this transaction without complete, which cancels it: the two
        // accepted steps are lost as well, and no notification is sent.
        auto configuration = system.beginConfiguration();
        ASSERT_TRUE(configuration);
        EXPECT_TRUE(configuration->setOrigin(b, 0, 1080));
        EXPECT_TRUE(configuration->setMode(b, small.id));
        EXPECT_FALSE(configuration->setMode(b, 99999));      // not offered
        EXPECT_FALSE(configuration->setOrigin(4242, 0, 0));  // no such display
        EXPECT_FALSE(configuration->setMirror(b, b));
        EXPECT_EQ(bounds(b).origin, (Point{1920, 0}));  // nothing before complete
    }  // dropped open: cancelled
    EXPECT_EQ(bounds(b).origin, (Point{1920, 0}));
    EXPECT_EQ(drainChanges(), 0);

    auto configuration = system.beginConfiguration();
    configuration->setOrigin(b, 0, 1080);
    configuration->setMode(b, small.id);
    configuration->setMirror(a, platform::nullDisplay);
    EXPECT_TRUE(configuration->complete());
    EXPECT_FALSE(configuration->setOrigin(b, 0, 0));  // a completed transaction takes nothing more
    EXPECT_EQ(bounds(b), (Rect{{0, 1080}, {1280, 720}}));
    EXPECT_EQ(system.display(b)->currentMode, small);
    // The cancelled transaction isn't counted, and three steps completed together give one
    // notification.
    EXPECT_EQ(system.completedConfigurations(), 1u);
    EXPECT_EQ(drainChanges(), 1);
}

TEST_F(SimDisplaySystemTest, RefusedStepsChangeNothing) {
    DisplayID a = system.plugIn(SimDisplaySystem::monitor("A", 1));
    DisplayID b = system.plugIn(SimDisplaySystem::monitor("B", 2));
    // One refusal is armed per pass and the whole sequence is tried. The && chain stops at the
    // refused step; a refused mirror or complete comes after the origin was accepted, so those
    // passes show that accepted steps don't leak out of a failed transaction.
    for (Step step : {Step::begin, Step::origin, Step::mirror, Step::complete}) {
        system.refuse(step);
        auto configuration = system.beginConfiguration();
        bool took = configuration && configuration->setOrigin(b, 0, 1080) && configuration->setMirror(a, b) &&
                    configuration->complete();
        EXPECT_FALSE(took) << int(step);
        EXPECT_EQ(bounds(b).origin, (Point{1920, 0})) << int(step);
        EXPECT_FALSE(system.display(a)->inMirrorSet) << int(step);
    }
    auto configuration = system.beginConfiguration();  // each refusal was used up once
    EXPECT_TRUE(configuration->setMirror(a, b) && configuration->complete());
    EXPECT_EQ(system.display(a)->mirrorsDisplay, b);
    EXPECT_EQ(system.mainDisplay(), b);  // the main display mirrors B, so B takes its place
}

TEST_F(SimDisplaySystemTest, DelayedTransactionLandsLater) {
    system.plugIn(SimDisplaySystem::monitor("A", 1));
    DisplayID b = system.plugIn(SimDisplaySystem::monitor("B", 2));
    drainChanges();
    system.setConfigurationDelay(0.5);
    auto configuration = system.beginConfiguration();
    configuration->setOrigin(b, -1920, 0);
    EXPECT_TRUE(configuration->complete());
    EXPECT_EQ(bounds(b).origin, (Point{1920, 0}));
    queue.advance(0.4);
    EXPECT_EQ(bounds(b).origin, (Point{1920, 0}));
    queue.advance(0.1);
    EXPECT_EQ(bounds(b).origin, (Point{-1920, 0}));
    EXPECT_EQ(drainChanges(), 1);
}

// An empty appearAfter means the display never shows up; vanishAfter is how long it stays listed
// after release. Fields not set here keep their defaults. A script's vanishAfter can be empty too,
// but this helper can't express that.
SimDisplaySystem::VirtualDisplayScript script(std::optional<double> appearAfter, double vanishAfter = 0,
                                             bool refuseCreation = false, bool refuseSettings = false) {
    SimDisplaySystem::VirtualDisplayScript script;
    script.appearAfter = appearAfter;
    script.vanishAfter = vanishAfter;
    script.refuseCreation = refuseCreation;
    script.refuseSettings = refuseSettings;
    return script;
}

// The two numbers after the name are vendor and model, which together with the serial decide the
// UUID. 3840 × 2160 is the largest pixel size, and the last pair has the same shape: 509 × 9 / 16
// = 286.3125.
platform::DisplaySystem::VirtualDisplayDescriptor descriptor(std::uint32_t serial) {
    return {"Virtual " + std::to_string(serial), 0x514E, 0x4453, serial, 3840, 2160, {509, 286.3125}};
}

TEST_F(SimDisplaySystemTest, VirtualDisplaysAppearAfterTheirDelayAndVanishWhenReleased) {
    DisplayID a = system.plugIn(SimDisplaySystem::monitor("A", 1));
    system.scriptNextVirtualDisplay(script(1.0, 0.25));
    auto display = system.createVirtualDisplay(descriptor(7));
    ASSERT_TRUE(display);
    // The id is given out at creation, before the display is listed, so a caller can hold an id
    // that lookups don't find yet.
    DisplayID id = display->displayID();
    EXPECT_NE(id, nullDisplay);
    // true asks for doubled pixels: the 1920-wide mode is later shown with a pixel width of 3840.
    EXPECT_TRUE(display->applySettings({true, {{1920, 1080, 60}}}));
    queue.advance(0.9);
    EXPECT_FALSE(system.display(id));
    queue.advance(0.1);
    auto shown = system.display(id);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->name, "Virtual 7");
    EXPECT_EQ((std::array{shown->vendor, shown->model, shown->serial}), (std::array<std::uint32_t, 3>{0x514E, 0x4453, 7}));
    EXPECT_EQ(shown->bounds, (Rect{{1920, 0}, {1920, 1080}}));
    EXPECT_EQ(shown->pixelWidth, 3840);
    EXPECT_TRUE(shown->active);
    EXPECT_EQ(shown->uuid, SimDisplaySystem::uuidFor(0x514E, 0x4453, 7));
    EXPECT_EQ(system.displayWithUUID(*shown->uuid), id);
    EXPECT_EQ(system.liveVirtualDisplays(), 1u);

    EXPECT_TRUE(display->applySettings({false, {{3440, 1440, 60}}}));  // in place
    EXPECT_EQ(system.display(id)->bounds.size, (Size{3440, 1440}));

    // Release and disappearance are separate: the live count drops at once, while the display
    // stays listed for the scripted 0.25. Code waiting for a display to go must watch the list.
    display.reset();
    EXPECT_EQ(system.liveVirtualDisplays(), 0u);
    EXPECT_TRUE(system.display(id));
    queue.advance(0.25);
    EXPECT_FALSE(system.display(id));
    EXPECT_EQ(system.onlineDisplays(), (std::vector<DisplayID>{a}));

    // Made again with the same numbers, the display shows the same UUID under a new id.
    auto again = system.createVirtualDisplay(descriptor(7));
    again->applySettings({false, {{1920, 1080, 60}}});
    queue.runUntilIdle();
    EXPECT_NE(again->displayID(), id);
    EXPECT_EQ(system.display(again->displayID())->uuid, SimDisplaySystem::uuidFor(0x514E, 0x4453, 7));
}

TEST_F(SimDisplaySystemTest, VirtualDisplayFaults) {
    system.plugIn(SimDisplaySystem::monitor("A", 1));
    system.scriptNextVirtualDisplay(script(0, 0, true));
    EXPECT_FALSE(system.createVirtualDisplay(descriptor(1)));

    system.scriptNextVirtualDisplay(script(0, 0, false, true));
    auto refused = system.createVirtualDisplay(descriptor(2));
    EXPECT_FALSE(refused->applySettings({false, {{1920, 1080, 60}}}));
    queue.runUntilIdle();
    EXPECT_FALSE(system.display(refused->displayID())->active);  // online, but without a mode

    system.scriptNextVirtualDisplay(script(std::nullopt));
    // Held until the end of the test, so its absence comes from the script and not from a release.
    auto never = system.createVirtualDisplay(descriptor(3));
    never->applySettings({false, {{1920, 1080, 60}}});
    queue.advance(3600);
    EXPECT_FALSE(system.display(never->displayID()));

    system.scriptNextVirtualDisplay(script(5));
    auto late = system.createVirtualDisplay(descriptor(4));
    DisplayID lateID = late->displayID();
    late.reset();  // released before it appeared: it never does
    queue.advance(10);
    EXPECT_FALSE(system.display(lateID));
}

TEST_F(SimDisplaySystemTest, UnreadableListsAndBlockingReads) {
    DisplayID a = system.plugIn(SimDisplaySystem::monitor("A", 1));
    // The two failures are shared between the calls: onlineDisplays uses one, displays the other,
    // and the third read works. A failed read gives an empty optional, which is different from an
    // empty list.
    system.failOnlineListReads(2);
    EXPECT_FALSE(system.onlineDisplays());
    EXPECT_FALSE(system.displays());
    EXPECT_EQ(system.onlineDisplays(), (std::vector<DisplayID>{a}));

    int reads = 0;
    system.setReadHook([&] { ++reads; });
    auto all = system.displays();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->front().name, "A");
    EXPECT_EQ(reads, 1);
}

TEST_F(SimDisplaySystemTest, StagedTransactionsLandInTwoVisibleSteps) {
    DisplayID a = system.plugIn(SimDisplaySystem::monitor("A", 1));
    DisplayID b = system.plugIn(SimDisplaySystem::monitor("B", 2, {SimDisplaySystem::mode(1920, 1080),
                                                                   SimDisplaySystem::mode(2560, 1440)}));
    drainChanges();
    std::int32_t large = system.modes(b)[1].id;
    // With origins first, B is at (0, −1080) after 0.5 but still in its old mode; in the second
    // pass it has the large mode but its old origin. The other half follows 0.25 later, so
    // observers get to see a half-applied layout.
    for (bool originsFirst : {true, false}) {
        SCOPED_TRACE(originsFirst);
        system.setStaging(SimDisplaySystem::Staging{originsFirst, 0.5, 0.25});
        auto configuration = system.beginConfiguration();
        ASSERT_TRUE(configuration->setOrigin(b, 0, -1080));
        ASSERT_TRUE(configuration->setMode(b, large));
        ASSERT_TRUE(configuration->complete());
        queue.advance(0.5);
        // Read without draining, so the total of 2 below includes this first half.
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(bounds(b).origin == (Point{0, -1080}), originsFirst);
        EXPECT_EQ(system.display(b)->currentMode->id == large, !originsFirst);
        queue.advance(0.25);
        EXPECT_EQ(drainChanges(), 2);
        EXPECT_EQ(bounds(b).origin, (Point{0, -1080}));
        EXPECT_EQ(system.display(b)->currentMode->id, large);
        // Returns B to its starting place and mode with staging off, and drops the notifications,
        // so the second pass begins like the first.
        system.setStaging(std::nullopt);
        system.move(b, {1920, 0});
        system.switchMode(b, system.modes(b)[0].id);
        drainChanges();
    }
    EXPECT_EQ(system.mainDisplay(), a);
}

TEST_F(SimDisplaySystemTest, StepsRefusedPerCall) {
    DisplayID a = system.plugIn(SimDisplaySystem::monitor("A", 1));
    DisplayID b = system.plugIn(SimDisplaySystem::monitor("B", 2));
    std::vector<std::pair<Step, DisplayID>> asked;
    // Unlike refuse, which is used up after one refusal, the predicate stays in force until it is
    // replaced. begin and complete concern no single display, so they pass nullDisplay.
    system.refuseWhen([&](Step step, DisplayID display) {
        asked.emplace_back(step, display);
        return step == Step::origin && display == b;
    });
    auto configuration = system.beginConfiguration();
    ASSERT_TRUE(configuration);
    EXPECT_TRUE(configuration->setOrigin(a, 0, 0));
    // A refused step leaves the transaction open: the mirror step and complete still succeed.
    // Callers have to check each result, since complete doesn't report an earlier refusal.
    EXPECT_FALSE(configuration->setOrigin(b, 0, 1080));
    EXPECT_TRUE(configuration->setMirror(b, a));
    EXPECT_TRUE(configuration->complete());
    EXPECT_EQ(asked, (std::vector<std::pair<Step, DisplayID>>{
                         {Step::begin, nullDisplay}, {Step::origin, a}, {Step::origin, b}, {Step::mirror, b},
                         {Step::complete, nullDisplay}}));
    system.refuseWhen([](Step step, DisplayID) { return step == Step::begin; });
    EXPECT_FALSE(system.beginConfiguration());
}

TEST_F(SimDisplaySystemTest, VirtualDisplaysFollowTheirScript) {
    DisplayID a = system.plugIn(SimDisplaySystem::monitor("A", 1));
    DisplayID b = system.plugIn(SimDisplaySystem::monitor("B", 2));
    // Filled by hand because the helper doesn't cover these fields. The id arrives at 0.2 and the
    // display at 0.3, so in between the id is known but not listed.
    SimDisplaySystem::VirtualDisplayScript script;
    script.appearAfter = 0.3;
    script.idAfter = 0.2;
    script.appearAt = Point{1920, 0};
    script.pushNeighbours = true;
    // Shown first, although the settings ask for 3440 × 1440. Neighbours are pushed by the shown
    // width: B goes from 1920 to 1920 + 1920 = 3840, not to 5360.
    script.firstShownMode = SimDisplaySystem::mode(1920, 1080);
    script.vanishAfter = std::nullopt;
    system.scriptNextVirtualDisplay(script);
    platform::DisplaySystem::VirtualDisplayDescriptor descriptor{"Pelmora V1", 0x514E, 0x4453, 0x20166F01, 5120, 2160,
                                                                 {509, 143.156}};
    auto created = system.createVirtualDisplay(descriptor);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->displayID(), nullDisplay);
    platform::DisplaySystem::VirtualDisplaySettings settings{false, {{3440, 1440, 60}}};
    ASSERT_TRUE(created->applySettings(settings));
    queue.advance(0.2);
    DisplayID v = created->displayID();
    EXPECT_NE(v, nullDisplay);
    EXPECT_FALSE(system.display(v));
    queue.advance(0.1);
    auto shown = system.display(v);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->bounds, (Rect{{1920, 0}, {1920, 1080}}));  // listed first in the other mode
    EXPECT_EQ(bounds(b).origin, (Point{3840, 0}));               // pushed aside by its width
    EXPECT_EQ(bounds(a).origin, (Point{0, 0}));
    // The scripted mode joins the requested one, which stays first in the list although it isn't
    // the one on screen.
    ASSERT_EQ(system.modes(v).size(), 2u);
    EXPECT_EQ(system.modes(v)[0].width, 3440);
    EXPECT_EQ(system.createdDescriptors().size(), 1u);
    EXPECT_EQ(system.createdDescriptors()[0].maxPixelsWide, 5120u);
    EXPECT_EQ(system.appliedSettings().size(), 1u);
    EXPECT_EQ(system.connectedMonitors().size(), 2u);  // virtual displays are not in the registry

    created.reset();  // scripted never to leave the list
    queue.advance(10);
    EXPECT_TRUE(system.display(v));
    EXPECT_EQ(system.liveVirtualDisplays(), 0u);

    SimDisplaySystem::VirtualDisplayScript hidden;
    // Public lookups then give no modes and no current mode, while the private list still reports
    // one mode and a current number. The expected description is built from that number, 1920 ×
    // 1080 at 60, and a density of 2 that follows from true in the settings.
    hidden.hidePublicModes = true;
    hidden.appearsAsleep = true;
    system.scriptNextVirtualDisplay(hidden);
    auto second = system.createVirtualDisplay(descriptor);
    ASSERT_TRUE(second->applySettings({true, {{1920, 1080, 60}}}));
    queue.runUntilIdle();
    auto asleep = system.display(second->displayID());
    ASSERT_TRUE(asleep);
    EXPECT_FALSE(asleep->active);
    EXPECT_FALSE(asleep->currentMode);
    EXPECT_TRUE(system.modes(second->displayID()).empty());
    ASSERT_NE(system.privateModes(), nullptr);
    EXPECT_EQ(system.privateModes()->modeCount(second->displayID()), 1);
    auto description = system.privateModes()->modeDescription(second->displayID(), 0, 212);
    ASSERT_TRUE(description);
    EXPECT_EQ(*description, SimDisplaySystem::privateDescription(*system.privateModes()->currentModeNumber(second->displayID()),
                                                                  1920, 1080, 60, 2.0f));
}

TEST_F(SimDisplaySystemTest, EnumerationFaults) {
    DisplayID a = system.plugIn(SimDisplaySystem::monitor("A", 1));
    DisplayID b = system.plugIn(SimDisplaySystem::monitor("B", 2));
    drainChanges();

    // The unplug happens after the list is taken, so the returned list still names B. Callers must
    // expect an id from a list to have no display behind it.
    system.unplugAfterNextListRead(b);
    EXPECT_EQ(system.onlineDisplays(), (std::vector<DisplayID>{a, b}));
    EXPECT_FALSE(system.display(b));  // gone right after the list was read
    EXPECT_EQ(system.onlineDisplays(), (std::vector<DisplayID>{a}));

    // The reverse race: C is missing from the first read and there on the second. The two
    // notifications are B's removal and C's arrival.
    system.plugInAfterNextListRead(SimDisplaySystem::monitor("C", 3));
    EXPECT_EQ(system.onlineDisplays()->size(), 1u);
    EXPECT_EQ(system.onlineDisplays()->size(), 2u);
    EXPECT_EQ(drainChanges(), 2);

    system.setMainless(true);
    EXPECT_EQ(system.mainDisplay(), nullDisplay);
    EXPECT_FALSE(system.display(a)->main);
    system.setMainless(false);
    EXPECT_EQ(system.mainDisplay(), a);

    // A and C are listed at this point, so one displays call runs the hook twice.
    std::vector<DisplayID> reads;
    system.setDisplayReadHook([&](DisplayID id) { reads.push_back(id); });
    system.displays();
    EXPECT_EQ(reads.size(), 2u);
}

}  // namespace
}  // namespace quendrift
