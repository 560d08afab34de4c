/*
 * Coroutine tasks are run here on a ManualQueue whose clock moves only when a test advances it, so
 * sleeps of hours cost no real time. Each test spawns a small coroutine on the queue, drives the
 * queue, and then reads the outcome through the task's handle: a value, an exception, or a flag
 * set from inside the coroutine. The tests cover nesting, sleeping, cancellation, deadlines and
 * callbacks, and when a suspended task's frame is destroyed. A task makes progress only while the
 * queue runs, so a result is read only after the queue has been driven far enough.
 */
#include "platform/Task.hpp"
#include "platform/sim/ManualQueue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace quendrift {
namespace {

using sim::ManualQueue;

Task<int> sleepThenReturn(double seconds, int value) {
    co_await sleep(seconds);
    co_return value;
}

Task<int> sumOfChildren(std::vector<double>* wakeTimes) {
    MainQueue& queue = co_await currentQueue();
    int a = co_await sleepThenReturn(1.5, 2);
    wakeTimes->push_back(queue.now());
    int b = co_await sleepThenReturn(2.5, 3);
    wakeTimes->push_back(queue.now());
    co_return a + b;
}

TEST(Task, NestedTasksSleepOnTheVirtualClock) {
    ManualQueue queue(10);
    std::vector<double> wakes;
    auto handle = spawn(queue, sumOfChildren(&wakes));
    EXPECT_FALSE(handle.isFinished());
    queue.advance(1.0);
    EXPECT_TRUE(wakes.empty());
    queue.advance(10.0);
    ASSERT_TRUE(handle.isFinished());
    EXPECT_EQ(handle.result(), 5);
    EXPECT_EQ(wakes, (std::vector<double>{11.5, 14.0}));
}

// The shape of host-key provisioning: retry after 60 s, doubling up to 3600 s. An hour and more of
// virtual time runs in the time it takes to resume a coroutine a few times.
Task<int> backOff(std::vector<double>* attempts, int succeedOnAttempt) {
    MainQueue& queue = co_await currentQueue();
    double delay = 60;
    for (int attempt = 1;; ++attempt) {
        attempts->push_back(queue.now());
        // Tested before the sleep, so the successful attempt ends the task with no further wait:
        // ten attempts take nine delays.
        if (attempt == succeedOnAttempt) co_return attempt;
        co_await sleep(delay);
        delay = std::min(delay * 2, 3600.0);
    }
}

TEST(Task, OneHourBackOffScheduleRunsInVirtualTime) {
    ManualQueue queue(0);
    std::vector<double> attempts;
    auto handle = spawn(queue, backOff(&attempts, 10));
    // Six hours are 21600 s, which leaves room for the tenth attempt at 14580 s.
    queue.advance(6 * 3600.0);
    ASSERT_TRUE(handle.isFinished());
    EXPECT_EQ(handle.result(), 10);
    // 0, +60, +120, +240, +480, +960, +1920, +3600 (capped), +3600, +3600
    EXPECT_EQ(attempts, (std::vector<double>{0, 60, 180, 420, 900, 1860, 3780, 7380, 10980, 14580}));
}

Task<void> sleepForever(bool* reachedEnd, bool* sawCancellation) {
    try {
        co_await sleep(1e9);
        *reachedEnd = true;
    } catch (const CancellationError&) {
        *sawCancellation = true;
        // Rethrown so that the task itself ends as cancelled; if it were swallowed here,
        // handle.result() would have no CancellationError to throw.
        throw;
    }
}

TEST(Task, CancellationWakesASleepAtOnceWithCancellationError) {
    ManualQueue queue(0);
    bool reachedEnd = false, sawCancellation = false;
    auto handle = spawn(queue, sleepForever(&reachedEnd, &sawCancellation));
    // Brings the task to its sleep first, so that the cancellation meets a parked sleep and not a
    // task that has yet to start.
    queue.runUntilIdle();
    handle.cancel();
    queue.runUntilIdle();  // no time passes
    ASSERT_TRUE(handle.isFinished());
    EXPECT_TRUE(sawCancellation);
    EXPECT_FALSE(reachedEnd);
    EXPECT_THROW(handle.result(), CancellationError);
    EXPECT_EQ(queue.pendingTimers(), 0u);
}

Task<bool> pollCancellation() { co_return co_await isCancelled(); }

TEST(Task, IsCancelledPollsWithoutSuspendingOrThrowing) {
    ManualQueue queue(0);
    auto cancelled = spawn(queue, pollCancellation());
    auto running = spawn(queue, pollCancellation());
    cancelled.cancel();  // before it first runs
    queue.runUntilIdle();
    EXPECT_TRUE(cancelled.result());
    EXPECT_FALSE(running.result());
}

struct DeadlineCase {
    std::string name;
    double workSeconds;
    double deadline;
    bool cancelOuterAt1s;
    std::string expected;  // "value", "deadline", "cancelled"
    friend void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }
};

// Turns each way out into a word that the case table can compare. Both exceptions are caught here,
// so result() returns a string even when the task was cancelled from outside.
Task<std::string> runWithDeadline(double work, double deadline) {
    try {
        int v = co_await withDeadline(deadline, sleepThenReturn(work, 7));
        co_return v == 7 ? "value" : "wrong";
    } catch (const DeadlineExceeded&) {
        co_return "deadline";
    } catch (const CancellationError&) {
        co_return "cancelled";
    }
}

class Deadline : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(Deadline, EndsTheWorkAsExpected) {
    const auto& c = GetParam();
    ManualQueue queue(0);
    auto handle = spawn(queue, runWithDeadline(c.workSeconds, c.deadline));
    // At 1 s neither the 5 s deadline nor the 8 s of work has come due, so only the outer
    // cancellation can have ended the wait.
    if (c.cancelOuterAt1s) {
        queue.advance(1.0);
        handle.cancel();
    }
    queue.advance(100);
    ASSERT_TRUE(handle.isFinished());
    EXPECT_EQ(handle.result(), c.expected);
    EXPECT_EQ(queue.pendingTimers(), 0u) << "the deadline timer or the sleep was left behind";
}

INSTANTIATE_TEST_SUITE_P(Task, Deadline,
                         ::testing::Values(DeadlineCase{"finishesInTime", 2, 5, false, "value"},
                                           DeadlineCase{"runsOut", 8, 5, false, "deadline"},
                                           DeadlineCase{"outerCancellationIsNotADeadline", 8, 5, true, "cancelled"}),
                         [](const auto& info) { return info.param.name; });

// The doubling shows that the coroutine went on after the wait: an answer of 21 must come out as
// 42.
Task<int> awaitCallback(std::function<void(Continuation<int>)> start) {
    int value = co_await suspendUntil<int>(std::move(start));
    co_return value * 2;
}

TEST(Task, ContinuationResumedFromAnotherThreadResumesOnTheQueue) {
    ManualQueue queue(0);
    std::thread worker;
    auto handle = spawn(queue, awaitCallback([&](Continuation<int> c) {
                            worker = std::thread([c] {
                                c.resume(21);
                                c.resume(99);  // a second answer is ignored
                            });
                        }));
    EXPECT_TRUE(queue.runUntil([&] { return handle.isFinished(); }, 10));
    // The worker is created when the queue runs the task, so the join has to come after runUntil.
    // A std::thread destroyed while still joinable would terminate the program.
    worker.join();
    EXPECT_EQ(handle.result(), 42);
}

TEST(Task, CancellingAWaitOnACallbackIgnoresTheLateAnswer) {
    ManualQueue queue(0);
    std::optional<Continuation<int>> stored;
    auto handle = spawn(queue, awaitCallback([&](Continuation<int> c) { stored = c; }));
    queue.runUntilIdle();
    handle.cancel();
    queue.runUntilIdle();
    EXPECT_THROW(handle.result(), CancellationError);
    // A continuation may outlive the wait it belonged to; resume then returns false to say that
    // the answer was not taken.
    EXPECT_FALSE(stored->resume(1));
}

// Reports the end of a coroutine frame: as a local that lives across a co_await, it is destroyed
// either when the body finishes or when the suspended frame is destroyed.
struct Sentinel {
    bool* destroyed;
    ~Sentinel() { *destroyed = true; }
};

Task<int> holdSentinel(bool* destroyed, std::function<void(Continuation<int>)> start) {
    Sentinel sentinel{destroyed};
    co_return co_await suspendUntil<int>(std::move(start));
}

TEST(Task, AnAbandonedContinuationDestroysTheTaskFrame) {
    ManualQueue queue(0);
    bool destroyed = false;
    std::optional<Continuation<int>> stored;
    {
        auto handle = spawn(queue, holdSentinel(&destroyed, [&](Continuation<int> c) { stored = c; }));
        queue.runUntilIdle();
    }
    EXPECT_FALSE(destroyed) << "the pending continuation keeps the task";
    // With the handle gone as well, this was the last thing that could resume the task, so
    // dropping it destroys the frame.
    stored.reset();
    EXPECT_TRUE(destroyed);
}

Task<void> sentinelSleep(bool* destroyed) {
    Sentinel sentinel{destroyed};
    co_await sleep(1e9);
}

TEST(Task, AFrameParkedInASleepIsDestroyedWithTheQueue) {
    bool destroyed = false;
    {
        // The queue lives in an inner scope and the flag outside it, because the sentinel writes
        // the flag while the queue is being destroyed.
        ManualQueue queue(0);
        spawn(queue, sentinelSleep(&destroyed));
        queue.runUntilIdle();
        EXPECT_FALSE(destroyed);
    }
    EXPECT_TRUE(destroyed);
}

TEST(Task, AContinuationDroppedAtOnceAbandonsTheTask) {
    ManualQueue queue(0);
    bool destroyed = false;
    // The callback takes the continuation by value and returns without storing it, so nothing is
    // left that could answer.
    spawn(queue, holdSentinel(&destroyed, [](Continuation<int>) {}));
    queue.runUntilIdle();
    EXPECT_TRUE(destroyed);
}

Task<int> failing() {
    co_await sleep(1);
    throw std::runtime_error("boom");
}

Task<std::string> catchChildError() {
    try {
        co_await failing();
        co_return "no error";
    } catch (const std::runtime_error& e) {
        co_return e.what();
    }
}

TEST(Task, ChildErrorsReachTheAwaitingTask) {
    ManualQueue queue(0);
    auto handle = spawn(queue, catchChildError());
    queue.advance(2);
    EXPECT_EQ(handle.result(), "boom");
}

Task<int> awaitOther(TaskHandle<int> other) {
    int v = co_await other;
    co_return v + 1;
}

// The first task ends at 3 s: at 2 s the second is still waiting, and by 4 s it has resumed with
// 10 and returned 11. The same handle serves an awaiting task and an observer at once.
TEST(Task, AHandleCanBeAwaitedAndObserved) {
    ManualQueue queue(0);
    auto first = spawn(queue, sleepThenReturn(3, 10));
    auto second = spawn(queue, awaitOther(first));
    bool observed = false;
    first.onFinish([&] { observed = true; });
    queue.advance(2);
    EXPECT_FALSE(second.isFinished());
    queue.advance(2);
    EXPECT_TRUE(observed);
    EXPECT_EQ(second.result(), 11);
}

TEST(Task, ParentScopeCancellationReachesSpawnedChild) {
    ManualQueue queue(0);
    auto parent = CancelScope::make();
    bool end = false, cancelled = false;
    auto child = spawn(queue, sleepForever(&end, &cancelled), parent);
    queue.runUntilIdle();
    // Only the scope is cancelled, never the child's own handle, so the flag shows that the
    // cancellation travelled down from the parent.
    parent->cancel();
    queue.runUntilIdle();
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(child.isFinished());
}

}  // namespace
}  // namespace quendrift
