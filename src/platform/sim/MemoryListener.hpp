#pragma once

#include "platform/MainQueue.hpp"
#include "platform/net/Listener.hpp"
#include "platform/sim/MemoryConnection.hpp"

#include <memory>

namespace quendrift::sim {

// A listener without sockets, for tests in virtual time: each connect() hands the agent's end of a
// new in-memory pair to the new-connection handler and returns the viewer's end. States are posted to
// the main queue like a real listener's; faults are scripted.
class MemoryListener final : public platform::Listener, public std::enable_shared_from_this<MemoryListener> {
public:
    static std::shared_ptr<MemoryListener> make(MainQueue& queue,
                                                platform::Endpoint required = platform::Endpoint::v4({0, 0, 0, 0}, 45873),
                                                std::shared_ptr<platform::ServiceAdvertiser> advertiser = nullptr);

    // Ready on the required port, unless failNextStart() said otherwise.
    void start() override;
    void cancel() override;

    // A viewer at `from` connects. The agent's end reaches the handler in a posted job.
    std::shared_ptr<MemoryConnection> connect(platform::Endpoint from);
    // start() reports failed with `error` instead of ready.
    void failNextStart(platform::NetworkError error) { startError_ = std::move(error); }
    // The running listener reports `state` (waiting, failed …) as the system would.
    void reportLater(State state, std::optional<platform::NetworkError> error = std::nullopt);

private:
    MemoryListener(MainQueue& queue, platform::Endpoint required, std::shared_ptr<platform::ServiceAdvertiser> advertiser)
        : Listener(std::move(required), std::move(advertiser)), queue_(queue) {}

    MainQueue& queue_;
    std::optional<platform::NetworkError> startError_;
};

}  // namespace quendrift::sim
