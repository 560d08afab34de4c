#include "platform/linux/asio/AsioMainQueue.hpp"
#include "platform/Task.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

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

TEST(AsioMainQueue, ItsNetworkThreadRunsBesideTheLoopAndHandsResultsToIt) {
    AsioMainQueue queue;
    std::thread::id network, delivered;
    boost::asio::post(queue.networkContext(), [&] {
        network = std::this_thread::get_id();
        queue.post([&] {
            delivered = std::this_thread::get_id();
            queue.stop();
        });
    });
    queue.after(30, [&] { queue.stop(); });  // safety net
    queue.run();
    EXPECT_EQ(delivered, std::this_thread::get_id());
    EXPECT_NE(network, std::this_thread::get_id());
    EXPECT_EQ(&queue.networkContext(), &queue.networkContext()) << "one network thread";
}

// Sockets that still hand results to the queue while it goes, and a queued job whose release reaches
// the network thread (as a connection released with it does): the queue goes without hanging and
// without touching what has gone (the sanitizer presets check the second).
TEST(AsioMainQueue, GoesSafelyWhileItsNetworkThreadStillDelivers) {
    struct Delivery : std::enable_shared_from_this<Delivery> {
        Delivery(AsioMainQueue& queue, boost::asio::io_context& network) : queue(queue), network(network) {}
        void next() {
            queue.post([] {});
            if (++sent == 100) going.set_value();
            boost::asio::post(network, [self = shared_from_this()] { self->next(); });
        }
        AsioMainQueue& queue;
        boost::asio::io_context& network;
        std::promise<void> going;
        int sent = 0;
    };
    struct PostsWhenReleased {
        boost::asio::io_context& network;
        ~PostsWhenReleased() { boost::asio::post(network, [] {}); }
    };

    auto queue = std::make_unique<AsioMainQueue>();
    auto& network = queue->networkContext();
    queue->post([held = std::make_shared<PostsWhenReleased>(PostsWhenReleased{network})] {});
    auto delivery = std::make_shared<Delivery>(*queue, network);
    auto going = delivery->going.get_future();
    boost::asio::post(network, [delivery] { delivery->next(); });
    delivery.reset();
    going.wait();
    queue.reset();  // never run: its jobs are released with it
}

}  // namespace
}  // namespace quendrift
