/*
 * Runs whole display additions through the workspace on a simulated system and clock: preflight
 * read, allocation, repeated confirmation passes, and rollback or layout recovery when something
 * goes wrong. Tests script how the next virtual display appears or which configuration steps are
 * refused, spawn the addition, then advance the queue until it ends. They then look at the result
 * or error, the arrangement, the creation lock and the serial generation, which goes up after a
 * failed proof but not after a cancellation. Scripts must be in place before the addition
 * allocates its display. Batches, the owned mirror, the diagnostic text and the origin calculation
 * are covered as well.
 */
#include "WorkspaceRig.hpp"

#include "platform/FileDescriptor.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quendrift {
namespace {

using Kind = VirtualDisplayWorkspace::Failure::Kind;
using Status = VirtualDisplayWorkspace::AdditionBatchStatus;

// Gives nullopt for an exception that is not a workspace failure. The pointer must not be null, as
// std::rethrow_exception requires, so ask only after the task has ended with an error.
std::optional<Kind> kindOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const VirtualDisplayWorkspace::Failure& failure) {
        return failure.kind();
    } catch (...) {
        return std::nullopt;
    }
}

class AdditionTest : public WorkspaceRig {
protected:
    // Ids reported through the allocation callback. An empty list shows that the addition ended
    // before it created a display.
    std::vector<platform::DisplayID> allocated;
    std::vector<std::string> lines;

    // Only spawns the task: nothing is certain to have happened until the queue runs. The
    // callbacks hold this, so trace lines and ids of successive additions in a test pile up unless
    // they are cleared.
    TaskHandle<Display> start(Mode mode = Mode::standard, std::function<void()> authorize = nullptr) {
        return spawn(queue, workspace->addConfirmed(
                                mode, false, [this](const std::string& line) { lines.push_back(line); }, authorize,
                                [this](platform::DisplayID id) { allocated.push_back(id); }));
    }
    // Runs until the addition ends (the proof never takes more than 15 s plus the rollback).
    template <class T>
    void finish(const TaskHandle<T>& handle) {
        // 400 steps of 0.125 s allow 50 simulated seconds, so a stuck addition fails the test
        // instead of looping for ever.
        for (int i = 0; i < 400 && !handle.isFinished(); ++i) queue.advance(0.125);
        ASSERT_TRUE(handle.isFinished());
    }
    // A plain substring search, so a stage whose name merely begins with the given text matches
    // too.
    bool saw(const std::string& stage) {
        for (const auto& line : lines)
            if (line.find("stage=" + stage) != std::string::npos) return true;
        return false;
    }
};

TEST_F(AdditionTest, APlainAdditionIsProvenAndPublished) {
    auto handle = start();
    finish(handle);
    Display row = handle.result();
    EXPECT_TRUE(row.available);
    EXPECT_EQ(row.slot, 1);
    // The panel covers x from 0 to 1920, so the free place directly right of it starts at 1920.
    EXPECT_EQ(row.bounds, (Rect{{1920, 0}, {1920, 1080}}));
    EXPECT_EQ(allocated, std::vector<platform::DisplayID>{row.displayID});
    EXPECT_EQ(workspace->displays().size(), 1u);
    EXPECT_EQ(takeEvents(), std::vector<std::string>{"available:Pelmora V1 1920x1080"});
    EXPECT_TRUE(saw("preflight"));
    EXPECT_TRUE(saw("confirmation"));
    // The lock stays until the system has been seen listing the display: then another process may create.
    queue.runUntilIdle();
    workspace->refresh();
    EXPECT_FALSE(workspace->holdsCreationLock());
}

TEST_F(AdditionTest, PushedDisplaysArePutBackInOneTransactionThenProven) {
    auto first = start();
    finish(first);
    platform::DisplayID own = first.result().displayID;
    ASSERT_EQ(first.result().bounds.origin, (Point{1920, 0}));
    // The system inserts the next display right of the panel and pushes ours aside.
    sim::SimDisplaySystem::VirtualDisplayScript pushing;
    pushing.appearAt = Point{1920, 0};
    // Ours is pushed from 1920 to 3840 by the 1920 wide newcomer, so the addition has two displays
    // to place, not one.
    pushing.pushNeighbours = true;
    system->scriptNextVirtualDisplay(pushing);
    std::size_t before = system->completedConfigurations();
    auto second = start();
    finish(second);
    Display row = second.result();
    EXPECT_EQ(row.slot, 2);
    // Exactly one more completed configuration: moving ours back and placing the new display share
    // a transaction, so no half-arranged state is ever committed.
    EXPECT_EQ(system->completedConfigurations(), before + 1);
    // Once ours has its place at 1920 again the right side is taken, so the new display ends at
    // the panel's left edge: 0 - 1920 = -1920.
    EXPECT_EQ(row.bounds.origin, (Point{-1920, 0}));  // the new display goes to the left end
    EXPECT_EQ(system->display(own)->bounds.origin, (Point{1920, 0}));  // ours is back
    EXPECT_TRUE(workspace->displays().at(0).available);
}

TEST_F(AdditionTest, AWidePresetListedInAnotherModeIsSwitchedToItsExactMode) {
    sim::SimDisplaySystem::VirtualDisplayScript other;
    // The display first shows 1920x1080 although 3440x1440 was requested. Being listed is
    // therefore not enough for the proof; the addition has to switch the mode itself and confirm
    // the result.
    other.firstShownMode = sim::SimDisplaySystem::mode(1920, 1080);
    system->scriptNextVirtualDisplay(other);
    auto handle = start(Mode::wide3440x1440);
    finish(handle);
    Display row = handle.result();
    EXPECT_TRUE(row.available);
    EXPECT_EQ(row.bounds.size, (Size{3440, 1440}));
    EXPECT_TRUE(saw("requested-wide-mode"));
}

TEST_F(AdditionTest, AScreenChangeDuringThePreflightCreatesNothing) {
    int reads = 0;
    system->setReadHook([&] {
        // Plugs in the monitor on the first read only. The screen then differs from what the
        // preflight started from, and the addition must stop before a descriptor is made.
        if (++reads == 1) system->plugIn(sim::SimDisplaySystem::monitor("B", 2));
    });
    auto changed = start();
    finish(changed);
    EXPECT_EQ(kindOf(changed.error()), Kind::changedExistingDisplay);
    EXPECT_EQ(system->createdDescriptors().size(), 0u);
    EXPECT_FALSE(workspace->holdsCreationLock());
}

// What happens on the main thread after the preflight read and right before the allocation decides
// whether the preflight still stands: a stall as long as the read's own bound, or a change of the
// screen (here our other display going away, which renews the screen revision at once).
TEST_F(AdditionTest, ThePreflightMustStillStandWhenTheDisplayIsAllocated) {
    struct Case {
        const char* name;
        double stall;
        bool removeOther;
        std::optional<Kind> expected;  // nullopt: the addition goes through
    };
    // The bound is exclusive: a 4.9 s gap goes through, while exactly 5.0 s already times out. The
    // last case has no stall at all, so only the changed screen can refuse it.
    const Case cases[] = {
        {"a gap just inside the bound", 4.9, false, std::nullopt},
        {"a gap as long as the bound", 5.0, false, Kind::additionPreflightTimedOut},
        {"a longer gap", 30.0, false, Kind::additionPreflightTimedOut},
        {"our other display removed", 0.0, true, Kind::changedExistingDisplay},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        system = std::make_shared<sim::SimDisplaySystem>(queue);
        system->plugIn(sim::SimDisplaySystem::monitor("Panel", 1));
        std::function<void()> beforeAllocation;
        VirtualDisplayWorkspace::Options options;
        options.readOnlineSlots = [&] {
            // The workspace asks for the online slots between the preflight read and the
            // allocation, which makes this the place to interfere. The exchange empties the step
            // before it runs, so it happens once even if the slots are asked for again.
            if (auto step = std::exchange(beforeAllocation, nullptr)) step();
            return std::set<std::int64_t>{};
        };
        workspace.reset();
        makeWorkspace(options);
        allocated.clear();
        std::optional<Display> other;
        if (c.removeOther) {
            // The step is still empty here, so this first addition runs undisturbed; the step is
            // armed only for the second one.
            auto first = start();
            finish(first);
            other = first.result();
            queue.advance(1);
            allocated.clear();
        }
        // Counted after the other display was created, because its descriptor is in the total too.
        // Comparing with zero would fail in the removal case.
        std::size_t descriptors = system->createdDescriptors().size();
        beforeAllocation = [&] {
            queue.stall(c.stall);
            if (other) workspace->remove(other->id);
        };
        auto handle = start();
        finish(handle);
        EXPECT_FALSE(beforeAllocation);  // the step really ran between the preflight and the allocation
        if (!c.expected) {
            EXPECT_TRUE(handle.result().available);
            EXPECT_EQ(allocated.size(), 1u);
            continue;
        }
        EXPECT_EQ(kindOf(handle.error()), c.expected);
        EXPECT_EQ(system->createdDescriptors().size(), descriptors);  // nothing was created
        EXPECT_TRUE(allocated.empty());
        EXPECT_FALSE(workspace->holdsCreationLock());
    }
}

TEST_F(AdditionTest, AnotherProcessHoldingTheLockRefusesAtOnce) {
    auto path = dir / ".Quendrift-workspace-creation.lock";
    platform::FileDescriptor held(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held.valid());
    // flock belongs to the open file description, so a second open of the same file conflicts even
    // within one process and stands in for another process holding the lock.
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    auto handle = start();
    // The clock is not advanced: the refusal has to come without waiting for the lock to become
    // free.
    queue.runUntilIdle();
    EXPECT_EQ(kindOf(handle.error()), Kind::creationInProgress);
}

TEST_F(AdditionTest, ASecondAdditionWhileOneRunsIsRefused) {
    auto first = start();
    // Spawned before the queue has run at all, so the two compete from the start. The refusal of
    // the second must not disturb the first, which still has to be proven.
    auto second = start();
    queue.runUntilIdle();
    EXPECT_EQ(kindOf(second.error()), Kind::creationInProgress);
    finish(first);
    EXPECT_TRUE(first.result().available);
}

TEST_F(AdditionTest, RefusedAuthorizationCreatesNothing) {
    auto handle = start(Mode::standard, [] { throw std::runtime_error("the request is no longer current"); });
    finish(handle);
    // No kind means that the callback's own exception arrives as it was thrown, not wrapped in a
    // workspace failure.
    EXPECT_FALSE(kindOf(handle.error()));
    EXPECT_EQ(system->createdDescriptors().size(), 0u);
    // The generation stays at 0 because the refusal came before any display had used the serial.
    EXPECT_EQ(workspace->serialGeneration(1, Mode::standard), 0);
}

TEST_F(AdditionTest, ADisplayNeverListedIsRejectedAndItsSerialRetired) {
    sim::SimDisplaySystem::VirtualDisplayScript never;
    // The display gets an id but never shows up in the online list, so the confirmation can only
    // run out of time.
    never.appearAfter = std::nullopt;
    system->scriptNextVirtualDisplay(never);
    auto handle = start();
    finish(handle);
    // Never seen with an id the baseline lacks? It had an id from the start, so the rollback ran and the
    // arrangement is the baseline: the plain rejection.
    EXPECT_EQ(kindOf(handle.error()), Kind::settingsRejected);
    // The failed proof moves slot 1 to its next generation, so a later addition there does not
    // reuse the serial of the rejected display.
    EXPECT_EQ(workspace->serialGeneration(1, Mode::standard), 1);
    EXPECT_TRUE(workspace->displays().empty());
    EXPECT_EQ(system->liveVirtualDisplays(), 0u);
}

TEST_F(AdditionTest, CancellingDuringAPauseSettlesWithoutRetiringTheSerial) {
    sim::SimDisplaySystem::VirtualDisplayScript late;
    // The cancellation at 0.2 s falls between the allocation and the moment the display would be
    // listed at 0.3 s.
    late.appearAfter = 0.3;
    system->scriptNextVirtualDisplay(late);
    auto handle = start();
    queue.advance(0.2);  // allocated, waiting between passes
    ASSERT_FALSE(handle.isFinished());
    ASSERT_EQ(allocated.size(), 1u);
    handle.cancel();
    finish(handle);
    try {
        handle.result();
        FAIL();
    } catch (const CancellationError&) {
    }
    EXPECT_EQ(workspace->serialGeneration(1, Mode::standard), 0);
    EXPECT_TRUE(workspace->displays().empty());
    // Goes well past the 0.3 s at which the display was due, to show that it does not turn up
    // after the cancelled addition has settled.
    queue.advance(1);
    EXPECT_EQ(system->liveVirtualDisplays(), 0u);
    EXPECT_EQ(system->onlineDisplays()->size(), 1u);
}

TEST_F(AdditionTest, RepeatedDecisionsAreWrittenOnce) {
    sim::SimDisplaySystem::VirtualDisplayScript late;
    late.appearAfter = 1.3;  // about ten passes see the same arrangement without it
    system->scriptNextVirtualDisplay(late);
    auto handle = start();
    finish(handle);
    ASSERT_TRUE(handle.result().available);
    std::vector<std::string> decisions;
    for (const auto& line : lines)
        if (line.starts_with("workspace-add-confirmation")) decisions.push_back(line);
    // Each pass reaches the same decision while the display is missing, and a line equal to the
    // one before is not written again. The read lines counted below still appear for every pass.
    ASSERT_EQ(decisions.size(), 1u);
    platform::DisplayID id = handle.result().displayID;
    // Stops just before the value of sameIdentity, the only part that differs between baseline and
    // observed: false for the baseline, true for the observed panel, whose identity matches the
    // baseline's.
    std::string panelText = std::to_string(panel) +
                            "{bounds=(0.0, 0.0, 1920.0, 1080.0),mode=" + std::to_string(system->modes(panel)[0].id) +
                            ",pixels=1920x1080,refresh=60.0,rotation=0.0,active=true,mirrorSet=false,mirror=0,hasIdentity=true,";
    EXPECT_EQ(decisions[0], "workspace-add-confirmation stage=awaiting-candidate-mode revisionChanged=false candidateIDs=[" +
                                std::to_string(id) + "] slot=1 candidate=" + std::to_string(id) +
                                " candidateIdentityMatches=false candidateModeMatches=false baseline{primary=" +
                                std::to_string(panel) + " displays=[" + panelText + "sameIdentity=false}]} observed{primary=" +
                                std::to_string(panel) + " displays=[" + panelText + "sameIdentity=true}]}");
    std::size_t reads = 0;
    for (const auto& line : lines)
        if (line.starts_with("workspace-native-read stage=confirmation uptime=")) ++reads;
    // A display due after 1.3 s with passes about 0.125 s apart gives a little over ten reads, so
    // ten is the lower limit.
    EXPECT_GE(reads, 10u);
}

TEST(DiagnoseTextTest, TopologyTextFormats) {
    VirtualDisplayWorkspace::AdditionTopology t{3, {}};
    EXPECT_EQ(WorkspaceTestAccess::describe(t, nullptr), "primary=3 displays=[]");
    displays::ExistingDisplay bare;
    bare.bounds = Rect{{-1920.5, 0}, {1920, 1080}};
    bare.rotation = 90;
    // Inserted as 12, then 5, but expected as 5, then 12: the text follows the order of the ids.
    // Display 12 has no identity in either topology, and two missing identities do not count as
    // the same.
    t.displays[12] = bare;
    t.displays[5] = bare;
    t.displays[5].identity = "A";
    auto other = t;
    EXPECT_EQ(WorkspaceTestAccess::describe(t, &other),
              "primary=3 displays=[5{bounds=(-1920.5, 0.0, 1920.0, 1080.0),mode=-1,pixels=0x0,refresh=-1.0,rotation=90.0,"
              "active=false,mirrorSet=false,mirror=0,hasIdentity=true,sameIdentity=true} "
              "12{bounds=(-1920.5, 0.0, 1920.0, 1080.0),mode=-1,pixels=0x0,refresh=-1.0,rotation=90.0,"
              "active=false,mirrorSet=false,mirror=0,hasIdentity=false,sameIdentity=false}]");
}

TEST_F(AdditionTest, WithoutASinkNothingIsTraced) {
    // The trace sink, the authorization and the allocation callback may each be null, and the
    // addition still succeeds.
    auto handle = spawn(queue, workspace->addConfirmed(Mode::standard, false, nullptr, nullptr, nullptr));
    finish(handle);
    EXPECT_TRUE(handle.result().available);
    EXPECT_TRUE(lines.empty());
}

TEST_F(AdditionTest, ANewSlotSkipsSlotsAnotherProcessShows) {
    plugForeign(1);
    auto handle = start();
    finish(handle);
    EXPECT_EQ(handle.result().slot, 2);
}

// Takes its script entry before the pause, so each call uses up one entry whatever happens later;
// a null entry means success. The coroutine keeps only the pointers, so script and index must
// outlive the batch.
Task<void> addOne(std::vector<std::exception_ptr>* script, int* index) {
    auto error = (*script)[std::size_t((*index)++)];
    co_await sleep(0.1);
    if (error) std::rethrow_exception(error);
}

TEST_F(AdditionTest, BatchStatuses) {
    std::vector<std::exception_ptr> failSecond{nullptr, std::make_exception_ptr(VirtualDisplayWorkspace::Failure::settingsRejected(2)),
                                               nullptr};
    int index = 0;
    std::vector<Status> reports;
    auto batch = spawn(queue, VirtualDisplayWorkspace::addBatch(
                                  3, [&](const Status& s) { reports.push_back(s); },
                                  [&] { return addOne(&failSecond, &index); }));
    queue.advance(1);
    ASSERT_TRUE(batch.isFinished());
    EXPECT_EQ(batch.result().first, (Status{3, 1, 0, 1, 0}));
    EXPECT_EQ(kindOf(batch.result().second), Kind::settingsRejected);
    // The third field is 1 while an addition runs and goes back to 0 when it ends. The batch stops
    // at the first failure: the second addition raises the fourth field and the third addition is
    // never started.
    EXPECT_EQ(reports, (std::vector<Status>{{3, 0, 1, 0, 0}, {3, 1, 0, 0, 0}, {3, 1, 1, 0, 0}, {3, 1, 0, 1, 0}}));

    std::vector<std::exception_ptr> fine{nullptr, nullptr, nullptr};
    index = 0;
    reports.clear();
    std::shared_ptr<TaskHandle<std::pair<Status, std::exception_ptr>>> handle;
    auto cancelling = spawn(queue, VirtualDisplayWorkspace::addBatch(
                                       3,
                                       [&](const Status& s) {
                                           reports.push_back(s);
                                           // Cancels the batch from inside its own report, right
                                           // after the second confirmation. The handle can be
                                           // filled in after the spawn because that report needs
                                           // two pauses of 0.1 s, which pass only once the queue
                                           // advances.
                                           if (s.confirmed == 2 && s.checking == 0) handle->cancel();
                                       },
                                       [&] { return addOne(&fine, &index); }));
    handle = std::make_shared<TaskHandle<std::pair<Status, std::exception_ptr>>>(cancelling);
    queue.advance(1);
    ASSERT_TRUE(cancelling.isFinished());
    EXPECT_EQ(cancelling.result().first, (Status{3, 2, 0, 0, 0}));
    // A cancelled batch still returns normally: the counts so far come back together with the
    // error, so the two confirmed additions are not lost.
    EXPECT_TRUE(cancelling.result().second);
    EXPECT_EQ(reports.back(), (Status{3, 2, 0, 0, 0}));  // no final report after the cancellation
    // With nothing to add neither callback is needed, so both may be null.
    auto empty = spawn(queue, VirtualDisplayWorkspace::addBatch(0, nullptr, nullptr));
    queue.runUntilIdle();
    EXPECT_EQ(empty.result().first, Status(0));
}

TEST_F(AdditionTest, OwnedMirror) {
    auto handle = start(Mode::wide2560x1080);
    finish(handle);
    Display wide = handle.result();
    // Another program's virtual display is not a physical monitor: one monitor still counts as one.
    auto software = sim::SimDisplaySystem::monitor("Other program", 9);
    // Without a registry entry the display does not count as physical. Otherwise there would be
    // two monitors and mirrorPhysical would refuse for the wrong reason.
    software.inRegistry = false;
    system->plugIn(software);

    // A refused mirror step stops at once: nothing is completed and the record is cleared.
    std::size_t completed = system->completedConfigurations();
    // Holds for one step only, since the same mirrorPhysical call succeeds further down.
    system->refuse(sim::SimDisplaySystem::Step::mirror);
    try {
        workspace->mirrorPhysical(wide.id);
        FAIL();
    } catch (const VirtualDisplayWorkspace::Failure& failure) {
        EXPECT_EQ(failure.kind(), Kind::mirrorUnavailable);
    }
    EXPECT_EQ(system->completedConfigurations(), completed);
    EXPECT_FALSE(workspace->ownedMirror());

    workspace->mirrorPhysical(wide.id);
    EXPECT_EQ(workspace->ownedMirror(), (VirtualDisplayWorkspace::OwnedMirror{wide.displayID, panel}));
    EXPECT_EQ(system->display(panel)->mirrorsDisplay, wide.displayID);
    // The panel now follows the virtual display, so the virtual display has become the main one.
    EXPECT_EQ(system->mainDisplay(), wide.displayID);
    EXPECT_TRUE(workspace->display(wide.displayID));  // the mirror source still counts as available
    EXPECT_TRUE(workspace->reassertOwnedMirror());
    workspace->endPhysicalMirror();
    EXPECT_FALSE(workspace->ownedMirror());
    EXPECT_EQ(system->display(panel)->mirrorsDisplay, platform::nullDisplay);

    // With two physical monitors it is no longer clear which one should mirror, so the request is
    // refused.
    system->plugIn(sim::SimDisplaySystem::monitor("Second monitor", 3));
    try {
        workspace->mirrorPhysical(wide.id);
        FAIL();
    } catch (const VirtualDisplayWorkspace::Failure& failure) {
        EXPECT_EQ(failure.kind(), Kind::mirrorNeedsOnePhysicalDisplay);
    }
}

// Our display stands right of the panel; the next addition's display pushes it aside, the transaction
// that would put everything in place is refused, and the failed addition leaves the recovery to move
// ours back once the list has settled without the new display.
class RecoveryTest : public AdditionTest {
protected:
    using Step = sim::SimDisplaySystem::Step;
    Display own;
    // Counts commit attempts, refused ones included, from the moment prepare installs the refusal
    // rule. The first is the addition's own placement, the second the recovery's.
    int completions = 0;
    int refusedCompletions = 1;
    // Copied into the script by prepare, so a test has to set it before that call.
    double appearAfter = 0;
    std::function<void()> atRecoveryOrigin;  // runs while the recovery's transaction sets our origin

    // A fresh computer for each case: the panel, then our display right of it.
    void prepare() {
        system = std::make_shared<sim::SimDisplaySystem>(queue);
        panel = system->plugIn(sim::SimDisplaySystem::monitor("Panel", 1));
        // Fresh defaults as well, so serial generations retired in one case do not carry over into
        // the next.
        defaults = std::make_shared<sim::MemoryDefaults>();
        workspace.reset();
        makeWorkspace();
        completions = 0;
        // Cleared here because the first addition must run undisturbed; a test therefore sets its
        // step after prepare, not before.
        atRecoveryOrigin = nullptr;
        auto first = start();
        finish(first);
        own = first.result();
        queue.advance(1);
        allocated.clear();
        takeEvents();
        sim::SimDisplaySystem::VirtualDisplayScript pushing;
        pushing.appearAt = Point{1920, 0};
        pushing.pushNeighbours = true;
        pushing.appearAfter = appearAfter;
        system->scriptNextVirtualDisplay(pushing);
        // Installed only after our first display stands, so that its own commit is neither counted
        // nor refused.
        system->refuseWhen([this](Step step, platform::DisplayID display) {
            if (step == Step::complete) return ++completions <= refusedCompletions;  // the addition's placement first
            // One counted completion means that the addition's placement was already refused, so
            // an origin set for our display now belongs to the recovery. The step is emptied
            // before it runs and so happens once.
            if (step == Step::origin && display == own.displayID && completions == 1 && atRecoveryOrigin)
                std::exchange(atRecoveryOrigin, nullptr)();
            return false;
        });
    }
    Point ownOrigin() { return system->display(own.displayID)->bounds.origin; }
};

TEST_F(RecoveryTest, OutcomesOfTheRecoveryAreReported) {
    struct Case {
        const char* name;
        bool changeBeforeCommit;
        bool cancelDuringPause;
        bool restored;
    };
    const Case cases[] = {
        {"nothing interferes", false, false, true},
        {"the screen changes before the commit", true, false, false},
        {"the caller cancels while the recovery pauses", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prepare();
        // Reports a screen change while the recovery's transaction is still open, which has to
        // make it give up before the commit.
        if (c.changeBeforeCommit) atRecoveryOrigin = [this] { Access::noticeScreenChange(*workspace); };
        std::size_t before = system->completedConfigurations();
        auto handle = start();
        if (c.cancelDuringPause) {
            // Small steps of 0.01 s stop close to the refused commit, so that the 0.06 s below
            // ends inside the 125 ms pause.
            for (int i = 0; i < 100 && completions == 0; ++i) queue.advance(0.01);
            ASSERT_EQ(completions, 1);    // the addition has failed
            queue.advance(0.06);          // the recovery waits for two alike reads 125 ms apart
            ASSERT_FALSE(handle.isFinished());
            handle.cancel();
            // The recovery still owns the arrangement: nobody may start another addition meanwhile.
            auto second = start();
            queue.runUntilIdle();
            EXPECT_EQ(kindOf(second.error()), Kind::creationInProgress);
        }
        finish(handle);
        EXPECT_FALSE(atRecoveryOrigin);
        try {
            std::rethrow_exception(handle.error());
        } catch (const VirtualDisplayWorkspace::Failure& failure) {
            EXPECT_EQ(failure.kind(), Kind::additionLayoutRecovery);
            EXPECT_EQ(failure.restored(), c.restored);
            // The reason keeps the error that made the addition fail; the recovery's kind only
            // adds whether the arrangement was put back. This also holds in the cancelling case,
            // where the failure came before the cancellation.
            EXPECT_EQ(failure.reason(), Failure(Kind::layoutConfigurationRejected).what());
        } catch (...) {
            ADD_FAILURE() << "not the recovery's failure";
        }
        // Slot 2 is retired whether or not the recovery worked, because it was the addition itself
        // that failed.
        EXPECT_EQ(workspace->serialGeneration(2, Mode::standard), 1);
        EXPECT_EQ(system->liveVirtualDisplays(), 1u);
        if (c.restored) {
            EXPECT_EQ(ownOrigin(), (Point{1920, 0}));
            // The refused placement does not count as completed, so the one new configuration is
            // the recovery's.
            EXPECT_EQ(system->completedConfigurations(), before + 1);
        } else {
            // The transaction was cancelled before its commit: nothing moved.
            EXPECT_EQ(ownOrigin(), (Point{3840, 0}));
            EXPECT_EQ(completions, 1);
            EXPECT_EQ(system->completedConfigurations(), before);
        }
        EXPECT_FALSE(workspace->holdsCreationLock());
    }
}

// Cancelled before its display appeared: the settle step meets the pushed arrangement and its placement is
// refused, so the recovery has to move ours back. Only a recovery that did not put things back is reported.
TEST_F(RecoveryTest, ACancelledAdditionReportsTheRecoveryOnlyWhenItFailed) {
    struct Case {
        const char* name;
        int refused;  // completions refused: the settle step's placement, then the recovery's
        bool restored;
    };
    const Case cases[] = {
        {"the recovery puts ours back", 1, true},
        {"the recovery's transaction is refused too", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The refusal rule reads this member whenever a commit is attempted. With 1 only the
        // settle step's placement is refused, with 2 the recovery's commit as well.
        refusedCompletions = c.refused;
        appearAfter = 0.3;
        prepare();
        auto handle = start();
        queue.advance(0.2);
        ASSERT_FALSE(handle.isFinished());
        ASSERT_EQ(allocated.size(), 1u);
        handle.cancel();
        finish(handle);
        EXPECT_EQ(completions, 2);  // the settle step's placement, then the recovery's
        if (c.restored) {
            // Ours is back in place, so the caller gets the plain cancellation and hears nothing
            // of the recovery.
            EXPECT_THROW(handle.result(), CancellationError);
            EXPECT_EQ(ownOrigin(), (Point{1920, 0}));
        } else {
            try {
                std::rethrow_exception(handle.error());
            } catch (const VirtualDisplayWorkspace::Failure& failure) {
                EXPECT_EQ(failure.kind(), Kind::additionLayoutRecovery);
                EXPECT_FALSE(failure.restored());
                // The reason is the cancellation's message, since no other error had ended the
                // addition.
                EXPECT_EQ(failure.reason(), "가상 디스플레이 추가를 취소했습니다.");
            } catch (...) {
                ADD_FAILURE() << "not the recovery's failure";
            }
            // Both commits were refused, so ours stays where the newcomer pushed it: 1920 + 1920 =
            // 3840.
            EXPECT_EQ(ownOrigin(), (Point{3840, 0}));
        }
        EXPECT_EQ(workspace->serialGeneration(2, Mode::standard), 0);  // a cancellation retires nothing
        EXPECT_EQ(system->liveVirtualDisplays(), 1u);
    }
}

TEST(OriginsAroundTest, OthersKeepTheirPlacesAroundTheGrownDisplay) {
    // The display grows by 640 in width and 360 in height. Display 2 starts at the old right edge
    // and moves from 1920 to 2560; display 3 starts at the old bottom edge and moves from 1080 to
    // 1440, keeping its x of -100. Display 4 lies above and to the left, so neither coordinate
    // changes.
    auto origins = VirtualDisplayWorkspace::originsAround(Rect{{0, 0}, {1920, 1080}}, {2560, 1440},
                                                          {{2, Rect{{1920, 0}, {100, 100}}}, {3, Rect{{-100, 1080}, {100, 100}}},
                                                           {4, Rect{{-100, -100}, {100, 100}}}});
    EXPECT_EQ(origins.at(2), (Point{2560, 0}));
    EXPECT_EQ(origins.at(3), (Point{-100, 1440}));
    EXPECT_EQ(origins.at(4), (Point{-100, -100}));
}

}  // namespace
}  // namespace quendrift
