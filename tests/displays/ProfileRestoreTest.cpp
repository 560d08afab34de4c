// Restoring the saved profile through the workspace on the simulated computer, on the virtual clock:
// the order of creation, what a failure after the first display leaves behind (serials, the clean-up
// check), cancellation, and the refusals that come before anything is made.

#include "WorkspaceRig.hpp"

#include "displays/RestoreReads.hpp"
#include "displays/WorkspaceSerials.hpp"
#include "platform/Cancellation.hpp"

namespace quendrift {
namespace {

using namespace displays;
using Kind = WorkspaceFailure::Kind;

// A null pointer, meaning that the task ended without an error, becomes nullopt here and does not
// reach RestoreReads::kindOf.
std::optional<Kind> kindOf(const std::exception_ptr& error) { return error ? RestoreReads::kindOf(error) : std::nullopt; }


// Tests go in a fixed order: store() writes the profile and builds the workspace, the scripts for
// the coming displays are queued, restore() spawns the task, and finish() moves the virtual clock
// until the task ends. A script applies to the next display created, so scripts must be queued in
// ascending slot order, whatever order the profile lists.
class ProfileRestoreTest : public WorkspaceRig {
protected:
    // Kept after store() so that a test can compare the restored ids with the random ones written
    // to the defaults.
    Profile saved;

    // Stores a version 1 profile of these slots (standard mode) and starts the workspace that loads it.
    void store(std::vector<std::int64_t> numbers) {
        // Starting afresh matters in the tests that call store() once per round: without it the
        // second round would append its slots to the first round's.
        saved = Profile{};
        // The slots stay in the order given, so store({3, 1, 2}) writes an unsorted list.
        for (auto n : numbers) saved.slots.push_back({n, Uuid::random(), Mode::standard});
        saved.store(*defaults);
        makeWorkspace();
    }
    TaskHandle<std::vector<Display>> restore(bool placing = true) {
        return spawn(queue, workspace->restoreSavedProfile(placing));
    }
    template <class T>
    void finish(const TaskHandle<T>& handle) {
        // 400 steps of 0.125 allow 50 virtual seconds. The assertion below returns from this
        // helper and not from the test, so a caller goes on after a timeout.
        for (int i = 0; i < 400 && !handle.isFinished(); ++i) queue.advance(0.125);
        ASSERT_TRUE(handle.isFinished());
    }
    // The system's list grows with each creation and keeps displays that have since been dropped,
    // so these names show the order of creation and not what is live.
    std::vector<std::string> createdNames() const {
        std::vector<std::string> names;
        for (const auto& d : system->createdDescriptors()) names.push_back(d.name);
        return names;
    }
    // Reads slots 1 to 3 whatever the profile holds, so a test that stored two slots still gets
    // three numbers.
    std::vector<std::int64_t> generations() const {
        std::vector<std::int64_t> list;
        for (std::int64_t n : {1, 2, 3}) list.push_back(workspace->serialGeneration(n, Mode::standard));
        return list;
    }
    // Retires serials one step at a time until the counter shows the wanted value, relying on its
    // wrap from 7 to 0. A value the counter does not reach would loop forever.
    void setGenerations(std::int64_t generation) {
        for (std::int64_t n : {1, 2, 3})
            while (workspace->serialGeneration(n, Mode::standard) != generation) workspace->retireSerial(n, Mode::standard);
    }
    // The idle state a restore must leave on every path: nothing running, the lock given back.
    void expectIdle() {
        // The flag alone could be clear while something still blocks creation, so a real add is
        // run as well. That add leaves a display in the workspace, so call this at the end of a
        // test.
        EXPECT_FALSE(workspace->holdsCreationLock());
        auto again = spawn(queue, workspace->addConfirmed(Mode::standard, false, nullptr, nullptr, nullptr));
        finish(again);
        EXPECT_EQ(kindOf(again.error()), std::nullopt);
    }
};

TEST_F(ProfileRestoreTest, SlotsAreMadeInAscendingOrderEachOnlyAfterTheEarlierIsListed) {
    store({3, 1, 2});
    sim::SimDisplaySystem::VirtualDisplayScript slow;
    slow.appearAfter = 0.5;  // slot 1 takes half a second to be listed
    system->scriptNextVirtualDisplay(slow);
    auto handle = restore();
    queue.runUntilIdle();
    EXPECT_EQ(createdNames(), std::vector<std::string>{"Pelmora V1"});
    // 0.45 seconds is just short of the scripted 0.5, so a second name here would mean that slot 2
    // was created before slot 1 was listed.
    queue.advance(0.45);
    EXPECT_EQ(createdNames(), std::vector<std::string>{"Pelmora V1"});  // still waiting for V1
    finish(handle);
    EXPECT_EQ(createdNames(), (std::vector<std::string>{"Pelmora V1", "Pelmora V2", "Pelmora V3"}));

    auto rows = handle.result();
    ASSERT_EQ(rows.size(), 3u);
    // Keyed by slot number because the stored order 3, 1, 2 differs from the order of the returned
    // rows.
    std::map<std::int64_t, Uuid> expected;
    for (const auto& slot : saved.slots) expected[slot.number] = slot.logicalID;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].slot, std::int64_t(i + 1));
        EXPECT_EQ(rows[i].id, expected.at(rows[i].slot));
        EXPECT_TRUE(rows[i].available);
    }
    EXPECT_EQ(workspace->storedIdentifiers(), expected);
    EXPECT_EQ(takeEvents().size(), 3u);  // each reported available once
    EXPECT_FALSE(workspace->holdsCreationLock());
}

TEST_F(ProfileRestoreTest, AFailedSecondSlotRetiresEverySlotsSerialAndConfirmsTheCleanup) {
    store({1, 2, 3});
    // 7 is the last value before the wrap, so one retirement gives 0 and a slot that was skipped
    // would still show 7. Slot 3 is included although the restore ends at slot 2 and does not
    // create it.
    setGenerations(7);
    sim::SimDisplaySystem::VirtualDisplayScript refused;
    refused.refuseCreation = true;
    // An empty script uses up slot 1's turn, so that the refusal falls on slot 2.
    system->scriptNextVirtualDisplay({});
    system->scriptNextVirtualDisplay(refused);
    auto handle = restore();
    finish(handle);
    EXPECT_EQ(kindOf(handle.error()), Kind::creationFailed);
    EXPECT_EQ(generations(), (std::vector<std::int64_t>{0, 0, 0}));  // 7 wraps to 0
    EXPECT_EQ(system->liveVirtualDisplays(), 0u);
    EXPECT_TRUE(workspace->displays().empty());
    EXPECT_TRUE(workspace->storedIdentifiers().empty());
    expectIdle();
}

TEST_F(ProfileRestoreTest, TheCleanupCheckGivesTheDroppedDisplaysTwoSecondsToLeave) {
    // With 1.0 the dropped display leaves inside the two seconds and the original creationFailed
    // is reported. With 2.5 it is still listed when the check gives up, and the kind changes.
    for (double vanishAfter : {1.0, 2.5}) {
        SCOPED_TRACE(vanishAfter);
        store({1, 2});
        sim::SimDisplaySystem::VirtualDisplayScript slow, refused;
        slow.vanishAfter = vanishAfter;
        refused.refuseCreation = true;
        system->scriptNextVirtualDisplay(slow);
        system->scriptNextVirtualDisplay(refused);
        auto handle = restore();
        finish(handle);
        EXPECT_EQ(kindOf(handle.error()), vanishAfter < 2 ? Kind::creationFailed : Kind::profileRestoreCleanupUnconfirmed);
        EXPECT_EQ(system->liveVirtualDisplays(), 0u);
        queue.advance(1);
    }
}

TEST_F(ProfileRestoreTest, ACleanupThatCannotBeConfirmedSaysWhyTheRestoreEnded) {
    store({1, 2, 3});
    sim::SimDisplaySystem::VirtualDisplayScript lingering, refused;
    lingering.vanishAfter = std::nullopt;  // slot 1's display stays listed after it was dropped
    refused.refuseCreation = true;
    system->scriptNextVirtualDisplay(lingering);
    system->scriptNextVirtualDisplay(refused);
    auto handle = restore();
    finish(handle);
    try {
        handle.result();
        FAIL() << "the restore succeeded";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind(), Kind::profileRestoreCleanupUnconfirmed);
        // The kind now tells of the clean-up, while the reason keeps the text of the failure that
        // ended the restore, here slot 2's creation.
        EXPECT_EQ(failure.reason(), Failure::creationFailed(2).errorDescription());
        EXPECT_EQ(failure.errorDescription(),
                  Failure::creationFailed(2).errorDescription() +
                      " 임시 화면 제거와 기존 화면 배치를 확인하지 못했습니다. 컴퓨터의 디스플레이 설정을 확인하세요.");
    }
}

TEST_F(ProfileRestoreTest, ACancelledRestoreKeepsTheSerialsAndStillChecksTheCleanup) {
    // The lingering round comes second because its display stays listed for good and would still
    // be there when another round started.
    for (bool lingers : {false, true}) {
        SCOPED_TRACE(lingers);
        store({1, 2});
        setGenerations(3);
        sim::SimDisplaySystem::VirtualDisplayScript first, second;
        if (lingers) first.vanishAfter = std::nullopt;
        second.appearAfter = 1.0;  // the batch is still confirming when the user cancels
        system->scriptNextVirtualDisplay(first);
        system->scriptNextVirtualDisplay(second);
        // The system is shared by both rounds, so the second creation is recognised by growth from
        // this count and not by an absolute number.
        std::size_t before = system->createdDescriptors().size();
        auto handle = restore();
        for (int i = 0; i < 40 && system->createdDescriptors().size() < before + 2; ++i) queue.advance(0.125);
        ASSERT_EQ(system->liveVirtualDisplays(), 2u);
        handle.cancel();
        finish(handle);
        if (!lingers) {
            EXPECT_TRUE(isCancellation(handle.error()));
        } else {
            try {
                handle.result();
                FAIL() << "the restore succeeded";
            } catch (const Failure& failure) {
                EXPECT_EQ(failure.kind(), Kind::profileRestoreCleanupUnconfirmed);
                EXPECT_EQ(failure.reason(), "저장한 가상 화면 복원을 취소했습니다.");
            } catch (const CancellationError&) {
                ADD_FAILURE() << "the unconfirmed clean-up was not reported";
            }
        }
        // Cancelling leaves the counters at 3, unlike a refused creation, which advances them.
        EXPECT_EQ(generations(), (std::vector<std::int64_t>{3, 3, 3}));
        EXPECT_EQ(system->liveVirtualDisplays(), 0u);
        EXPECT_FALSE(workspace->holdsCreationLock());
    }
}

TEST_F(ProfileRestoreTest, ADamagedStoredProfileIsRefusedAndLeftInPlace) {
    // Readable JSON whose only slot has an id that does not parse. It is written straight to the
    // defaults because store() would produce a valid profile.
    const std::string damaged = R"({"version":2,"slots":[{"number":1,"logicalID":"not a uuid","mode":"standard"}]})";
    defaults->setString(Profile::defaultsKey, damaged);
    makeWorkspace();
    auto handle = restore();
    finish(handle);
    try {
        handle.result();
        FAIL() << "a damaged profile was restored";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind(), Kind::noSavedProfile);
        EXPECT_STREQ(failure.what(), "저장한 가상 화면 설정이 없습니다.");
    }
    EXPECT_EQ(defaults->string(Profile::defaultsKey), damaged);
    EXPECT_TRUE(system->createdDescriptors().empty());
}

TEST_F(ProfileRestoreTest, RefusalsBeforeAnythingIsMade) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Kind kind;
        std::int64_t slot = 0;
    };
    const Case cases[] = {
        {"a live display", [this] {
             store({1});
             Access::publish(*workspace, Access::make(*workspace, 5, Mode::standard));
         }, Kind::workspaceNotEmpty},
        {"another id stored for the slot", [this] {
             // Both slots conflict and the expected slot is 2, the first in the stored list: this
             // check follows the stored order, though creation goes in ascending order.
             store({2, 1});
             WorkspaceSerials::storeIdentifier(*defaults, 1, Uuid::random());
             WorkspaceSerials::storeIdentifier(*defaults, 2, Uuid::random());
         }, Kind::identityInUse, 2},
        {"the id stored for another slot", [this] {
             store({1, 2});
             WorkspaceSerials::storeIdentifier(*defaults, 7, saved.slots[1].logicalID);
         }, Kind::identityInUse, 2},
        {"slot 2 still listed", [this] {
             store({1, 2});
             plugForeign(2);
         }, Kind::slotStillOnline, 2},
        {"a second monitor with an arrangement", [this] {
             // Built by hand because store() writes no arrangement, and without one the second
             // monitor would not be refused.
             saved = Profile{2, {{1, Uuid::random(), Mode::standard}},
                               SavedLayout{{"X", {{0, 0}, {1920, 1080}}, 1920, 1080, 60, 0}, {{1, {1920, 0}}}}};
             saved.store(*defaults);
             makeWorkspace();
             system->plugIn(sim::SimDisplaySystem::monitor("Second", 2));
         }, Kind::layoutTopologyChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh defaults and a fresh system must exist before arrange() runs, since it writes to
        // them and builds the workspace on them. Otherwise ids stored by one case would refuse the
        // next for the wrong reason.
        defaults = std::make_shared<sim::MemoryDefaults>();
        system = std::make_shared<sim::SimDisplaySystem>(queue);
        panel = system->plugIn(sim::SimDisplaySystem::monitor("Panel", 1));
        c.arrange();
        // Counted after arrange(), which may make a display of its own, as the first case does.
        std::size_t made = system->createdDescriptors().size();
        auto handle = restore();
        finish(handle);
        try {
            handle.result();
            // ADD_FAILURE lets the remaining cases run, where FAIL would leave the test.
            ADD_FAILURE() << "restored";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.kind(), c.kind);
            EXPECT_EQ(failure.slot(), c.slot);
        }
        EXPECT_EQ(system->createdDescriptors().size(), made);
        EXPECT_FALSE(workspace->holdsCreationLock());
    }
}

TEST_F(ProfileRestoreTest, AVersionOneProfileIsRestoredWithoutTheArrangementChecks) {
    store({1});
    system->plugIn(sim::SimDisplaySystem::monitor("Second", 2));  // would refuse an arrangement
    auto handle = restore(true);
    finish(handle);
    ASSERT_EQ(kindOf(handle.error()), std::nullopt);
    EXPECT_EQ(handle.result().size(), 1u);
}

}  // namespace
}  // namespace quendrift
