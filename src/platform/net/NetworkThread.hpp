#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace quendrift::platform {

// An io_context run on a thread of its own: where every socket of the agent runs (the TLS listener and
// its connections, the HTTPS clients), in production (AsioMainQueue::networkContext()) as in tests on
// the manual queue with virtual time, so that what the tests run is what runs. Each socket posts what
// it delivers to a MainQueue.
//
// Destroying it stops the loop and joins the thread. Listeners and connections made on its context
// must be released first, and the MainQueue they post to must outlive the thread.
class NetworkThread {
public:
    NetworkThread();
    ~NetworkThread();
    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;

    boost::asio::io_context& context() { return context_; }

    // Ends the loop and joins the thread, leaving what is still queued unrun until the context goes:
    // after it nothing of the context runs, so nothing more reaches a main queue. Idempotent; not from
    // the thread itself.
    void stop();

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace quendrift::platform
