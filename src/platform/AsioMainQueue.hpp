#pragma once

#include "platform/MainQueue.hpp"

#include <boost/asio/io_context.hpp>

#include <thread>

namespace quendrift {

// The production main queue: a Boost.Asio io_context run on the thread that calls run().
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

    // Platform layers that do their I/O on the main loop (sockets, signals) reach the context here;
    // logic code never does.
    boost::asio::io_context& context() { return context_; }

private:
    boost::asio::io_context context_;
    std::thread::id runner_;
};

}  // namespace quendrift
