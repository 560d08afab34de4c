/*
 * Carries messages between two paired in-memory ends. A message given to send() waits in that
 * end's outgoing queue, drain() hands it to the twin's deliver(), and a job on the engine's thread
 * records it and tells the observer. Each end guards its state with its own mutex, which is
 * released before the twin or an observer is called. pair() has to come before traffic, since a
 * message drained without a twin is dropped.
 */
#include "platform/sim/InProcessEngine.hpp"

namespace quendrift::sim {

using namespace platform::webrtc;

InProcessDataChannel::InProcessDataChannel(std::weak_ptr<InProcessEngine> engine, std::string label, DataChannelInit init)
    : engine_(std::move(engine)), label_(std::move(label)), init_(init) {}

void InProcessDataChannel::pair(const std::shared_ptr<InProcessDataChannel>& a,
                                const std::shared_ptr<InProcessDataChannel>& b) {
    // Locks both ends in one step, so pairings in opposite orders cannot deadlock; the two must be
    // different channels. The links are weak, so a pair does not keep itself alive.
    std::scoped_lock lock(a->mutex_, b->mutex_);
    a->twin_ = b;
    b->twin_ = a;
}

DataChannelState InProcessDataChannel::readyState() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::uint64_t InProcessDataChannel::bufferedAmount() const {
    std::lock_guard lock(mutex_);
    return buffered_;
}

void InProcessDataChannel::setObserver(std::weak_ptr<DataChannelObserver> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

std::vector<DataBuffer> InProcessDataChannel::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void InProcessDataChannel::holdOutgoing(bool hold) {
    {
        std::lock_guard lock(mutex_);
        hold_ = hold;
    }
    // Drains on the caller's thread, while the deliveries still run on the engine's.
    if (!hold) drain();
}

bool InProcessDataChannel::send(const DataBuffer& buffer) {
    std::uint64_t previous;
    bool hold;
    {
        std::lock_guard lock(mutex_);
        if (state_ != DataChannelState::open) return false;
        previous = buffered_;
        buffered_ += buffer.data.size();
        outgoing_.push_back(buffer);
        hold = hold_;
    }
    // With 100 bytes waiting, sending 50 makes the amount 150 and reports 100 as the previous one.
    notifyBuffered(previous);
    if (!hold) {
        if (auto engine = engine_.lock()) engine->onEngineThread([self = shared_from_this()] { self->drain(); });
    }
    return true;
}

void InProcessDataChannel::drain() {
    for (;;) {
        DataBuffer buffer;
        std::uint64_t previous;
        std::shared_ptr<InProcessDataChannel> twin;
        {
            std::lock_guard lock(mutex_);
            if (outgoing_.empty()) return;
            buffer = std::move(outgoing_.front());
            outgoing_.pop_front();
            previous = buffered_;
            // The amount falls even when the twin is gone and the message goes nowhere.
            buffered_ -= buffer.data.size();
            twin = twin_.lock();
        }
        if (twin) twin->deliver(std::move(buffer));
        notifyBuffered(previous);
    }
}

void InProcessDataChannel::deliver(DataBuffer buffer) {
    auto engine = engine_.lock();
    if (!engine) return;
    engine->onEngineThread([self = shared_from_this(), buffer = std::move(buffer)] {
        std::weak_ptr<DataChannelObserver> weak;
        {
            std::lock_guard lock(self->mutex_);
            // Checked when the job runs, so a message still on its way when this end closes is
            // dropped.
            if (self->state_ != DataChannelState::open) return;
            self->received_.push_back(buffer);
            weak = self->observer_;
        }
        if (auto observer = weak.lock()) observer->onMessage(*self, buffer);
    });
}

void InProcessDataChannel::notifyBuffered(std::uint64_t previous) {
    auto engine = engine_.lock();
    if (!engine) return;
    engine->onEngineThread([self = shared_from_this(), previous] {
        std::weak_ptr<DataChannelObserver> weak;
        {
            std::lock_guard lock(self->mutex_);
            weak = self->observer_;
        }
        if (auto observer = weak.lock()) observer->onBufferedAmountChange(*self, previous);
    });
}

void InProcessDataChannel::setState(DataChannelState state) {
    {
        std::lock_guard lock(mutex_);
        // Closed is final, and repeating a state notifies nobody.
        if (state_ == state || state_ == DataChannelState::closed) return;
        state_ = state;
    }
    notifyState();
}

void InProcessDataChannel::notifyState() {
    auto engine = engine_.lock();
    if (!engine) return;
    engine->onEngineThread([self = shared_from_this()] {
        std::weak_ptr<DataChannelObserver> weak;
        {
            std::lock_guard lock(self->mutex_);
            weak = self->observer_;
        }
        if (auto observer = weak.lock()) observer->onStateChange(*self);
    });
}

void InProcessDataChannel::close() {
    std::shared_ptr<InProcessDataChannel> twin;
    {
        std::lock_guard lock(mutex_);
        if (state_ == DataChannelState::closed) return;
        twin = twin_.lock();
    }
    // setState() takes the mutex again, so it must be free here. The twin gets setState() rather
    // than close(), which would only turn back to this end.
    setState(DataChannelState::closed);
    if (twin) twin->setState(DataChannelState::closed);
}

}  // namespace quendrift::sim
