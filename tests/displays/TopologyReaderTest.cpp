/*
 * Drives single reads through success, timeout, a busy reader, cancellation and failure, on a
 * virtual clock that moves only when a test advances it. Tests that pass no worker finish a read
 * by draining the queue alone. Those that need a read caught midway pass a real worker thread,
 * hold it at a gate, and must open that gate before the result can come back. The caller's outcome
 * and the reader's own state are checked separately, because a caller can be released while the
 * reader is still occupied. The last tests check the permit's order of checks and the trace's
 * text.
 */
#include "displays/TopologyReader.hpp"

#include "platform/Cancellation.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "support/ThreadGate.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace quendrift::displays {
namespace {

using Reader = WorkspaceAdditionPreflight<int>;
using Kind = WorkspaceFailure::Kind;

using Gate = testing::ThreadGate;

// Rethrowing is the only way to look inside an exception_ptr. The pointer must not be null, since
// rethrowing a null one is undefined. Another exception type, such as a cancellation, gives
// nullopt and so matches no Kind.
std::optional<Kind> kindOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const WorkspaceFailure& failure) {
        return failure.kind();
    } catch (...) {
        return std::nullopt;
    }
}


class TopologyReaderTest : public ::testing::Test {
protected:
    // Starting at 100 makes the deadlines easy to read: a 5 second timeout ends at 105.
    sim::ManualQueue queue{100.0};
    Uuid revision = Uuid::random();
    // Atomic because a read may count on the worker thread while the test thread looks at the
    // total.
    std::atomic<int> reads{0};
    Gate gate;

    std::function<int()> counting(int value) {
        return [this, value] {
            ++reads;
            return value;
        };
    }
    // A read that holds its worker thread until the test opens the gate, then gives `value`.
    std::function<int()> gated(int value) {
        return [this, value] {
            gate.wait();
            return value;
        };
    }
    // Drops the time after the colon, so "deadline-fired:5000" becomes "deadline-fired" and tests
    // can compare the order of markers alone.
    std::vector<std::string> names(const TraceRef& trace) {
        std::vector<std::string> result;
        for (const auto& marker : trace->markers()) result.push_back(marker.substr(0, marker.find(':')));
        return result;
    }
};

TEST_F(TopologyReaderTest, DeadlineIsTheEarlierOfUntilAndTimeout) {
    Reader reader(queue);
    // The timeout would end at 105, but the until value of 102 comes first.
    auto withUntil = spawn(queue, reader.read(revision, 5, 102, nullptr, counting(1)));
    queue.runUntilIdle();
    ASSERT_TRUE(withUntil.isFinished());
    EXPECT_EQ(withUntil.result().deadline, 102);
    EXPECT_EQ(withUntil.result().snapshot, 1);
    auto withTimeout = spawn(queue, reader.read(revision, 5, Reader::distantFuture, nullptr, counting(2)));
    queue.runUntilIdle();
    EXPECT_EQ(withTimeout.result().deadline, 105);
    EXPECT_FALSE(reader.isReading());
}

TEST_F(TopologyReaderTest, NothingStartsWithoutTimeLeft) {
    Reader reader(queue);
    // With the clock at 100 these give deadlines of 100, 99 and 100. A deadline equal to the
    // present already counts as expired.
    for (auto [timeout, until] : {std::pair{5.0, 100.0}, std::pair{5.0, 99.0}, std::pair{0.0, Reader::distantFuture}}) {
        auto handle = spawn(queue, reader.read(revision, timeout, until, nullptr, counting(1)));
        queue.runUntilIdle();
        EXPECT_EQ(kindOf(handle.error()), Kind::additionPreflightTimedOut);
        EXPECT_FALSE(reader.isReading());
    }
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(queue.pendingTimers(), 0u);
}

TEST_F(TopologyReaderTest, ASecondReadIsBusyUntilTheFirstIsDelivered) {
    auto worker = std::make_shared<ThreadSerialQueue>(topologyReaderLabel);
    Reader reader(queue, worker);
    auto first = spawn(queue, reader.read(revision, 5, Reader::distantFuture, nullptr, gated(1)));
    queue.runUntilIdle();
    EXPECT_TRUE(reader.isReading());
    auto second = spawn(queue, reader.read(revision, 5, Reader::distantFuture, nullptr, counting(2)));
    queue.runUntilIdle();
    EXPECT_EQ(kindOf(second.error()), Kind::additionPreflightBusy);
    gate.open();
    // The result comes from a real thread, so draining the queue once could miss it; runUntil
    // keeps going until the condition holds.
    ASSERT_TRUE(queue.runUntil([&] { return first.isFinished(); }));
    EXPECT_EQ(first.result().snapshot, 1);
    EXPECT_FALSE(reader.isReading());
    auto third = spawn(queue, reader.read(revision, 5, Reader::distantFuture, nullptr, counting(3)));
    ASSERT_TRUE(queue.runUntil([&] { return third.isFinished(); }));
    EXPECT_EQ(third.result().snapshot, 3);
}

TEST_F(TopologyReaderTest, AReadThatOverrunsItsDeadlineIsDropped) {
    auto worker = std::make_shared<ThreadSerialQueue>(topologyReaderLabel);
    Reader reader(queue, worker);
    auto trace = std::make_shared<WorkspaceTopologyReadTrace>(queue);
    auto handle = spawn(queue, reader.read(revision, 5, Reader::distantFuture, trace, gated(7)));
    queue.runUntilIdle();
    // The worker must be inside the read before the clock moves, otherwise the order of the
    // markers below would depend on thread timing.
    gate.waitEntered();
    queue.advance(4.999);
    EXPECT_FALSE(handle.isFinished());
    queue.advance(0.001);
    ASSERT_TRUE(handle.isFinished());
    EXPECT_EQ(kindOf(handle.error()), Kind::additionPreflightTimedOut);
    EXPECT_TRUE(reader.isReading());  // the native read still runs
    gate.open();
    ASSERT_TRUE(queue.runUntil([&] { return !reader.isReading(); }));
    // There is no "main-actor-received" here: the late value is delivered, which frees the reader,
    // but the caller has already failed.
    EXPECT_EQ(names(trace), (std::vector<std::string>{"worker-start", "deadline-fired", "main-actor-failed",
                                                      "worker-returned", "main-actor-delivery"}));
    // The trace was created at 100 and the deadline fired at 105, hence 5000 milliseconds.
    EXPECT_EQ(trace->markers()[1], "deadline-fired:5000");
}

TEST_F(TopologyReaderTest, CancellationReleasesTheCallerAtOnce) {
    auto worker = std::make_shared<ThreadSerialQueue>(topologyReaderLabel);
    Reader reader(queue, worker);
    auto trace = std::make_shared<WorkspaceTopologyReadTrace>(queue);
    auto handle = spawn(queue, reader.read(revision, 5, Reader::distantFuture, trace, gated(7)));
    queue.runUntilIdle();
    gate.waitEntered();
    handle.cancel();
    queue.runUntilIdle();
    ASSERT_TRUE(handle.isFinished());
    EXPECT_TRUE(isCancellation(handle.error()));
    EXPECT_EQ(names(trace), (std::vector<std::string>{"worker-start", "cancelled", "main-actor-failed"}));
    // Cancelling freed the caller, not the reader: the held read still occupies it, so a new one
    // is refused as busy.
    auto next = spawn(queue, reader.read(revision, 5, Reader::distantFuture, nullptr, counting(1)));
    queue.runUntilIdle();
    EXPECT_EQ(kindOf(next.error()), Kind::additionPreflightBusy);
    gate.open();
    ASSERT_TRUE(queue.runUntil([&] { return !reader.isReading(); }));

    // A task cancelled before it reads starts nothing.
    auto early = spawn(queue, reader.read(revision, 5, Reader::distantFuture, nullptr, counting(1)));
    // Cancelled before the queue runs, so the task has had no chance to begin its read.
    early.cancel();
    queue.runUntilIdle();
    EXPECT_TRUE(isCancellation(early.error()));
    // Covers the busy attempt above as well: neither counting read was ever called.
    EXPECT_EQ(reads, 0);
}

TEST_F(TopologyReaderTest, SuccessfulReadMarkersAndErrors) {
    Reader reader(queue);
    auto trace = std::make_shared<WorkspaceTopologyReadTrace>(queue);
    auto handle = spawn(queue, reader.read(revision, 5, Reader::distantFuture, trace, [&] {
        trace->mark("display-online");
        return 3;
    }));
    queue.runUntilIdle();
    ASSERT_TRUE(handle.isFinished());
    EXPECT_EQ(names(trace), (std::vector<std::string>{"worker-start", "display-online", "worker-returned",
                                                      "main-actor-delivery", "main-actor-received"}));
    queue.advance(5);
    EXPECT_EQ(names(trace).back(), "deadline-fired");  // fires later and changes nothing

    // The explicit return type is needed: a body that only throws would deduce void, which does
    // not convert to a function returning int.
    auto failing = spawn(queue, reader.read(revision, 5, Reader::distantFuture, nullptr, []() -> int {
        throw WorkspaceFailure(Kind::noPrimaryDisplay);
    }));
    queue.runUntilIdle();
    EXPECT_EQ(kindOf(failing.error()), Kind::noPrimaryDisplay);
    EXPECT_FALSE(reader.isReading());
}

TEST_F(TopologyReaderTest, PermitValidation) {
    Reader::Permit permit{1, revision, 105};
    EXPECT_NO_THROW(permit.validate(revision, 104.9, false));
    // Returns what validate threw, or a null pointer if it passed.
    auto failure = [&](const Uuid& r, double now, bool cancelled) {
        try {
            permit.validate(r, now, cancelled);
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    };
    EXPECT_EQ(kindOf(failure(Uuid::random(), 104.9, false)), Kind::changedExistingDisplay);
    // The deadline itself is already too late: 104.9 passes, 105 does not.
    EXPECT_EQ(kindOf(failure(revision, 105, false)), Kind::additionPreflightTimedOut);
    // When several checks would fail, the order decides: expiry is reported before a changed
    // revision, and cancellation before both.
    EXPECT_EQ(kindOf(failure(Uuid::random(), 105, false)), Kind::additionPreflightTimedOut);
    EXPECT_TRUE(isCancellation(failure(Uuid::random(), 106, true)));
}

TEST_F(TopologyReaderTest, TraceMarkersAndSummary) {
    sim::ManualQueue clock(0.5);
    WorkspaceTopologyReadTrace trace(clock);
    EXPECT_EQ(trace.summary(), "uptime=0.5 elapsedMs=[]");
    // Elapsed times are cut to whole milliseconds, not rounded: 1.999 gives 1, and 1501.999 below
    // gives 1501. The uptime stays at the trace's creation time.
    clock.advance(0.001999);
    trace.mark("worker-start");
    clock.advance(1.5);
    trace.mark("worker-returned");
    EXPECT_EQ(trace.summary(), "uptime=0.5 elapsedMs=[worker-start:1,worker-returned:1501]");
    sim::ManualQueue whole(1000);
    EXPECT_EQ(WorkspaceTopologyReadTrace(whole).summary(), "uptime=1000.0 elapsedMs=[]");
}

}  // namespace
}  // namespace quendrift::displays
