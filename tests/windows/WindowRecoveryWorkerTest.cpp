#include "windows/WindowRecoveryWorker.hpp"

#include "platform/sim/ManualQueue.hpp"
#include "support/ThreadGate.hpp"

#include <gtest/gtest.h>

#include <atomic>

// The jobs run on a real thread, so that the currency test, the job's result and the caller's release
// cross threads as in production (these tests run under ThreadSanitizer too); time is the manual queue's.
namespace quendrift::windows {
namespace {

using testing::ThreadGate;

class WindowRecoveryWorkerTest : public ::testing::Test {
protected:
    // A test that stopped at a failed assertion may leave a job waiting at the gate: let it return
    // before the gate and the counters it uses are gone, so that the test fails instead of hanging.
    ~WindowRecoveryWorkerTest() override {
        gate.open();
        testing::waitForQueuedJobs(*serial);
    }

    sim::ManualQueue queue{100.0};
    std::shared_ptr<ThreadSerialQueue> serial = std::make_shared<ThreadSerialQueue>(windowRecoveryQueueLabel);
    std::unique_ptr<WindowRecoveryWorker> worker = std::make_unique<WindowRecoveryWorker>(queue, serial);
    ThreadGate gate;
    std::atomic<int> runs{0};
    std::atomic<bool> currentAfterGate{true};

    // A job that waits at the gate, then notes whether it is still current and gives `value`.
    WindowRecoveryWorker::Job<int> gated(int value) {
        return [this, value](std::function<bool()> isCurrent) -> std::optional<int> {
            ++runs;
            gate.wait();
            currentAfterGate = isCurrent();
            return value;
        };
    }
    WindowRecoveryWorker::Job<int> counted(int value) {
        return [this, value](std::function<bool()>) -> std::optional<int> {
            ++runs;
            return value;
        };
    }
    bool idle() {
        return queue.runUntil([&] { return !worker->isRunning(); });
    }
};

TEST_F(WindowRecoveryWorkerTest, AJobInTimeGivesItsValue) {
    auto handle = spawn(queue, worker->perform<int>(gated(7)));
    queue.runUntilIdle();
    gate.waitEntered();
    EXPECT_TRUE(worker->isRunning());
    EXPECT_FALSE(handle.isFinished());
    gate.open();
    ASSERT_TRUE(queue.runUntil([&] { return handle.isFinished(); }));
    EXPECT_EQ(handle.result(), 7);
    EXPECT_TRUE(currentAfterGate);
    EXPECT_FALSE(worker->isRunning());
}

TEST_F(WindowRecoveryWorkerTest, AJobPastTheDeadlineIsDroppedAndKeepsTheWorkerBusyUntilItReturns) {
    auto slow = spawn(queue, worker->perform<int>(gated(7)));
    queue.runUntilIdle();
    gate.waitEntered();
    queue.advance(1.999);
    EXPECT_FALSE(slow.isFinished());
    queue.advance(0.001);  // the default deadline
    ASSERT_TRUE(slow.isFinished());
    EXPECT_EQ(slow.result(), std::nullopt);
    EXPECT_TRUE(worker->isRunning());

    // Busy: the next caller gets nothing at once and its job never runs.
    auto refused = spawn(queue, worker->perform<int>(counted(8)));
    queue.runUntilIdle();
    ASSERT_TRUE(refused.isFinished());
    EXPECT_EQ(refused.result(), std::nullopt);

    gate.open();
    ASSERT_TRUE(idle());
    EXPECT_FALSE(currentAfterGate);
    EXPECT_EQ(slow.result(), std::nullopt);  // the late value went nowhere
    EXPECT_EQ(runs, 1);

    auto next = spawn(queue, worker->perform<int>(counted(9)));
    ASSERT_TRUE(queue.runUntil([&] { return next.isFinished(); }));
    EXPECT_EQ(next.result(), 9);
}

TEST_F(WindowRecoveryWorkerTest, AValueThatReachesTheMainQueueAtTheDeadlineIsDropped) {
    auto handle = spawn(queue, worker->perform<int>(1.0, gated(7)));
    queue.runUntilIdle();
    gate.open();
    testing::waitForQueuedJobs(*serial);  // the job returned well in time, its result waits on the main queue
    queue.stall(1.0);     // which is busy until the deadline
    queue.runUntilIdle();
    ASSERT_TRUE(handle.isFinished());
    EXPECT_EQ(handle.result(), std::nullopt);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(worker->isRunning());
}

TEST_F(WindowRecoveryWorkerTest, CancelReleasesTheCallerAtOnceAndTellsTheJob) {
    worker->cancel();  // idle: nothing happens
    EXPECT_FALSE(worker->isRunning());

    std::atomic<bool> released{false};
    // The job asks its currency test from its own thread while the main queue cancels.
    auto handle = spawn(queue, worker->perform<int>([&](std::function<bool()> isCurrent) -> std::optional<int> {
        gate.wait();
        while (isCurrent()) {
        }
        released = true;
        return 5;
    }));
    queue.runUntilIdle();
    gate.waitEntered();
    gate.open();
    worker->cancel();
    queue.runUntilIdle();
    ASSERT_TRUE(handle.isFinished());
    EXPECT_EQ(handle.result(), std::nullopt);
    ASSERT_TRUE(idle());
    EXPECT_TRUE(released);
    EXPECT_EQ(handle.result(), std::nullopt);
}

TEST_F(WindowRecoveryWorkerTest, ACancelledCallingTaskCancelsTheJob) {
    auto handle = spawn(queue, worker->perform<int>(gated(3)));
    queue.runUntilIdle();
    gate.waitEntered();
    handle.cancel();
    queue.runUntilIdle();
    ASSERT_TRUE(handle.isFinished());
    EXPECT_THROW(handle.result(), CancellationError);
    EXPECT_TRUE(worker->isRunning());
    gate.open();
    ASSERT_TRUE(idle());
    EXPECT_FALSE(currentAfterGate);
}

TEST_F(WindowRecoveryWorkerTest, AZeroTimeoutNeverRunsTheJob) {
    auto handle = spawn(queue, worker->perform<int>(0.0, counted(4)));
    queue.runUntilIdle();
    testing::waitForQueuedJobs(*serial);
    ASSERT_TRUE(idle());
    ASSERT_TRUE(handle.isFinished());
    EXPECT_EQ(handle.result(), std::nullopt);
    EXPECT_EQ(runs, 0);
}

TEST_F(WindowRecoveryWorkerTest, AWorkerReleasedDuringAJobStillReleasesItsCaller) {
    auto handle = spawn(queue, worker->perform<int>(gated(6)));
    queue.runUntilIdle();
    gate.waitEntered();
    worker.reset();
    queue.advance(2.0);
    ASSERT_TRUE(handle.isFinished());
    EXPECT_EQ(handle.result(), std::nullopt);
    gate.open();
    testing::waitForQueuedJobs(*serial);
    queue.runUntilIdle();  // the job's late result finds no worker
    EXPECT_FALSE(currentAfterGate);
}

}  // namespace
}  // namespace quendrift::windows
