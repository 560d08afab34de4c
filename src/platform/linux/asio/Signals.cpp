/*
 * Turns POSIX signals into handler calls on the main queue's context by keeping one asynchronous
 * wait pending. Each delivery starts the next wait before it calls the handler, and the destructor
 * cancels the wait and takes the signals out of the set.
 */
#include "platform/linux/asio/Signals.hpp"

#include "platform/linux/asio/AsioMainQueue.hpp"

#include <boost/asio/signal_set.hpp>

namespace quendrift {

struct SignalSource::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(boost::asio::io_context& context) : set(context) {}
    boost::asio::signal_set set;
    std::function<void(int)> handler;

    void wait() {
        // The wait holds only a weak pointer, so a completion that arrives after the source is
        // gone finds nothing and stops the chain.
        std::weak_ptr<Impl> weak = shared_from_this();
        set.async_wait([weak](const boost::system::error_code& error, int signal) {
            auto self = weak.lock();
            if (!self || error) return;
            self->wait();  // re-arm first: the handler may destroy the source
            auto handler = self->handler;
            handler(signal);
        });
    }
};

SignalSource::SignalSource(AsioMainQueue& queue, std::initializer_list<int> signals, std::function<void(int)> handler)
    : impl_(std::make_shared<Impl>(queue.context())) {
    impl_->handler = std::move(handler);
    for (int s : signals) impl_->set.add(s);
    impl_->wait();
}

SignalSource::~SignalSource() {
    boost::system::error_code ignored;
    impl_->set.cancel(ignored);
    impl_->set.clear(ignored);
}

}  // namespace quendrift
