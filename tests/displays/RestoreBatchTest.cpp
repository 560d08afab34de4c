// The restore batch on the virtual clock, with real simulated virtual displays as its entries (a
// display exists exactly as long as its entry is held), and the check that a failed restore left the
// arrangement as it was.

#include "displays/RestoreBatch.hpp"
#include "displays/VirtualDisplayRuntime.hpp"
#include "platform/Cancellation.hpp"

#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/SimDisplaySystem.hpp"

#include <gtest/gtest.h>

namespace quendrift::displays {
namespace {

using Kind = WorkspaceFailure::Kind;
using Mode = VirtualDisplayWorkspaceTypes::Mode;
using Entry = std::shared_ptr<platform::DisplaySystem::VirtualDisplay>;
using Slot = Profile::Slot;

// A null pointer means the task did not fail. It becomes nullopt, so comparing it with an expected
// kind fails the test cleanly.
std::optional<Kind> kindOf(const std::exception_ptr& error) { return error ? RestoreReads::kindOf(error) : std::nullopt; }


// Entries are shared pointers to simulated displays, so the live count shows whether a batch let
// go of everything it made. The queue is declared before the system that is built on it, and
// therefore outlives it.
class RestoreBatchTest : public ::testing::Test {
protected:
    sim::ManualQueue queue{500.0};
    std::shared_ptr<sim::SimDisplaySystem> system = std::make_shared<sim::SimDisplaySystem>(queue);
    platform::DisplayID panel = system->plugIn(sim::SimDisplaySystem::monitor("Panel", 1));

    std::vector<Slot> slots(std::initializer_list<std::int64_t> numbers) {
        std::vector<Slot> list;
        for (auto n : numbers) list.push_back({n, Uuid::random(), Mode::standard});
        return list;
    }

    // Allocation as the restore does it, recording what each call saw; `failing` refuses that slot.
    std::vector<std::pair<std::int64_t, std::size_t>> allocations;  // slot, entries made before it
    // The call is recorded before the work starts, so a refused slot appears in the list as well.
    // The default 0 refuses nothing, as the tests number their slots from 1.
    std::function<Task<Entry>(const Slot&, const std::vector<Entry>&)> allocator(std::int64_t failing = 0) {
        return [this, failing](const Slot& slot, const std::vector<Entry>& earlier) {
            allocations.push_back({slot.number, earlier.size()});
            return make(system, slot, failing);
        };
    }
    // Static and with parameters by value, so the suspended coroutine owns its slot and system and
    // does not depend on the references the allocator was called with. The sleep makes each
    // allocation take 0.05 s of virtual time.
    static Task<Entry> make(std::shared_ptr<sim::SimDisplaySystem> system, Slot slot, std::int64_t failing) {
        co_await sleep(0.05);
        if (slot.number == failing) throw WorkspaceFailure::creationFailed(slot.number);
        co_return Entry(VirtualDisplayRuntime::make(*system, slot.number, slot.mode, 7));
    }

    // Has no suspension point, so a cancellation cannot interrupt it: the display is really made
    // and handed back, and the batch itself has to notice the cancel afterwards.
    static Task<Entry> makeAtOnce(std::shared_ptr<sim::SimDisplaySystem> system, Slot slot) {
        co_return Entry(VirtualDisplayRuntime::make(*system, slot.number, slot.mode, 7));
    }

    // A confirm step that answers nothing `early` times, then a proof (the number of entries).
    int confirmCalls = 0;
    std::vector<double> confirmTimes;
    // With early = 2, calls one and two answer nothing and call three gives the proof. The
    // deadline argument is ignored, which lets a test answer too late on purpose; the time noted
    // is that of the call, not of the answer.
    std::function<Task<std::optional<std::size_t>>(const std::vector<Entry>&, double)> confirmer(int early,
                                                                                               double takes = 0) {
        return [this, early, takes](const std::vector<Entry>& entries, double) {
            confirmTimes.push_back(queue.now());
            return answer(++confirmCalls > early, entries.size(), takes);
        };
    }
    static Task<std::optional<std::size_t>> answer(bool proven, std::size_t count, double takes) {
        if (takes > 0) co_await sleep(takes);
        if (!proven) co_return std::nullopt;
        co_return count;
    }

    // Keeps the published displays alive after the batch has ended. It stays empty when a batch
    // fails, so nothing here can hide a display that was not dropped.
    std::vector<Entry> published;
    std::function<std::string(std::vector<Entry>, std::size_t)> publisher() {
        return [this](std::vector<Entry> entries, std::size_t proof) {
            published = std::move(entries);
            return "published " + std::to_string(proof);
        };
    }

    // Runs the ready work, then jumps straight to the next timer, so waits end at their exact
    // times. The limit of 1000 rounds stops a task that never finishes. The ASSERT leaves only
    // this function, not the test that called it.
    template <class T>
    void finish(const TaskHandle<T>& handle) {
        for (int i = 0; i < 1000 && !handle.isFinished(); ++i) {
            queue.runUntilIdle();
            if (!handle.isFinished()) queue.advanceToNextTimer();
        }
        ASSERT_TRUE(handle.isFinished());
    }
};

TEST_F(RestoreBatchTest, SlotsAreMadeOneAfterTheOtherAndPublishedTogether) {
    auto batch = spawn(queue, RestoreBatch::restoreProfileBatch<Entry, std::size_t, std::string>(
                                  slots({1, 2, 3}), allocator(), confirmer(2), publisher()));
    finish(batch);
    EXPECT_EQ(batch.result(), "published 3");
    EXPECT_EQ(allocations, (std::vector<std::pair<std::int64_t, std::size_t>>{{1, 0}, {2, 1}, {3, 2}}));
    EXPECT_EQ(published.size(), 3u);
    EXPECT_EQ(system->liveVirtualDisplays(), 3u);
    EXPECT_EQ(confirmCalls, 3);
    EXPECT_DOUBLE_EQ(confirmTimes[1] - confirmTimes[0], 0.125);
}

TEST_F(RestoreBatchTest, AFailedAllocationDropsEveryDisplayMadeBeforeIt) {
    auto batch = spawn(queue, RestoreBatch::restoreProfileBatch<Entry, std::size_t, std::string>(
                                  slots({1, 2, 3, 4}), allocator(3), confirmer(0), publisher()));
    finish(batch);
    EXPECT_EQ(kindOf(batch.error()), Kind::creationFailed);
    EXPECT_EQ(allocations.size(), 3u);  // the fourth is never attempted
    EXPECT_EQ(confirmCalls, 0);
    EXPECT_EQ(system->liveVirtualDisplays(), 0u);
    EXPECT_TRUE(published.empty());
}

TEST_F(RestoreBatchTest, CancellingRightAfterAnAllocationDropsThatDisplayToo) {
    // Declared first because the allocator below cancels through it. Slot 1 sleeps for 0.05 s, so
    // the handle has been assigned by the time slot 2 is reached.
    TaskHandle<std::string> batch;
    auto plain = allocator();
    // The second allocation finishes, but the user cancelled while it ran.
    std::function<Task<Entry>(const Slot&, const std::vector<Entry>&)> cancelling =
        [&](const Slot& slot, const std::vector<Entry>& earlier) {
            if (slot.number != 2) return plain(slot, earlier);
            allocations.push_back({slot.number, earlier.size()});
            batch.cancel();
            return makeAtOnce(system, slot);
        };
    batch = spawn(queue, RestoreBatch::restoreProfileBatch<Entry, std::size_t, std::string>(
                             slots({1, 2, 3}), cancelling, confirmer(0), publisher()));
    finish(batch);
    EXPECT_TRUE(isCancellation(batch.error()));
    EXPECT_EQ(allocations.size(), 2u);
    // Two displays were created and none is live: the second was finished when the cancel took
    // effect and still had to be dropped.
    EXPECT_EQ(system->createdDescriptors().size(), 2u);
    EXPECT_EQ(system->liveVirtualDisplays(), 0u);
    EXPECT_EQ(confirmCalls, 0);
}

TEST_F(RestoreBatchTest, ConfirmationThatNeverComesEndsAtTheDeadlineAfterRegularPolls) {
    double start = queue.now();
    auto batch = spawn(queue, RestoreBatch::restoreProfileBatch<Entry, std::size_t, std::string>(
                                  slots({1}), allocator(), confirmer(1000), publisher()));
    finish(batch);
    EXPECT_EQ(kindOf(batch.error()), Kind::layoutActivationTimeout);
    // Allocation took 0.05 s; then a poll every 125 ms for 5 s.
    EXPECT_EQ(confirmCalls, 40);
    EXPECT_DOUBLE_EQ(confirmTimes.front(), start + 0.05);
    EXPECT_EQ(system->liveVirtualDisplays(), 0u);
}

TEST_F(RestoreBatchTest, AProofThatArrivesAfterTheDeadlineIsNotPublished) {
    // The proof takes 6 s against a window of 5 s, so the time has to be checked again after the
    // confirm step returns, not just before it is called.
    auto batch = spawn(queue, RestoreBatch::restoreProfileBatch<Entry, std::size_t, std::string>(
                                  slots({1}), allocator(), confirmer(0, 6.0), publisher()));
    finish(batch);
    EXPECT_EQ(kindOf(batch.error()), Kind::layoutActivationTimeout);
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(system->liveVirtualDisplays(), 0u);
}

TEST_F(RestoreBatchTest, AnEmptyBatchPollsWithNoEntries) {
    // Without slots the confirm step still runs, and its proof of 0 entries is published like any
    // other.
    auto batch = spawn(queue, RestoreBatch::restoreProfileBatch<Entry, std::size_t, std::string>(
                                  {}, allocator(), confirmer(0), publisher()));
    finish(batch);
    EXPECT_EQ(batch.result(), "published 0");
    EXPECT_TRUE(allocations.empty());
}

// ---- The clean-up check ----------------------------------------------------------------------------

class CleanupCheckTest : public RestoreBatchTest {
protected:
    AdditionTopology baseline;
    // Its size is also the position in the script, so it must be cleared before each new check;
    // otherwise the next script would start part of the way through.
    std::vector<double> readTimes;

    void SetUp() override {
        baseline.primary = 1;
        baseline.displays[1].identity = "PANEL";
        baseline.displays[1].bounds = {{0, 0}, {1920, 1080}};
    }
    // Reads that answer in turn as `script` says: 'm' the baseline, 'x' something else, 'e' an
    // unreadable list, 'b' a busy reader, 't' a time-out, 'c' a cancellation; the last one repeats.
    std::function<Task<AdditionTopology>(double)> reader(std::string script) {
        return [this, script](double) {
            char next = script[std::min(readTimes.size(), script.size() - 1)];
            readTimes.push_back(queue.now());
            return reply(next, baseline);
        };
    }
    static Task<AdditionTopology> reply(char kind, AdditionTopology baseline) {
        co_await sleep(0.01);
        // A kind without a case, such as 'm', leaves the baseline as it is. The parameter is a
        // copy, so moving the origin for 'x' does not alter the fixture's own baseline.
        switch (kind) {
            case 'e': throw WorkspaceFailure(Kind::displayEnumerationFailed);
            case 'b': throw WorkspaceFailure(Kind::additionPreflightBusy);
            case 't': throw WorkspaceFailure(Kind::additionPreflightTimedOut);
            case 'c': throw CancellationError();
            case 'x': baseline.displays[1].bounds.origin.x = 5; break;
        }
        co_return baseline;
    }
    // Time-outs and cancellations from the reader must come back as false; if the check let them
    // through, result() would rethrow them here.
    bool check(std::string script, double window = 2.0) {
        auto handle = spawn(queue, RestoreBatch::confirmFailedRestoreCleanup(baseline, queue.now() + window, reader(script)));
        finish(handle);
        return handle.result();
    }
};

TEST_F(CleanupCheckTest, TwoConsecutiveMatchingReadsAreNeeded) {
    struct Case {
        const char* script;
        bool confirmed;
        std::size_t reads;  // 0: until the deadline
    };
    const Case cases[] = {
        {"m", true, 2},
        {"xmm", true, 3},
        {"mxmm", true, 4},
        {"bmm", true, 3},
        {"me", false, 0},       // a matching read, then only unreadable lists
        {"memememe", false, 0}, // matches separated by failures never count
        {"mbmbmbmb", false, 0},
        {"x", false, 0},
        {"t", false, 1},        // any other failure ends it at once
        {"mc", false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        readTimes.clear();
        EXPECT_EQ(check(c.script), c.confirmed);
        // A read and its pause take 0.135 s, so a window of 2 s has room for about 15 reads. More
        // than 10 shows that the check went on polling and did not give up early.
        if (c.reads) EXPECT_EQ(readTimes.size(), c.reads);
        else EXPECT_GT(readTimes.size(), 10u);
    }
}

TEST_F(CleanupCheckTest, ReadsAreAPauseApartAndNothingIsReadWithoutTime) {
    EXPECT_TRUE(check("m"));
    ASSERT_EQ(readTimes.size(), 2u);
    EXPECT_NEAR(readTimes[1] - readTimes[0], 0.01 + 0.125, 1e-9);

    readTimes.clear();
    EXPECT_FALSE(check("m", 0));
    EXPECT_TRUE(readTimes.empty());

    // The second match finishes after the deadline: not confirmed.
    readTimes.clear();
    // The first read ends at 0.01 s and the second runs from 0.135 s to 0.145 s, so it starts
    // inside the window of 0.14 s but ends outside it.
    EXPECT_FALSE(check("m", 0.14));
    EXPECT_EQ(readTimes.size(), 2u);
}

}  // namespace
}  // namespace quendrift::displays
