/*
 * Posts scripted states and new connections to the main queue, from where they reach the base
 * class's report() and deliver(). The jobs hold the listener weakly, so those still queued when it
 * is released do nothing.
 */
#include "platform/sim/MemoryListener.hpp"

namespace quendrift::sim {

std::shared_ptr<MemoryListener> MemoryListener::make(MainQueue& queue, platform::Endpoint required,
                                                     std::shared_ptr<platform::ServiceAdvertiser> advertiser) {
    return std::shared_ptr<MemoryListener>(new MemoryListener(queue, std::move(required), std::move(advertiser)));
}

void MemoryListener::start() {
    if (startError_) reportLater(State::failed, startError_);
    else reportLater(State::ready);
}

void MemoryListener::cancel() { reportLater(State::cancelled); }

void MemoryListener::reportLater(State state, std::optional<platform::NetworkError> error) {
    queue_.post([weak = weak_from_this(), state, error = std::move(error)] {
        if (auto self = weak.lock())
            self->report(state, error,
                         state == State::ready ? std::optional(self->requiredLocalEndpoint().port) : std::nullopt);
    });
}

std::shared_ptr<MemoryConnection> MemoryListener::connect(platform::Endpoint from) {
    auto pair = MemoryConnection::makePair(queue_, std::move(from));
    // The job holds the agent's end, since the pair links its ends only weakly. If the listener is
    // gone, that end is released with the job and the viewer's sends reach nobody.
    queue_.post([weak = weak_from_this(), agent = std::move(pair.agent)] {
        if (auto self = weak.lock()) self->deliver(agent);
    });
    return pair.viewer;
}

}  // namespace quendrift::sim
