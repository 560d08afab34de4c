/*
 * Queues jobs and timers on one Boost.Asio context, which executes them only while a thread is
 * inside run() or poll(). Both record the calling thread first, so isCurrent() can tell a job that
 * it runs on the queue. Sockets get a second context, on a network thread made at the first
 * request and stopped at the start of the destructor.
 */
#include "platform/linux/asio/AsioMainQueue.hpp"

#include "platform/Clock.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/net/NetworkThread.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace quendrift {

// Until the first run() or poll(), the constructing thread counts as the current one.
AsioMainQueue::AsioMainQueue() : runner_(std::this_thread::get_id()) {}
AsioMainQueue::~AsioMainQueue() {
    if (network_) network_->stop();
}

void AsioMainQueue::post(std::function<void()> fn) { boost::asio::post(context_, std::move(fn)); }

WorkItem AsioMainQueue::after(double seconds, std::function<void()> fn) {
    auto state = std::make_shared<WorkItem::State>();
    auto timer = std::make_shared<boost::asio::steady_timer>(context_);
    auto delay = std::chrono::duration<double>(seconds < 0 ? 0 : seconds);
    timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
    std::weak_ptr<boost::asio::steady_timer> weakTimer = timer;
    // The cancel is itself a job on the context, because a steady_timer must not be used from two
    // threads at once. The weak pointer turns a release after the timer has fired into nothing.
    state->release = [this, weakTimer] {
        boost::asio::post(context_, [weakTimer] {
            if (auto t = weakTimer.lock()) t->cancel();
        });
    };
    // The pending handler owns the timer; without that capture it would be destroyed when after()
    // returns.
    timer->async_wait([timer, state, fn = std::move(fn)](const boost::system::error_code&) {
        if (state->cancelled) return;
        state->finished = true;
        fn();
    });
    return WorkItem(state);
}

double AsioMainQueue::now() const { return clock::uptime(); }
double AsioMainQueue::continuousNow() const { return clock::continuous(); }

std::shared_ptr<SerialQueue> AsioMainQueue::makeSerialQueue(const std::string& label) {
    return std::make_shared<ThreadSerialQueue>(label);
}

bool AsioMainQueue::isCurrent() const { return std::this_thread::get_id() == runner_; }

void AsioMainQueue::run() {
    runner_ = std::this_thread::get_id();
    // The guard keeps run() from returning whenever no job is pending.
    auto guard = boost::asio::make_work_guard(context_);
    context_.restart();
    context_.run();
}

void AsioMainQueue::stop() { context_.stop(); }

boost::asio::io_context& AsioMainQueue::networkContext() {
    std::call_once(networkMade_, [this] { network_ = std::make_unique<platform::NetworkThread>(); });
    return network_->context();
}

void AsioMainQueue::poll() {
    runner_ = std::this_thread::get_id();
    context_.restart();
    context_.poll();
}

}  // namespace quendrift
