// A profile restore's reads, its confirmation and its placement on the simulated computer, on the
// virtual clock: time-outs, screen changes during a read, the physical main display check, and the one
// transaction that puts restored displays at their saved origins.

#include "displays/RestoreBatch.hpp"
#include "displays/RestoreReads.hpp"

#include "WorkspaceRig.hpp"

#include <limits>

namespace quendrift {
namespace {

using namespace displays;
using Kind = WorkspaceFailure::Kind;
using Permit = RestoreReads::Permit;
using Entry = WorkspaceTestAccess::Entry;

constexpr double never = std::numeric_limits<double>::infinity();

std::optional<Kind> kindOf(const std::exception_ptr& error) { return error ? RestoreReads::kindOf(error) : std::nullopt; }

ProfileSaveTarget targetOf(const Entry& e) { return {{e.slot, e.id, e.mode}, e.displayID, e.model, e.serial}; }
RestoredDisplay restoredOf(const Entry& e) { return {targetOf(e), e.native}; }

class RestoreReadsTest : public WorkspaceRig {
protected:
    RestoreEnvironment environment() { return workspace->restoreEnvironment(); }

    template <class T>
    TaskHandle<T> run(Task<T> task) {
        auto handle = spawn(queue, std::move(task));
        for (int i = 0; i < 200 && !handle.isFinished(); ++i) {
            queue.runUntilIdle();
            if (!handle.isFinished()) queue.advanceToNextTimer();
        }
        EXPECT_TRUE(handle.isFinished());
        return handle;
    }
    AdditionTopology baseline() {
        auto read = run(RestoreReads::readRestoreSnapshot(environment(), {}, true, false, never));
        return read.result().snapshot.topology;
    }
    // Every online-list read counts; `during` runs inside the read it is given the number of.
    int reads = 0;
    void onRead(std::function<void(int)> during) {
        system->setReadHook([this, during] {
            ++reads;
            if (during) during(reads);
        });
    }
};

TEST_F(RestoreReadsTest, APreflightTimeOutIsTheRestoresOwnTimeOutWithOrWithoutRetries) {
    for (bool retry : {false, true}) {
        SCOPED_TRACE(retry);
        reads = 0;
        onRead([this](int) { queue.stall(2.5); });  // the native read outlasts its 2 s bound
        auto read = run(RestoreReads::readRestoreSnapshot(environment(), {}, false, retry, never));
        EXPECT_EQ(kindOf(read.error()), Kind::profileRestoreTimedOut);
        EXPECT_EQ(reads, 1);
        system->setReadHook(nullptr);
        queue.runUntilIdle();
    }
    // No time left: nothing is read.
    reads = 0;
    onRead(nullptr);
    auto late = run(RestoreReads::readRestoreSnapshot(environment(), {}, false, true, queue.now()));
    EXPECT_EQ(kindOf(late.error()), Kind::profileRestoreTimedOut);
    EXPECT_EQ(reads, 0);
}

TEST_F(RestoreReadsTest, AScreenChangeDuringTheReadIsReadAgainAtOnceOnlyWhenRetriesAreAllowed) {
    onRead([this](int n) {
        if (n == 1) Access::noticeScreenChange(*workspace);
    });
    double started = queue.now();
    auto retried = run(RestoreReads::readRestoreSnapshot(environment(), {}, false, true, never));
    ASSERT_EQ(retried.error(), nullptr);
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(queue.now(), started);  // no pause before the second read
    EXPECT_EQ(retried.result().revision, workspace->screenRevision());

    reads = 0;
    auto once = run(RestoreReads::readRestoreSnapshot(environment(), {}, false, false, never));
    EXPECT_EQ(kindOf(once.error()), Kind::changedExistingDisplay);
    EXPECT_EQ(reads, 1);
}

TEST_F(RestoreReadsTest, AnUnreadableListIsRetriedOnlyWithinTheDeadline) {
    system->failOnlineListReads(3);
    onRead(nullptr);
    auto recovered = run(RestoreReads::readRestoreSnapshot(environment(), {}, false, true, never));
    EXPECT_EQ(recovered.error(), nullptr);
    EXPECT_EQ(reads, 4);

    system->failOnlineListReads(100);
    double started = queue.now();
    auto exhausted = run(RestoreReads::readRestoreSnapshot(environment(), {}, false, true, started + 0.3));
    EXPECT_EQ(kindOf(exhausted.error()), Kind::profileRestoreTimedOut);
    EXPECT_DOUBLE_EQ(queue.now(), started + 0.3);  // the last pause is only the time that was left

    system->failOnlineListReads(1);
    auto unretried = run(RestoreReads::readRestoreSnapshot(environment(), {}, false, false, never));
    EXPECT_EQ(kindOf(unretried.error()), Kind::displayEnumerationFailed);
}

// The loop itself, with reads whose timing the test chooses.
Task<int> failAt(double at, Kind kind) {
    MainQueue& queue = co_await currentQueue();
    co_await sleep(at - queue.now());
    throw WorkspaceFailure(kind);
}

TEST_F(RestoreReadsTest, AScreenChangeReportedAtTheDeadlineIsNotATimeOut) {
    double until = queue.now() + 1;
    int calls = 0;
    std::function<Task<int>()> changedLate = [&] {
        ++calls;
        return failAt(until + 0.01, Kind::changedExistingDisplay);
    };
    auto changed = run(RestoreReads::retryRestoreSnapshot<int>(until, true, changedLate));
    EXPECT_EQ(kindOf(changed.error()), Kind::changedExistingDisplay);
    EXPECT_EQ(calls, 1);

    until = queue.now() + 1;
    std::function<Task<int>()> busy = [&] { return failAt(queue.now(), Kind::additionPreflightBusy); };
    auto refused = run(RestoreReads::retryRestoreSnapshot<int>(until, true, busy));
    EXPECT_EQ(kindOf(refused.error()), Kind::additionPreflightBusy);
}

TEST_F(RestoreReadsTest, ConfirmationChecksThePhysicalMainDisplayBeforeAnyCreatedDisplay) {
    auto before = baseline();
    auto empty = run(RestoreReads::readRestoreConfirmation(environment(), {}, before, true, never));
    ASSERT_TRUE(empty.result());
    EXPECT_TRUE(empty.result()->displays.empty());

    Entry made = Access::make(*workspace, 1, Mode::standard);
    queue.runUntilIdle();
    auto listed = run(RestoreReads::readRestoreConfirmation(environment(), {targetOf(made)}, before, true, never));
    ASSERT_TRUE(listed.result());
    EXPECT_EQ(listed.result()->displays.at(made.displayID).bounds, (Rect{{1920, 0}, {1920, 1080}}));

    // A second monitor: no single independent physical display, whatever the created display shows.
    system->plugIn(sim::SimDisplaySystem::monitor("Second", 2));
    auto refused = run(RestoreReads::readRestoreConfirmation(environment(), {targetOf(made)}, before, true, never));
    EXPECT_EQ(kindOf(refused.error()), Kind::layoutTopologyChanged);
    // Without the physical check the same arrangement is judged on the created display alone.
    auto judged = run(RestoreReads::readRestoreConfirmation(environment(), {targetOf(made)}, before, false, never));
    EXPECT_TRUE(judged.result());
}

// ---- Placement ----------------------------------------------------------------------------------

class RestorePlacementTest : public RestoreReadsTest {
protected:
    AdditionTopology before;
    std::vector<Entry> made;
    Profile profile;
    std::pair<platform::DisplayID, LayoutScreen> primary;
    int transactions = 0;

    void SetUp() override {
        RestoreReadsTest::SetUp();
        before = baseline();
        primary = ProfileLayout::layoutPrimary(before, panel, {});
        made.push_back(Access::make(*workspace, 1, Mode::standard));
        made.push_back(Access::make(*workspace, 2, Mode::portrait));
        queue.runUntilIdle();
        // Saved: V1 below the panel, V2 (portrait) right of both, its top level with the panel's.
        profile.version = 2;
        profile.slots = {{2, made[1].id, Mode::portrait}, {1, made[0].id, Mode::standard}};
        profile.layout = SavedLayout{primary.second, {{1, {0, 1080}}, {2, {1920, 0}}}};
    }
    RestoreEnvironment counting() {
        auto env = environment();
        auto apply = env.applyLayout;
        env.applyLayout = [this, apply](const std::vector<LayoutPlacement>& p, const std::function<void()>& validate) {
            ++transactions;
            apply(p, validate);
        };
        return env;
    }
    std::vector<RestoredDisplay> restored() const {
        std::vector<RestoredDisplay> list;
        for (const auto& e : made) list.push_back(restoredOf(e));
        return list;
    }
    TaskHandle<std::optional<RestoreConfirmation>> confirm(double window = 5) {
        return run(RestoreBatch::confirmRestore(counting(), restored(), before, true, profile, primary, queue.now() + window));
    }
};

TEST_F(RestorePlacementTest, OneTransactionPutsTheRestoredDisplaysAtTheirSavedOrigins) {
    auto placed = confirm();
    ASSERT_EQ(placed.error(), nullptr);
    ASSERT_TRUE(placed.result());
    EXPECT_EQ(transactions, 1);
    EXPECT_EQ(system->display(made[0].displayID)->bounds.origin, (Point{0, 1080}));
    EXPECT_EQ(system->display(made[1].displayID)->bounds.origin, (Point{1920, 0}));
    // The proof handed on is the read that shows them there.
    EXPECT_EQ(placed.result()->displays.at(made[0].displayID).bounds.origin, (Point{0, 1080}));

    // Already in place: no transaction, the read's own proof.
    auto again = confirm();
    ASSERT_TRUE(again.result());
    EXPECT_EQ(transactions, 1);
}

TEST_F(RestorePlacementTest, TheWaitSeesMovesLandAndRefusesADisplayAtAThirdPlace) {
    system->setConfigurationDelay(0.3);  // the moves land a few polls later
    auto landed = confirm();
    ASSERT_EQ(landed.error(), nullptr);
    EXPECT_TRUE(landed.result());

    // Back to where they appeared, then one of them is dragged somewhere else while the moves land.
    system->move(made[0].displayID, {1920, 0});
    system->move(made[1].displayID, {3840, 0});
    system->setConfigurationDelay(0.5);
    queue.after(0.2, [this] { system->move(made[1].displayID, {-1080, 0}); });
    auto elsewhere = confirm();
    EXPECT_EQ(kindOf(elsewhere.error()), Kind::layoutConfigurationRejected);
}

TEST_F(RestorePlacementTest, MovesThatNeverLandEndAsARefusedArrangement) {
    system->setConfigurationDelay(60);
    auto stuck = confirm(1);
    EXPECT_EQ(kindOf(stuck.error()), Kind::layoutConfigurationRejected);
    EXPECT_EQ(transactions, 1);

    system->refuse(sim::SimDisplaySystem::Step::origin);
    auto refused = confirm();
    EXPECT_EQ(kindOf(refused.error()), Kind::layoutConfigurationRejected);
}

TEST_F(RestorePlacementTest, AScreenChangeBeforeTheCommitCancelsTheTransaction) {
    auto env = counting();
    auto apply = env.applyLayout;
    // A screen change noticed between the read and the transaction: the read's permit is stale.
    env.applyLayout = [this, apply](const std::vector<LayoutPlacement>& p, const std::function<void()>& validate) {
        Access::noticeScreenChange(*workspace);
        apply(p, validate);
    };
    std::size_t committed = system->completedConfigurations();
    auto stale = run(RestoreBatch::confirmRestore(env, restored(), before, true, profile, primary, queue.now() + 5));
    EXPECT_EQ(kindOf(stale.error()), Kind::changedExistingDisplay);
    EXPECT_EQ(system->completedConfigurations(), committed);
    EXPECT_EQ(system->display(made[0].displayID)->bounds.origin, (Point{1920, 0}));
}

}  // namespace
}  // namespace quendrift
