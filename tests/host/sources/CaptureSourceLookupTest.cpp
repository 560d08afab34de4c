/*
 * Drives one shared lookup on a hand-moved clock, with a query that stays open until the test
 * answers it, and checks which caller gets which outcome and when. A read is spawned as a
 * coroutine that records its result in an Answer, while the query's replies collect in the Script.
 * After an answer or a failure the queue has to run before the callers' records are checked. Time
 * moves only when a test advances the queue or lets it sleep, so deadlines are met to the tenth of
 * a second.
 */
#include "host/sources/CaptureSourceLookup.hpp"
#include "platform/sim/ManualQueue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quendrift {
namespace {

using Lookup = CaptureSourceLookup<int>;
using Kind = CaptureSourceLookupError::Kind;

// A query whose answer the test gives by hand, counting how often it was started.
struct Script {
    int starts = 0;
    // Replies of queries that were started and not yet answered. Answering or failing empties the
    // list, so a reply is used once.
    std::vector<Lookup::Reply> pending;
    // The returned callable keeps a pointer to this Script, so the Script has to outlive any
    // lookup work that may still start the query.
    Lookup::Body body() {
        return [this](Lookup::Reply reply) {
            ++starts;
            // Storing the reply instead of calling it is what makes the query hang until the test
            // acts.
            pending.push_back(reply);
        };
    }
    void answer(int value) {
        for (auto& reply : pending) reply.value(value);
        pending.clear();
    }
    void fail(std::exception_ptr error) {
        for (auto& reply : pending) reply.error(error);
        pending.clear();
    }
};

// What one caller received.
struct Answer {
    std::optional<int> value;
    std::optional<Kind> lookupError;
    std::string otherError;
    bool cancelled = false;
    bool done = false;
};

// The caller holds only its read, not the lookup (whose request holds the caller while it waits).
Task<void> callRead(Task<int> reading, std::shared_ptr<Answer> answer, std::shared_ptr<std::vector<std::string>> order,
                    std::string name) {
    // Handlers are tried in order, so the general one for std::exception stays last; ahead of the
    // others it could swallow the outcomes that are recorded apart.
    try {
        answer->value = co_await std::move(reading);
    } catch (const CaptureSourceLookupError& error) {
        answer->lookupError = error.kind;
    } catch (const CancellationError&) {
        answer->cancelled = true;
    } catch (const std::exception& error) {
        answer->otherError = error.what();
    }
    // Set after a value and after a caught error alike, so a test can tell a caller that still
    // waits from one that ended without a value.
    answer->done = true;
    if (order) order->push_back(name);
}

struct LookupTest : ::testing::Test {
    sim::ManualQueue queue{1000};
    Script script;

    // Starts a caller and runs the queue until nothing is left to do, so on return the caller has
    // either ended or is waiting on the query. The Answer is shared with the coroutine and may be
    // filled in later. Pass a handle to be able to cancel the caller afterwards.
    std::shared_ptr<Answer> read(const std::shared_ptr<Lookup>& lookup,
                                 std::shared_ptr<std::vector<std::string>> order = nullptr, std::string name = "",
                                 TaskHandle<void>* handle = nullptr) {
        auto answer = std::make_shared<Answer>();
        auto started = spawn(queue, callRead(lookup->read(script.body()), answer, order, name));
        if (handle) *handle = started;
        queue.runUntilIdle();
        return answer;
    }
};

TEST_F(LookupTest, CallersBeforeTheDeadlineShareOneQueryInOrderOfArrival) {
    auto lookup = Lookup::make(queue, 5);
    auto order = std::make_shared<std::vector<std::string>>();
    auto first = read(lookup, order, "first");
    // 2 s is inside the 5 s deadline, so the second caller joins the running query and the start
    // count stays at 1.
    queue.advance(2);
    auto second = read(lookup, order, "second");
    EXPECT_EQ(script.starts, 1);
    EXPECT_FALSE(lookup->isIdle());

    script.answer(7);
    queue.runUntilIdle();
    EXPECT_EQ(first->value, 7);
    EXPECT_EQ(second->value, 7);
    EXPECT_EQ(*order, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(lookup->isIdle());

    read(lookup);
    EXPECT_EQ(script.starts, 2) << "an idle lookup starts a new query";
}

TEST_F(LookupTest, ASlowQueryTimesOutThenKeepsTheLookupBusyUntilItAnswers) {
    auto lookup = Lookup::make(queue, 5);
    auto first = read(lookup);
    queue.advance(4.9);
    EXPECT_FALSE(first->done);
    queue.advance(0.1);
    // 4.9 s leaves the caller waiting and 4.9 + 0.1 = 5 s ends it, so the deadline itself already
    // counts as too late.
    EXPECT_EQ(first->lookupError, Kind::timedOut) << "answered at the deadline";

    queue.advance(1);  // 6 s
    auto late = read(lookup);
    EXPECT_EQ(late->lookupError, Kind::waitingForSystem);
    // The refused read must not start a second query on top of the one that hangs; it fails at
    // once instead of waiting for another 5 s.
    EXPECT_EQ(script.starts, 1);
    int idleRuns = 0;
    // Registered while the query is unanswered, so the callback is held back until the answer at 7
    // s, although the caller itself was released at 5 s.
    lookup->whenIdle([&] { ++idleRuns; });
    EXPECT_EQ(idleRuns, 0);

    queue.advance(1);  // 7 s: the system finally answers; its value is dropped
    script.answer(3);
    queue.runUntilIdle();
    EXPECT_EQ(idleRuns, 1);
    EXPECT_TRUE(lookup->isIdle());
    EXPECT_FALSE(first->value);

    queue.advance(1);  // 8 s
    auto fresh = read(lookup);
    EXPECT_EQ(script.starts, 2);
    script.answer(4);
    queue.runUntilIdle();
    EXPECT_EQ(fresh->value, 4);
}

TEST_F(LookupTest, AReadExactlyAtTheDeadlineFailsAtOnce) {
    auto lookup = Lookup::make(queue, 5);
    read(lookup);
    queue.advance(5);
    // The deadline has passed for the first caller, so this one is told that the system is busy
    // and does not get a timeout of its own.
    auto atDeadline = read(lookup);
    EXPECT_EQ(atDeadline->lookupError, Kind::waitingForSystem);
}

TEST_F(LookupTest, OnlyTheLastIdleCallbackRunsAndAnIdleLookupRunsItAtOnce) {
    auto lookup = Lookup::make(queue, 5);
    std::vector<std::string> runs;
    lookup->whenIdle([&] { runs.push_back("idle"); });
    EXPECT_EQ(runs, (std::vector<std::string>{"idle"})) << "runs before whenIdle returns";

    read(lookup);
    // 6 s is past the deadline, but without an answer the lookup still counts as busy, so the
    // callbacks below are stored and not run at once.
    queue.advance(6);
    lookup->whenIdle([&] { runs.push_back("replaced"); });
    lookup->whenIdle([&] { runs.push_back("last"); });
    script.answer(1);
    queue.runUntilIdle();
    EXPECT_EQ(runs, (std::vector<std::string>{"idle", "last"}));
}

TEST_F(LookupTest, TheBodysErrorReachesEveryWaitingCaller) {
    auto lookup = Lookup::make(queue, 5);
    auto first = read(lookup);
    // No time passes between the two reads, so both wait on the same query and a single failure
    // has to reach both.
    auto second = read(lookup);
    script.fail(std::make_exception_ptr(std::runtime_error("no content")));
    queue.runUntilIdle();
    EXPECT_EQ(first->otherError, "no content");
    EXPECT_EQ(second->otherError, "no content");
    EXPECT_TRUE(lookup->isIdle());
}

TEST_F(LookupTest, CancellationBeforeAskingStartsNothingAndWhileWaitingWaitsForTheOutcome) {
    auto lookup = Lookup::make(queue, 5);
    auto early = std::make_shared<Answer>();
    auto handle = spawn(queue, callRead(lookup->read(script.body()), early, nullptr, ""));
    // The queue has not run since the spawn, so the caller is cancelled before it asks, and the
    // query is never started.
    handle.cancel();
    queue.runUntilIdle();
    EXPECT_TRUE(early->cancelled);
    EXPECT_EQ(script.starts, 0);

    TaskHandle<void> waiting;
    // This read has already run the queue, so the caller is waiting on the query by the time it is
    // cancelled.
    auto cancelled = read(lookup, nullptr, "", &waiting);
    auto other = read(lookup);
    waiting.cancel();
    queue.runUntilIdle();
    EXPECT_FALSE(cancelled->done) << "a cancelled caller still waits for the shared outcome";

    script.answer(9);
    queue.runUntilIdle();
    EXPECT_TRUE(cancelled->cancelled);
    // The shared answer 9 goes to the other caller only; the cancelled one ends as cancelled even
    // though a value was there.
    EXPECT_FALSE(cancelled->value);
    EXPECT_EQ(other->value, 9);
}

TEST_F(LookupTest, TheShortLookupTimesOutAfterItsOwnDeadline) {
    auto lookup = Lookup::make(queue, 0.4);
    auto answer = read(lookup);
    queue.advance(0.39);
    EXPECT_FALSE(answer->done);
    // 0.39 + 0.01 reaches the 0.4 s given to this lookup, which shows that the deadline comes from
    // make and is not fixed at 5 s.
    queue.advance(0.01);
    EXPECT_EQ(answer->lookupError, Kind::timedOut);
}

TEST_F(LookupTest, TimeAsleepCountsTowardsTheDeadline) {
    auto lookup = Lookup::make(queue, 5);
    auto answer = read(lookup);
    queue.advance(1);
    queue.sleepFor(30);  // uptime stands still
    // 1 + 30 + 1 = 32 s have gone by, but only 2 s of uptime. A deadline measured in uptime would
    // still have 3 s left here and the caller would go on waiting.
    queue.advance(1);    // the first wake after sleep notices the passed deadline
    EXPECT_EQ(answer->lookupError, Kind::timedOut);
    auto late = read(lookup);
    EXPECT_EQ(late->lookupError, Kind::waitingForSystem);
}

TEST_F(LookupTest, ARequestOutlivesItsLookup) {
    auto lookup = Lookup::make(queue, 5);
    auto answer = read(lookup);
    int idleRuns = 0;
    lookup->whenIdle([&] { ++idleRuns; });
    // Drops the test's own reference while the query is open. The request still has to deliver the
    // value and run the idle callback once.
    lookup.reset();
    script.answer(5);
    queue.runUntilIdle();
    EXPECT_EQ(answer->value, 5);
    EXPECT_EQ(idleRuns, 1);
}

TEST(CaptureSourceLookupError, DescribesItselfInTheUsersLanguage) {
    EXPECT_STREQ(CaptureSourceLookupError(Kind::timedOut).what(), "컴퓨터 화면 목록 조회가 시간 초과됐습니다.");
    EXPECT_STREQ(CaptureSourceLookupError(Kind::waitingForSystem).what(),
                 "컴퓨터가 이전 화면 목록 요청에 아직 응답하지 않았습니다.");
}

}  // namespace
}  // namespace quendrift
