/*
 * Checks the queue that tests use in place of a real event loop, then the repeating timer built on
 * such a queue. Posted jobs run when the queue is drained, while timers wait until a test advances
 * the clock, so firing times can be compared exactly. The last two tests put LateQueue between the
 * timer and the clock to show how the timer behaves when its wake-ups come late.
 */
#include "platform/SerialQueue.hpp"
#include "platform/sim/ManualQueue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quendrift {
namespace {

using sim::ManualQueue;

// The later timer is scheduled first, so the order must come from the due times. Starting at 100,
// the timers run at 101 and 102, and the clock still ends at 105.
TEST(ManualQueue, RunsPostedJobsInOrderAndTimersAtTheirDueTime) {
    ManualQueue queue(100.0);
    std::vector<std::string> seen;
    queue.after(2.0, [&] { seen.push_back("t2@" + std::to_string(int(queue.now()))); });
    queue.after(1.0, [&] {
        seen.push_back("t1@" + std::to_string(int(queue.now())));
        queue.post([&] { seen.push_back("post-from-t1"); });
    });
    queue.post([&] { seen.push_back("p1"); });
    queue.post([&] { seen.push_back("p2"); });

    // Draining does not move the clock, so neither timer may run yet.
    queue.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::string>{"p1", "p2"}));

    // Each timer sees its own due time as now(), not the end of the advance, and the job posted by
    // the first timer runs before the second timer.
    queue.advance(5.0);
    EXPECT_EQ(seen, (std::vector<std::string>{"p1", "p2", "t1@101", "post-from-t1", "t2@102"}));
    EXPECT_DOUBLE_EQ(queue.now(), 105.0);
}

TEST(ManualQueue, CancelledWorkItemNeverRuns) {
    ManualQueue queue;
    int runs = 0;
    WorkItem item = queue.after(1.0, [&] { ++runs; });
    EXPECT_TRUE(item.isPending());
    item.cancel();
    queue.advance(10);
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(item.isPending());
    EXPECT_EQ(queue.pendingTimers(), 0u);
}

TEST(ManualQueue, TimersWithTheSameDueTimeRunInSchedulingOrder) {
    ManualQueue queue;
    std::string order;
    for (char c : std::string("abcde")) queue.after(3.0, [&order, c] { order += c; });
    queue.advance(3.0);
    EXPECT_EQ(order, "abcde");
}

// Sleep adds 600 to the continuous clock alone (50 to 650), while advance moves both clocks.
TEST(ManualQueue, SleepMovesOnlyTheContinuousClock) {
    ManualQueue queue(50);
    queue.sleepFor(600);
    EXPECT_DOUBLE_EQ(queue.now(), 50);
    EXPECT_DOUBLE_EQ(queue.continuousNow(), 650);
    queue.advance(10);
    EXPECT_DOUBLE_EQ(queue.continuousNow(), 660);
}

TEST(ManualQueue, SerialQueueJobsRunInOrderInsideTheDrain) {
    ManualQueue queue;
    auto video = queue.makeSerialQueue("dev.quendrift.video");
    std::vector<int> seen;
    // async only queues the job, so i is captured by value: the loop is over by the time the jobs
    // run.
    for (int i = 0; i < 3; ++i)
        video->async([&, i] {
            EXPECT_TRUE(video->isCurrent());
            seen.push_back(i);
        });
    EXPECT_FALSE(video->isCurrent());
    queue.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST(ManualQueue, RunUntilTakesPostsFromOtherThreads) {
    ManualQueue queue;
    bool delivered = false;
    std::thread worker([&] { queue.post([&] { delivered = true; }); });
    // The 5.0 bounds the wait, so a lost post fails the test instead of hanging it. An ASSERT here
    // could return before join, and destroying a joinable thread ends the process.
    EXPECT_TRUE(queue.runUntil([&] { return delivered; }, 5.0));
    worker.join();
}

TEST(RepeatingTimer, FiresEveryIntervalUntilStoppedFromItsOwnCallback) {
    ManualQueue queue(0);
    std::vector<double> times;
    RepeatingTimer timer;
    // The timer is declared first and assigned afterwards because its callback refers to it by
    // name to stop it.
    timer = RepeatingTimer(queue, 2.0, [&] {
        times.push_back(queue.now());
        if (times.size() == 3) timer.stop();
    });
    queue.advance(20);
    EXPECT_EQ(times, (std::vector<double>{2, 4, 6}));
    EXPECT_FALSE(timer.isRunning());
}

TEST(RepeatingTimer, DestroyingTheTimerStopsIt) {
    ManualQueue queue(0);
    int fired = 0;
    {
        RepeatingTimer timer(queue, 1.0, [&] { ++fired; });
        // Firings at 1 and 2. The timer goes out of scope at 2.5, so the later advance to 12.5
        // must add none.
        queue.advance(2.5);
    }
    queue.advance(10);
    EXPECT_EQ(fired, 2);
}


// A main queue whose timers fire late, as a busy event loop wakes after a timer's due time: every
// timer by `lateness`, and the timer armed `stallAt`-th (counting from 1) by `stall` more.
class LateQueue final : public MainQueue {
public:
    LateQueue(ManualQueue& inner, double lateness) : inner_(inner), lateness_(lateness) {}
    // 0 means no stall, since the count of armed timers starts at 1.
    int stallAt = 0;
    double stall = 0;

    void post(std::function<void()> fn) override { inner_.post(std::move(fn)); }
    WorkItem after(double seconds, std::function<void()> fn) override {
        ++armed_;
        return inner_.after(seconds + lateness_ + (armed_ == stallAt ? stall : 0), std::move(fn));
    }
    // Reports the true time, so a timer that fires late can see how late it is.
    double now() const override { return inner_.now(); }
    double continuousNow() const override { return inner_.continuousNow(); }
    std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label) override {
        return inner_.makeSerialQueue(label);
    }
    bool isCurrent() const override { return inner_.isCurrent(); }

private:
    ManualQueue& inner_;
    double lateness_;
    int armed_ = 0;
};

TEST(RepeatingTimer, KeepsItsRateOnAbsoluteDeadlinesWhenTheLoopWakesLate) {
    ManualQueue inner(0);
    LateQueue queue(inner, 0.002);
    std::vector<double> times;
    RepeatingTimer timer(queue, 1.0 / 60, [&] { times.push_back(inner.now()); });
    // Firing k comes at k/60 + 0.002. The 600th would fall at 10.002, just past the end, which
    // leaves 599.
    inner.advance(10);
    // Timed from each firing, the 2 ms would add up to 535 firings in 10 s.
    ASSERT_EQ(times.size(), 599u);
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], double(i + 1) / 60 + 0.002, 1e-9) << i;
}

TEST(RepeatingTimer, SkipsTheSlotsAStalledLoopMissedInsteadOfBursting) {
    ManualQueue inner(0);
    LateQueue queue(inner, 0);
    queue.stallAt = 3;
    queue.stall = 0.105;  // the third firing comes at 0.155 s, past the slots at 4/60 … 9/60
    std::vector<double> times;
    RepeatingTimer timer(queue, 1.0 / 60, [&] { times.push_back(inner.now()); });
    // After the stall the next free slot is 10/60, about 0.167, not 0.155 plus one interval. The
    // end at 0.21 lies between 12/60 = 0.2 and 13/60, so exactly six firings fit.
    inner.advance(0.21);
    const std::vector<double> expected{1.0 / 60, 2.0 / 60, 3.0 / 60 + 0.105, 10.0 / 60, 11.0 / 60, 12.0 / 60};
    ASSERT_EQ(times.size(), expected.size());
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], expected[i], 1e-9) << i;
}

}  // namespace
}  // namespace quendrift
