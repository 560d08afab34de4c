#include "platform/AsioMainQueue.hpp"
#include "platform/Task.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

Task<int> shortSleep() {
    co_await sleep(0.001);
    co_return 4;
}

TEST(AsioMainQueue, RunsTasksTimersAndStops) {
    AsioMainQueue queue;
    auto handle = spawn(queue, shortSleep());
    WorkItem cancelled = queue.after(0.001, [] { FAIL() << "a cancelled item ran"; });
    cancelled.cancel();
    handle.onFinish([&] { queue.stop(); });
    queue.after(30, [&] { queue.stop(); });  // safety net: a broken loop fails instead of hanging
    queue.run();
    ASSERT_TRUE(handle.isFinished());
    EXPECT_EQ(handle.result(), 4);
    EXPECT_GT(queue.continuousNow(), 0);
}

}  // namespace
}  // namespace quendrift
