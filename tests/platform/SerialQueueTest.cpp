/*
 * Checks that a ThreadSerialQueue runs its jobs in the order they were queued and finishes those
 * left over when it is destroyed. The first test sends results back through a ManualQueue that the
 * test itself runs.
 */
#include "platform/SerialQueue.hpp"
#include "platform/sim/ManualQueue.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quendrift {
namespace {

TEST(ThreadSerialQueue, RunsJobsInOrderOffTheMainThreadAndPostsResultsBack) {
    sim::ManualQueue main;
    std::vector<int> results;
    {
        ThreadSerialQueue worker("dev.quendrift.test");
        for (int i = 0; i < 100; ++i)
            worker.async([&main, &results, &worker, i] {
                EXPECT_TRUE(worker.isCurrent());
                main.post([&results, i] { results.push_back(i); });
            });
        // The posted closures run here, in the test's thread, so results needs no lock.
        EXPECT_TRUE(main.runUntil([&] { return results.size() == 100; }, 10));
    }
    for (int i = 0; i < 100; ++i) EXPECT_EQ(results[i], i);
}

TEST(ThreadSerialQueue, DestructionRunsTheJobsAlreadyQueued) {
    std::atomic<int> ran{0};
    {
        ThreadSerialQueue worker("dev.quendrift.test");
        for (int i = 0; i < 50; ++i) worker.async([&] { ++ran; });
    }
    EXPECT_EQ(ran, 50);
}

}  // namespace
}  // namespace quendrift
