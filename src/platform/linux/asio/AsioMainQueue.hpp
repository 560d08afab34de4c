#pragma once

#include "platform/MainQueue.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <thread>

namespace quendrift::platform {
class NetworkThread;
}

namespace quendrift {

// The production main queue: a Boost.Asio io_context run on the thread that calls run(). It owns the
// network thread its sockets run on, so that the thread stops before the queue it posts to goes.
class AsioMainQueue final : public MainQueue {
public:
    AsioMainQueue();
    ~AsioMainQueue() override;

    void post(std::function<void()> fn) override;
    WorkItem after(double seconds, std::function<void()> fn) override;
    double now() const override;
    double continuousNow() const override;
    std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label) override;
    bool isCurrent() const override;

    // Runs the loop on the calling thread until stop() is called.
    void run();
    // Ends run() after the job under way. Callable from any thread.
    void stop();
    // Runs whatever is ready now, and returns without waiting.
    void poll();

    // Platform layers that do their I/O on the main loop (signals, the X connection of the hot keys)
    // reach the context here; logic code never does.
    boost::asio::io_context& context() { return context_; }

    // Where the sockets run (the TLS listener and its connections, the HTTPS clients): the context of
    // a platform::NetworkThread, made on first use, whose sockets post what they deliver to this queue.
    // Tests on the manual queue put their sockets on a NetworkThread of their own: the same kind of
    // thread and the same crossings.
    boost::asio::io_context& networkContext();

private:
    // Before the context: on destruction the network thread is stopped first (nothing more is posted
    // here), then this context's pending jobs go (a connection they release still reaches the network
    // context, stopped but there), then the network context.
    std::once_flag networkMade_;
    std::unique_ptr<platform::NetworkThread> network_;
    boost::asio::io_context context_;
    std::thread::id runner_;
};

}  // namespace quendrift
