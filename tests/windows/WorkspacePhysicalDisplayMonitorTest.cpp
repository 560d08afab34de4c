/*
 * Checks how a physical display status is published and confirmed while the classification behind
 * it is slow, stopped or asked for again. The fixture drives a main queue by hand and lets the
 * classification run on a reader thread that a gate can hold. An answer travels from that thread
 * to the main queue, and the fixture records each published status and confirmed value. Most steps
 * depend on order: refresh, run the queue to start the read, wait until the gate is entered, act,
 * then open it and settle. The last test uses the default classification over simulated displays.
 */
#include "windows/WorkspacePhysicalDisplayMonitor.hpp"

#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/SimDisplaySystem.hpp"
#include "support/ThreadGate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace quendrift::windows {
namespace {

using Physical = displays::WorkspacePhysicalDisplay;
using testing::ThreadGate;

// Gives text so that whole histories compare as lists of strings. An empty optional becomes
// "absent", which must stay distinct from "unavailable": the first is an answer not yet given, the
// second a read that gave none.
std::string describe(const std::optional<Physical>& status) {
    if (!status) return "absent";
    switch (status->kind()) {
    case Physical::Kind::unavailable: return "unavailable";
    case Physical::Kind::multiple: return "multiple " + std::to_string(status->count());
    case Physical::Kind::mirrored: return "mirrored";
    case Physical::Kind::inactive: return "inactive";
    case Physical::Kind::independent: return "independent " + std::to_string(status->displayID());
    }
    // Reached only by a value outside the listed kinds. Without a default label, a compiler can
    // warn when a new kind is missing above.
    return "?";
}

// The classification runs on a real reader thread; its first call waits at the gate, later calls answer
// at once with the number of the call as a display count.
class WorkspacePhysicalDisplayMonitorTest : public ::testing::Test {
protected:
    sim::ManualQueue queue{100.0};
    ThreadGate gate;
    // Atomic because the reader thread increments it while the test thread compares it.
    std::atomic<int> reads{0};
    std::shared_ptr<ThreadSerialQueue> readerQueue = std::make_shared<ThreadSerialQueue>("test.physical-display-reader");
    // The classification captures the fixture and uses the gate and the counter, so both are
    // declared before the monitor and destroyed after it.
    std::shared_ptr<WorkspacePhysicalDisplayMonitor> monitor = WorkspacePhysicalDisplayMonitor::make(
        queue, 5.0,
        [this] {
            // The count tells which call answered: call 1 gives "multiple 2", call 2 gives
            // "multiple 3".
            int call = ++reads;
            if (call == 1) gate.wait();
            return Physical::multiple(call + 1);
        },
        readerQueue);
    std::vector<std::string> published;
    // Declared after `published`, so the subscription ends before the vector it writes to is
    // destroyed. Subscribing itself records nothing; the first "absent" in the expected lists
    // comes from the first refresh.
    Subscription recording = monitor->status().observe([this](const auto& status) { published.push_back(describe(status)); });
    std::vector<std::string> confirmed;

    WorkspacePhysicalDisplayMonitor::OnConfirmed confirm(std::string name) {
        return [this, name](const Physical& value) { confirmed.push_back(name + ": " + describe(value)); };
    }
    // The classification under way has returned and its answer reached the main queue.
    void readerDone() {
        // The reader has to finish first, so that its answer is already posted when the main queue
        // is drained.
        testing::waitForQueuedJobs(*readerQueue);
        queue.runUntilIdle();
    }
    // Waits for the monitor's loop, not for the reader thread: after a stop it can succeed while a
    // classification is still held at the gate.
    bool settled() {
        return queue.runUntil([&] { return !monitor->isReading(); });
    }
};

TEST_F(WorkspacePhysicalDisplayMonitorTest, ABurstOfRefreshesDuringOneReadCostsOneMoreReadForTheNewest) {
    monitor->refresh(confirm("first"));
    queue.runUntilIdle();
    // Without this wait, the next two refreshes could come before the first classification has
    // begun.
    gate.waitEntered();
    monitor->refresh(confirm("second"));
    monitor->refresh(confirm("third"));
    EXPECT_EQ(describe(monitor->status().get()), "absent");
    gate.open();
    ASSERT_TRUE(settled());
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(describe(monitor->status().get()), "multiple 3");
    EXPECT_EQ(confirmed, (std::vector<std::string>{"third: multiple 3"}));
    // Each of the three refreshes publishes "absent". The first read's "multiple 2" is outdated
    // when it returns, so it is neither published nor confirmed.
    EXPECT_EQ(published, (std::vector<std::string>{"absent", "absent", "absent", "multiple 3"}));
}

TEST_F(WorkspacePhysicalDisplayMonitorTest, AClosureThatRefreshesAgainSeesTheStatusSetFirst) {
    gate.open();
    monitor->refresh([this](const Physical& value) {
        confirmed.push_back("first: " + describe(value) + ", status " + describe(monitor->status().get()));
        // This refresh clears the status again, which is why the line above reads it first.
        monitor->refresh(confirm("second"));
    });
    ASSERT_TRUE(settled());
    EXPECT_EQ(confirmed, (std::vector<std::string>{"first: multiple 2, status multiple 2", "second: multiple 3"}));
    EXPECT_EQ(published, (std::vector<std::string>{"absent", "multiple 2", "absent", "multiple 3"}));
}

TEST_F(WorkspacePhysicalDisplayMonitorTest, StopDuringAReadPublishesNothing) {
    monitor->refresh(confirm("first"));
    queue.runUntilIdle();
    gate.waitEntered();
    monitor->stop();
    EXPECT_EQ(describe(monitor->status().get()), "absent");
    ASSERT_TRUE(settled());  // the loop ends at once, while the classification still runs
    gate.open();
    readerDone();  // its answer came and was dropped
    EXPECT_EQ(describe(monitor->status().get()), "absent");
    EXPECT_TRUE(confirmed.empty());
    // One "absent" comes from the refresh, the other from the stop.
    EXPECT_EQ(published, (std::vector<std::string>{"absent", "absent"}));
}

TEST_F(WorkspacePhysicalDisplayMonitorTest, ARefreshRightAfterStopFindsTheReaderBusy) {
    monitor->refresh(confirm("first"));
    queue.runUntilIdle();
    gate.waitEntered();
    monitor->stop();
    monitor->refresh(confirm("second"));
    ASSERT_TRUE(queue.runUntil([&] { return monitor->status().get().has_value(); }));
    EXPECT_EQ(describe(monitor->status().get()), "unavailable");  // the stopped read still runs
    EXPECT_TRUE(confirmed.empty());
    gate.open();
    readerDone();
    ASSERT_TRUE(settled());
    // Once that read has returned, the reader answers again.
    monitor->refresh(confirm("third"));
    ASSERT_TRUE(settled());
    // The second refresh found the reader busy and never called the classification, so the third
    // one is call 2 and gets "multiple 3".
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(confirmed, (std::vector<std::string>{"third: multiple 3"}));
}

TEST_F(WorkspacePhysicalDisplayMonitorTest, AClassificationPastTheDeadlineIsUnavailable) {
    monitor->refresh(confirm("first"));
    queue.runUntilIdle();
    gate.waitEntered();
    queue.advance(4.999);
    EXPECT_EQ(describe(monitor->status().get()), "absent");
    // 4.999 + 0.001 reaches the 5.0 passed to `make`: the boundary itself is already too late.
    queue.advance(0.001);
    EXPECT_EQ(describe(monitor->status().get()), "unavailable");
    gate.open();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(confirmed.empty());
}

// The default classification over the simulated computer's displays.
TEST(WorkspacePhysicalDisplayMonitorOnTheComputerTest, ClassifiesThePhysicalDisplays) {
    sim::ManualQueue queue;
    sim::SimDisplaySystem system(queue);
    auto monitor = WorkspacePhysicalDisplayMonitor::make(queue, system);
    auto builtin = sim::SimDisplaySystem::monitor("Built-in", 1);
    builtin.builtin = true;
    auto first = system.plugIn(builtin);

    std::optional<Physical> confirmed;
    monitor->refresh();
    // The refresh has only scheduled the read; the status stays empty until the queue runs.
    EXPECT_EQ(monitor->status().get(), std::nullopt);
    queue.runUntilIdle();
    EXPECT_EQ(monitor->status().get(), Physical::independent(first));

    auto own = sim::SimDisplaySystem::monitor("Pelmora", 1);
    own.vendor = 0x514E;
    own.model = 0x4453;
    auto virtualDisplay = system.plugIn(own);
    system.mirror(virtualDisplay, first);
    monitor->refresh([&](const Physical& value) { confirmed = value; });
    queue.runUntilIdle();
    EXPECT_EQ(monitor->status().get(), Physical::mirrored());
    EXPECT_EQ(confirmed, Physical::mirrored());

    system.mirror(virtualDisplay, platform::nullDisplay);
    system.plugIn(sim::SimDisplaySystem::monitor("External", 2));
    monitor->refresh();
    queue.runUntilIdle();
    // Three displays are plugged in, but the one given its own vendor and model is not counted.
    EXPECT_EQ(monitor->status().get(), Physical::multiple(2));

    // A read of the system that blocks: answered within five seconds, unavailable at five.
    for (double took : {4.99, 5.0}) {
        SCOPED_TRACE(took);
        system.setReadHook([&queue, took, once = true]() mutable {
            // Stalls on the first look at the system only, so a classification that looks several
            // times is still delayed by `took` just once.
            if (std::exchange(once, false)) queue.stall(took);
        });
        monitor->refresh();
        queue.runUntilIdle();
        EXPECT_EQ(monitor->status().get(), took < 5 ? std::optional(Physical::multiple(2)) : std::optional(Physical::unavailable()));
        system.setReadHook(nullptr);
        queue.advance(took);  // the reader is free again
    }
}

}  // namespace
}  // namespace quendrift::windows
