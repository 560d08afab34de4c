/*
 * Moves bytes between two linked ends by appending to the other end's inbound_ and posting a
 * delivery to the main queue. A receive parks its handler in pending_, and deliverLater() posts
 * deliverNow() once there is both a waiting receive and something to tell it: bytes, an end or a
 * reset. Closing an end, by call or by a full backlog, fails its own waiting receive and marks the
 * other end. Ends refer to each other weakly, and so do the posted jobs, so an end that has been
 * released gets no more callbacks.
 */
#include "platform/sim/MemoryConnection.hpp"

#include <algorithm>
#include <stdexcept>

namespace quendrift::sim {

using platform::NetworkError;

namespace {
const NetworkError cancelled{"the connection was cancelled"};
const NetworkError closedForSending{"the connection is closed for sending"};
const NetworkError reset{"the connection was reset by the other side"};
}  // namespace

MemoryConnection::Pair MemoryConnection::makePair(MainQueue& queue, platform::Endpoint viewerAddress) {
    std::shared_ptr<MemoryConnection> agent(new MemoryConnection(queue, std::move(viewerAddress)));
    std::shared_ptr<MemoryConnection> viewer(new MemoryConnection(queue, platform::Endpoint::v4({127, 0, 0, 1}, 45873)));
    agent->other_ = viewer;
    viewer->other_ = agent;
    return {agent, viewer};
}

void MemoryConnection::start() {
    started_ = true;
    // An end cancelled before its start does not report ready afterwards.
    if (ending_ == Ending::open) report(State::ready);
}

void MemoryConnection::report(State state, std::optional<NetworkError> error) {
    queue_.post([weak = weak_from_this(), state, error = std::move(error)] {
        auto self = weak.lock();
        if (!self || !self->stateHandler_) return;
        // Called through a copy, because the handler may set a new one while it runs and would
        // otherwise destroy itself.
        auto handler = self->stateHandler_;
        handler(state, error);
    });
}

void MemoryConnection::receive(std::size_t maximumLength, ReceiveHandler handler) {
    if (pending_) throw std::logic_error("MemoryConnection: a second receive while one is outstanding");
    ++receivesIssued_;
    // A maximum of zero is raised to one; otherwise a delivery could hand over nothing while bytes
    // wait.
    pending_ = std::make_unique<std::pair<std::size_t, ReceiveHandler>>(std::max<std::size_t>(maximumLength, 1),
                                                                         std::move(handler));
    if (ending_ != Ending::open) {
        failPendingReceive();
        return;
    }
    deliverLater();
}

void MemoryConnection::send(Bytes content, bool isFinal, SendCompletion completion) {
    sentBuffers_.push_back(content.data());
    std::optional<NetworkError> error;
    auto other = other_.lock();
    if (ending_ != Ending::open || sentFinal_) error = closedForSending;
    else if (sendError_) error = sendError_;
    else if (backlogLimit_ && other && other->inbound_.size() + content.size() > *backlogLimit_) {
        // The other end stopped reading: this end resets at once and reports failed, as a real one does.
        error = NetworkError{"the other side stopped reading"};
        // The new message counts towards the backlog: with a limit of 100 and 80 bytes unread, 20
        // more fit but 30 more reset the connection, and none of them are passed on.
        ending_ = Ending::reset;
        failPendingReceive();
        other->inbound_.clear();
        other->inboundReset_ = true;
        other->deliverLater();
        report(State::failed, error);
    } else {
        // When the other end is gone or has ended, the bytes are dropped and the send still
        // completes without an error.
        if (other && other->ending_ == Ending::open && !other->inboundReset_) {
            other->inbound_.insert(other->inbound_.end(), content.begin(), content.end());
            if (isFinal) other->inboundEnded_ = true;
            other->deliverLater();
        }
        if (isFinal) sentFinal_ = true;
    }
    if (completion)
        queue_.post([weak = weak_from_this(), completion = std::move(completion), error] {
            if (weak.lock()) completion(error);
        });
}

void MemoryConnection::cancel() {
    if (ending_ != Ending::open) return;
    ending_ = Ending::graceful;
    failPendingReceive();
    if (auto other = other_.lock()) {
        other->inboundEnded_ = true;
        other->deliverLater();
    }
    report(State::cancelled);
}

void MemoryConnection::forceCancel() {
    // Still works after a graceful cancel(), to discard what the other end has not read. That
    // cancel() has already reported the state, so wasOpen prevents a second report.
    if (ending_ == Ending::reset) return;
    bool wasOpen = ending_ == Ending::open;
    ending_ = Ending::reset;
    failPendingReceive();
    if (auto other = other_.lock()) {
        other->inbound_.clear();
        other->inboundReset_ = true;
        other->deliverLater();
    }
    if (wasOpen) report(State::cancelled);
}

void MemoryConnection::smoothedRoundTrip(RoundTripHandler handler) {
    ++roundTripRequests_;
    queue_.post([weak = weak_from_this(), handler = std::move(handler), value = roundTrip_] {
        if (weak.lock()) handler(value);
    });
}

void MemoryConnection::failPendingReceive() {
    if (!pending_) return;
    // Taken out at once, so a delivery that is already posted finds no waiting receive and leaves
    // the handler alone.
    auto handler = std::move(pending_->second);
    pending_.reset();
    queue_.post([weak = weak_from_this(), handler = std::move(handler)] {
        if (weak.lock()) handler({}, false, cancelled);
    });
}

void MemoryConnection::deliverLater() {
    // One posted delivery is enough, as it takes what has arrived by the time it runs: two sends
    // before a drain can reach one receive together.
    if (!pending_ || deliveryPosted_) return;
    if (inbound_.empty() && !inboundEnded_ && !inboundReset_) return;
    deliveryPosted_ = true;
    queue_.post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->deliverNow();
    });
}

// Hands the waiting receive what has arrived, up to its maximum, with the end of the stream when the
// last byte goes with it.
void MemoryConnection::deliverNow() {
    deliveryPosted_ = false;
    if (!pending_) return;
    auto [maximumLength, handler] = std::move(*pending_);
    // Cleared before the handler runs, because the handler may ask for the next bytes and
    // receive() throws while pending_ is set.
    pending_.reset();
    if (inboundReset_) {
        handler({}, false, reset);
        return;
    }
    std::size_t count = std::min(maximumLength, inbound_.size());
    Bytes content(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(count));
    inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(count));
    // With 6 bytes waiting, the stream ended and a maximum of 4, the first receive gets 4 bytes
    // without the end and the next gets 2 with it.
    handler(std::move(content), inboundEnded_ && inbound_.empty(), std::nullopt);
}

}  // namespace quendrift::sim
