#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace quendrift::platform {

// An io_context run on a thread of its own, for socket work that must go on while the main queue is
// driven by hand (tests on the manual queue with virtual time) or that should stay off the main thread.
//
// Destroying it stops the loop and joins the thread. Listeners and connections made on its context
// must be released first.
class NetworkThread {
public:
    NetworkThread();
    ~NetworkThread();
    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;

    boost::asio::io_context& context() { return context_; }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace quendrift::platform
