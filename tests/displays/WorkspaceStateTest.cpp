/*
 * Runs a virtual display workspace on a simulated display system and checks how its rows move
 * between pending, available and failed. Tests create entries through Access, script or change the
 * simulated system, advance a manual queue, then read the rows and the drained events. A change to
 * the system shows in the rows after a queue run or a direct refresh, so the order of those steps
 * matters. Further tests cover saved profiles, the descriptor and settings for a mode, slot choice
 * and the errors thrown while an entry is made.
 */
#include "WorkspaceRig.hpp"

#include "displays/VirtualDisplayRuntime.hpp"

#include <cmath>
#include <future>

namespace quendrift {
namespace {

using Kind = VirtualDisplayWorkspace::Failure::Kind;

class WorkspaceStateTest : public WorkspaceRig {
protected:
    // Makes and publishes one display the way an addition does before it has proof.
    Display add(Mode mode = Mode::standard) {
        auto entry = Access::makeNext(*workspace, mode);
        return Access::publish(*workspace, std::move(entry));
    }
    // The reference points into the workspace's current list, so call this again after a queue
    // step instead of keeping the result. An index past the end throws from at() and fails the
    // test.
    const Display& row(std::size_t i) { return workspace->displays().at(i); }
};

TEST_F(WorkspaceStateTest, APendingDisplayIsConfirmedWhenItAppearsInTime) {
    sim::SimDisplaySystem::VirtualDisplayScript late;
    // 4.5 lies inside the five-second confirmation window, so this display is late but still
    // counts.
    late.appearAfter = 4.5;
    system->scriptNextVirtualDisplay(late);
    Display published = add();
    EXPECT_FALSE(published.available);
    EXPECT_TRUE(workspace->isPolling());
    EXPECT_EQ(workspace->displays().size(), 1u);
    // Stops just short of the appearance at 4.5; the next step reaches 4.6, past the appearance
    // and still before the limit of 5.
    queue.advance(4.4);
    EXPECT_FALSE(row(0).available);
    EXPECT_FALSE(row(0).confirmationFailed);
    EXPECT_TRUE(takeEvents().empty());
    queue.advance(0.2);
    EXPECT_TRUE(row(0).available);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"available:Pelmora V1 1920x1080"}));
    EXPECT_FALSE(workspace->isPolling());  // nothing pending: the poll stopped itself
    EXPECT_EQ(defaults->string("virtualDisplaySlot1Identifier"), row(0).id.uuidString());
    // Lookup by display id finds a confirmed row; the next test shows that a failed row is not
    // found this way.
    EXPECT_EQ(workspace->display(row(0).displayID)->id, row(0).id);
}

TEST_F(WorkspaceStateTest, APendingDisplayThatNeverAppearsFailsAtFiveSeconds) {
    sim::SimDisplaySystem::VirtualDisplayScript never;
    never.appearAfter = std::nullopt;
    system->scriptNextVirtualDisplay(never);
    add();
    // 4.9 is inside the window and 4.9 + 0.2 = 5.1 is past it, so the two checks bracket the
    // five-second limit.
    queue.advance(4.9);
    EXPECT_FALSE(row(0).confirmationFailed);
    queue.advance(0.2);
    EXPECT_TRUE(row(0).confirmationFailed);
    EXPECT_FALSE(row(0).available);
    EXPECT_FALSE(workspace->isPolling());
    EXPECT_FALSE(workspace->display(row(0).displayID));
    // It stays failed even if it shows up later: only an explicit retry starts a new window.
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(WorkspaceStateTest, PublicationOrderAndSuppression) {
    add();
    // Lets the new display be confirmed first; the events of that are then drained so that the
    // later lists hold only what each step raises.
    queue.runUntilIdle();
    queue.advance(0.2);
    ASSERT_TRUE(row(0).available);
    takeEvents();
    platform::DisplayID id = row(0).displayID;

    // A size change while available: the old row goes, then the new one arrives.
    system->setModes(id, {sim::SimDisplaySystem::mode(1920, 1080), sim::SimDisplaySystem::mode(2560, 1440)});
    // The standard row expects 1920x1080, so 2560x1440 no longer matches it. The event carries the
    // row's own size, not the new one.
    system->switchMode(id, system->modes(id)[1].id);
    queue.runUntilIdle();
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"invalidated:Pelmora V1 1920x1080"}));
    // Losing the match opens a new confirmation window; the row does not count as failed until
    // that runs out.
    EXPECT_TRUE(row(0).confirmationFailed == false);
    system->switchMode(id, system->modes(id)[0].id);
    queue.runUntilIdle();
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"available:Pelmora V1 1920x1080"}));

    // Held as the owned wide display: its loss is not reported, its return is.
    workspace->heldOwnedWide = id;
    system->setAwake(id, false);
    queue.runUntilIdle();
    EXPECT_TRUE(takeEvents().empty());
    system->setAwake(id, true);
    queue.runUntilIdle();
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"available:Pelmora V1 1920x1080"}));
    // The hold must end here: left in place it would hide an invalidation, and the check after the
    // drop below could pass for the wrong reason.
    workspace->heldOwnedWide.reset();

    // An unchanged list raises nothing.
    int changes = 0;
    workspace->onChange = [&] { ++changes; };
    // refresh() does its work before it returns, so the count can be read without running the
    // queue.
    workspace->refresh();
    EXPECT_EQ(changes, 0);

    // A display dropped from the workspace leaves the rows without an invalidation.
    Access::drop(*workspace, row(0).id);
    EXPECT_TRUE(workspace->displays().empty());
    // The drop still raises onChange once, although it adds no event.
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(WorkspaceStateTest, AConfirmedDisplayThatStopsMatchingRecoversOrFails) {
    add();
    queue.advance(0.2);
    ASSERT_TRUE(row(0).available);
    platform::DisplayID id = row(0).displayID;
    system->setModes(id, {sim::SimDisplaySystem::mode(1920, 1080, 50)});  // 10 Hz off
    queue.runUntilIdle();
    EXPECT_FALSE(row(0).available);
    // Polling had stopped after the confirmation and starts again because a row is once more
    // waiting for its display.
    EXPECT_TRUE(workspace->isPolling());
    // The window is counted from the loss of the match, not from the first confirmation: 4.9 is
    // inside it, 5.1 is past it.
    queue.advance(4.9);
    EXPECT_FALSE(row(0).confirmationFailed);
    queue.advance(0.2);
    EXPECT_TRUE(row(0).confirmationFailed);
    system->setModes(id, {sim::SimDisplaySystem::mode(1920, 1080, 60)});
    queue.runUntilIdle();
    EXPECT_TRUE(row(0).available);  // a display that had been confirmed comes back by itself
}

TEST_F(WorkspaceStateTest, ARefreshSkippedDuringABoundedFlowRunsWhenItEnds) {
    add();
    queue.advance(0.2);
    ASSERT_TRUE(row(0).available);
    // A running poll could refresh the row by itself and hide a lost screen change, so it must be
    // off before the flow begins.
    ASSERT_FALSE(workspace->isPolling());
    takeEvents();
    Access::setBounded(*workspace, true);
    system->setAwake(row(0).displayID, false);  // the only screen change
    queue.advance(1);
    EXPECT_TRUE(row(0).available);  // stale while the flow runs
    EXPECT_TRUE(takeEvents().empty());
    // No further screen change follows, so the invalidation below can come only from the refresh
    // that was put off.
    Access::setBounded(*workspace, false);
    queue.runUntilIdle();
    EXPECT_FALSE(row(0).available);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"invalidated:Pelmora V1 1920x1080"}));
}

// A topology read that overruns its deadline releases its caller but keeps the reader busy; a screen
// change meanwhile is put off, and refreshed once the read has really returned.
TEST_F(WorkspaceStateTest, ARefreshSkippedDuringAnOverrunningTopologyReadRunsWhenItReturns) {
    VirtualDisplayWorkspace::Options options;
    // The read needs a real thread here: it blocks on the gate while the test thread goes on
    // driving the manual queue.
    options.topologyWorker = std::make_shared<ThreadSerialQueue>(displays::topologyReaderLabel);
    makeWorkspace(std::move(options));
    add();
    queue.advance(0.2);
    ASSERT_TRUE(row(0).available);
    takeEvents();

    // The gate holds the read open until the test releases it. If an assertion returns early,
    // destroying the promise makes the shared future ready, so the waiting worker still wakes.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    // A std::promise cannot be copied; holding it through a shared pointer keeps the closure below
    // copyable.
    auto began = std::make_shared<std::promise<void>>();
    std::future<void> started = began->get_future();
    auto read = spawn(queue, workspace->additionPreflight().read(workspace->screenRevision(), 1, 1e9, nullptr,
                                                                 [opened, began] {
                                                                     began->set_value();
                                                                     opened.wait();
                                                                     return VirtualDisplayWorkspace::AdditionSnapshot{};
                                                                 }));
    // Runs the spawned task far enough to hand the read to the worker; without this the wait below
    // would never end.
    queue.runUntilIdle();
    // The worker thread must be inside the read before the virtual clock passes its deadline; a worker
    // that starts after the deadline gives up without reading.
    started.wait();
    queue.advance(1);
    ASSERT_TRUE(read.isFinished());  // released at its deadline
    // The caller has finished but the worker is still blocked on the gate, which is the state in
    // which a refresh has to be put off.
    ASSERT_TRUE(workspace->isReadingTopology());
    system->setAwake(row(0).displayID, false);
    queue.advance(1);
    EXPECT_TRUE(row(0).available);  // put off while the read runs
    EXPECT_TRUE(takeEvents().empty());

    gate.set_value();
    // The worker returns in real time, so the test waits for the reader to become free and does
    // not count on a fixed advance of the queue.
    ASSERT_TRUE(queue.runUntil([&] { return !workspace->isReadingTopology(); }));
    queue.runUntilIdle();
    EXPECT_FALSE(row(0).available);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"invalidated:Pelmora V1 1920x1080"}));
}

TEST_F(WorkspaceStateTest, TheOwnedMirrorSourceDoesNotCountAsMirrored) {
    add(Mode::wide2560x1080);
    queue.advance(0.2);
    platform::DisplayID wide = row(0).displayID;
    ASSERT_TRUE(row(0).available);
    // Mirroring alone takes the row out of use, even though the display is still online.
    system->mirror(panel, wide);
    queue.runUntilIdle();
    EXPECT_FALSE(row(0).available);
    EXPECT_TRUE(row(0).isMirrored);
    // The mirroring on the system stays as it was. Once the workspace records the pair as its own,
    // the refresh judges the same arrangement differently.
    Access::setMirror(*workspace, VirtualDisplayWorkspace::OwnedMirror{wide, panel});
    workspace->refresh();
    EXPECT_TRUE(row(0).available);
    EXPECT_FALSE(row(0).isMirrored);
}

TEST_F(WorkspaceStateTest, ScreenChangesRenewTheRevision) {
    Uuid first = workspace->screenRevision();
    system->plugIn(sim::SimDisplaySystem::monitor("B", 2));
    queue.runUntilIdle();
    Uuid second = workspace->screenRevision();
    // The revision is read once, after both changes, so this shows that it differs from the second
    // one but not how often it was renewed.
    system->move(panel, {0, 0});
    system->setAwake(panel, false);
    queue.runUntilIdle();
    EXPECT_NE(first, second);
    EXPECT_NE(second, workspace->screenRevision());
}

TEST_F(WorkspaceStateTest, SavedProfileLoadsOnlyWhenValidAndSupported) {
    VirtualDisplayWorkspace::Profile profile{1, {{2, Uuid::random(), Mode::portrait}}, std::nullopt};
    profile.store(*defaults);
    // A new workspace is made after the profile is stored, and again after support is switched
    // off, so that each one starts from the state under test.
    makeWorkspace();
    EXPECT_EQ(workspace->savedProfile(), profile);
    system->setVirtualDisplaysSupported(false);
    makeWorkspace();
    EXPECT_FALSE(workspace->isSupported());
    // The stored profile was valid a moment ago; lack of support alone is enough to hide it.
    EXPECT_FALSE(workspace->savedProfile());
    try {
        Access::makeNext(*workspace, Mode::standard);
        // Reached only if makeNext returns normally. An exception of another type passes the
        // handler and fails the test too.
        FAIL();
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind(), Kind::unsupported);
    }
}

TEST_F(WorkspaceStateTest, RuntimeDescriptorsPerModeAndSlot) {
    using Runtime = displays::VirtualDisplayRuntime;
    struct Case {
        std::int64_t slot;
        Mode mode;
        std::uint32_t product, maxWide;
        double millimetresHigh;
    };
    // The width stays at 509 mm and the height follows the mode's shape: for 3440x1440, 509 / 3440
    // * 1440 is about 213.070. In these rows slots 1 to 3 give product 0x4453 and slots 4 and 9
    // give 0x4454, while the 5120 and 3440 wide modes raise the maximum width from 3840 to 5120.
    const Case cases[] = {
        {3, Mode::standard, 0x4453, 3840, 286.3125},      {4, Mode::hiDPI, 0x4454, 3840, 286.3125},
        {1, Mode::widescreen, 0x4453, 3840, 318.125},     {1, Mode::portrait, 0x4453, 3840, 904.889},
        {2, Mode::wide5120x1440, 0x4453, 5120, 143.156},  {9, Mode::wide3440x1440, 0x4454, 5120, 213.070},
    };
    for (const auto& c : cases) {
        auto descriptor = Runtime::descriptor(c.slot, c.mode, 77);
        EXPECT_EQ(descriptor.name, "Pelmora V" + std::to_string(c.slot));
        EXPECT_EQ(descriptor.vendor, 0x514Eu);
        EXPECT_EQ(descriptor.product, c.product);
        EXPECT_EQ(descriptor.serial, 77u);
        EXPECT_EQ(descriptor.maxPixelsWide, c.maxWide);
        EXPECT_EQ(descriptor.maxPixelsHigh, 2160u);
        EXPECT_EQ(descriptor.sizeInMillimeters.width, 509.0);
        // The table's heights are rounded to at most four decimals, hence the tolerance.
        EXPECT_NEAR(descriptor.sizeInMillimeters.height, c.millimetresHigh, 0.001);
    }
    // Compared exactly, so the order of the operations matters: dividing first and multiplying
    // after can round differently from the reverse.
    EXPECT_EQ(Runtime::descriptor(1, Mode::standard, 1).sizeInMillimeters.height, 509.0 / 1920.0 * 1080.0);
    auto hiDPI = Runtime::settings(Mode::hiDPI);
    EXPECT_TRUE(hiDPI.hiDPI);
    ASSERT_EQ(hiDPI.modes.size(), 1u);
    // HiDPI is carried by the flag; the listed mode keeps its width of 1920 and is not doubled.
    EXPECT_EQ(hiDPI.modes[0].width, 1920u);
    EXPECT_EQ(Runtime::settings(Mode::standard30).modes[0].refreshRate, 30.0);
    EXPECT_FALSE(Runtime::settings(Mode::portrait).hiDPI);
}

TEST_F(WorkspaceStateTest, EntriesTakeTheLowestFreeSlotAndTheirStoredIdentity) {
    Uuid stored3 = Uuid::random();
    // Stored before any display is added, so slot 3 uses this identity both the first time and
    // when it is filled again.
    displays::WorkspaceSerials::storeIdentifier(*defaults, 3, stored3);
    for (int i = 0; i < 4; ++i) add();
    Access::drop(*workspace, row(2).id);  // slots 1, 2, 4 remain
    // The gap at 3 is taken before the next new number, 5, and dropping the display did not clear
    // the slot's stored identity.
    auto entry = Access::makeNext(*workspace, Mode::standard);
    auto published = Access::publish(*workspace, std::move(entry));
    EXPECT_EQ(published.slot, 3);
    EXPECT_EQ(published.id, stored3);
    EXPECT_EQ(system->createdDescriptors().back().product, 0x4453u);
    // With 1 to 4 all taken again the next slot is 5, which is also on the other side of the
    // product change.
    EXPECT_EQ(Access::publish(*workspace, Access::makeNext(*workspace, Mode::standard)).slot, 5);
    EXPECT_EQ(system->createdDescriptors().back().product, 0x4454u);
}

TEST_F(WorkspaceStateTest, EntryFailures) {
    add(Mode::wide3440x1440);
    // One wide display blocks another even when their sizes differ.
    EXPECT_EQ(kindOf([&] { Access::makeNext(*workspace, Mode::wide2560x1080); }), Kind::wideSourceAlreadyExists);

    Uuid shared = Uuid::random();
    // Slot 1 is taken, so the next entry would use slot 2, whose identity slot 6 also claims.
    displays::WorkspaceSerials::storeIdentifier(*defaults, 2, shared);
    displays::WorkspaceSerials::storeIdentifier(*defaults, 6, shared);
    EXPECT_EQ(kindOf([&] { Access::makeNext(*workspace, Mode::standard); }), Kind::identityInUse);
    // Removes the shared identity, so the next refusal can come only from the display shown for
    // slot 2.
    displays::WorkspaceSerials::storeIdentifier(*defaults, 6, Uuid::random());

    plugForeign(2);  // another agent process shows slot 2
    EXPECT_EQ(kindOf([&] { Access::makeNext(*workspace, Mode::standard); }), Kind::slotStillOnline);

    system->refuseWhen(nullptr);
    sim::SimDisplaySystem::VirtualDisplayScript refused;
    refused.refuseCreation = true;
    system->scriptNextVirtualDisplay(refused);
    // The new workspace starts without the wide entry added above, and the script makes its first
    // creation fail.
    makeWorkspace({dir / "lock", [] { return std::set<std::int64_t>{}; }, nullptr});
    EXPECT_EQ(kindOf([&] { Access::makeNext(*workspace, Mode::standard); }), Kind::creationFailed);
    // A failed creation leaves no entry behind.
    EXPECT_EQ(Access::entries(*workspace), 0u);

    system->setMainless(true);
    EXPECT_EQ(kindOf([&] { Access::makeNext(*workspace, Mode::standard); }), Kind::noPrimaryDisplay);
}

TEST_F(WorkspaceStateTest, RefusedSettingsWithADisplayIdKeepTheEntryPending) {
    sim::SimDisplaySystem::VirtualDisplayScript refused;
    refused.refuseSettings = true;
    system->scriptNextVirtualDisplay(refused);
    std::vector<platform::DisplayID> allocations;
    std::vector<std::string> lines;
    std::exception_ptr captured;
    WorkspaceTestAccess::EntryRequest request;
    // The callbacks capture locals by reference and the request is used twice, so those locals
    // must outlive both calls.
    request.observeAllocation = [&](platform::DisplayID id) { allocations.push_back(id); };
    request.captureConfigurationFailure = [&](const std::exception_ptr& e) { captured = e; };
    request.diagnose = [&](const std::string& line) { lines.push_back(line); };
    // The display already has an id when its settings are refused, so makeNext does not throw: it
    // hands the error to the capture callback and returns a pending entry.
    auto entry = Access::makeNext(*workspace, Mode::standard, request);
    EXPECT_TRUE(entry.confirmation.isPending());
    EXPECT_TRUE(captured);
    // One creation reports its allocation twice, with the same id both times.
    ASSERT_EQ(allocations.size(), 2u);
    EXPECT_EQ(allocations[0], allocations[1]);
    // The four uptimes are equal because no simulated time passes while the entry is made.
    EXPECT_EQ(lines, (std::vector<std::string>{"workspace-native-mutation stage=allocate-begin uptime=1000.0",
                                               "workspace-native-mutation stage=allocate-end uptime=1000.0",
                                               "workspace-native-mutation stage=configure-begin uptime=1000.0",
                                               "workspace-native-mutation stage=configure-end uptime=1000.0"}));

    // Without a display id of its own the refusal ends the creation, and the display goes.
    sim::SimDisplaySystem::VirtualDisplayScript noID = refused;
    // The id comes too late to be there when the settings are refused, so this time the error is
    // thrown and no allocation is reported.
    noID.idAfter = 1;
    system->scriptNextVirtualDisplay(noID);
    allocations.clear();
    EXPECT_EQ(kindOf([&] { Access::makeNext(*workspace, Mode::standard, request); }), Kind::settingsRejected);
    EXPECT_TRUE(allocations.empty());
    EXPECT_EQ(system->liveVirtualDisplays(), 1u);  // only the first entry's display lives
}

}  // namespace
}  // namespace quendrift
