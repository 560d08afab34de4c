#pragma once

#include "platform/MainQueue.hpp"
#include "platform/net/Connection.hpp"

#include <memory>

namespace quendrift::sim {

// One end of an in-memory byte stream, for tests in virtual time. What one end sends the other end
// receives; every handler is posted to the main queue, so nothing happens until the test drives it.
// A graceful cancel or a final send ends the other side's stream after the bytes already sent; a
// forced cancel discards them and the other side's receive fails, as a reset would.
//
// Besides the Connection calls, tests read how an end was used and script its faults.
class MemoryConnection final : public platform::Connection, public std::enable_shared_from_this<MemoryConnection> {
public:
    struct Pair {
        std::shared_ptr<MemoryConnection> agent;
        std::shared_ptr<MemoryConnection> viewer;
    };
    // `viewerAddress` is the remote endpoint the agent's end reports.
    static Pair makePair(MainQueue& queue,
                         platform::Endpoint viewerAddress = platform::Endpoint::v4({127, 0, 0, 1}, 50000));

    enum class Ending { open, graceful, reset };

    const platform::Endpoint& remoteEndpoint() const override { return remote_; }
    void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
    void start() override;
    // A second receive while one is outstanding throws std::logic_error: the caller broke the contract.
    void receive(std::size_t maximumLength, ReceiveHandler handler) override;
    void send(Bytes content, bool isFinal, SendCompletion completion) override;
    void cancel() override;
    void forceCancel() override;
    // The backlog is what the other end has not received yet.
    void setSendBacklogLimit(std::size_t bytes) override { backlogLimit_ = bytes; }
    void smoothedRoundTrip(RoundTripHandler handler) override;

    // What tests look at.
    Ending ending() const { return ending_; }
    bool started() const { return started_; }
    bool receivePending() const { return pending_ != nullptr; }
    std::size_t receivesIssued() const { return receivesIssued_; }
    bool sentFinal() const { return sentFinal_; }
    std::size_t roundTripRequests() const { return roundTripRequests_; }
    // Where the memory of each message handed to send() was: tests see whether a sender copied it.
    const std::vector<const std::uint8_t*>& sentBuffers() const { return sentBuffers_; }

    // What tests script.
    void setRoundTrip(std::optional<double> seconds) { roundTrip_ = seconds; }
    // Later sends complete with `error` (nullopt: they succeed again).
    void failSends(std::optional<platform::NetworkError> error) { sendError_ = std::move(error); }
    // The connection reports `state` (failed, waiting …) as the system would.
    void report(State state, std::optional<platform::NetworkError> error = std::nullopt);

private:
    MemoryConnection(MainQueue& queue, platform::Endpoint remote) : queue_(queue), remote_(std::move(remote)) {}
    void deliverLater();
    void deliverNow();
    void failPendingReceive();

    MainQueue& queue_;
    platform::Endpoint remote_;
    std::weak_ptr<MemoryConnection> other_;
    StateHandler stateHandler_;
    std::unique_ptr<std::pair<std::size_t, ReceiveHandler>> pending_;
    Bytes inbound_;
    bool inboundEnded_ = false;
    bool inboundReset_ = false;
    bool deliveryPosted_ = false;
    Ending ending_ = Ending::open;
    bool started_ = false;
    bool sentFinal_ = false;
    std::vector<const std::uint8_t*> sentBuffers_;
    std::size_t receivesIssued_ = 0;
    std::size_t roundTripRequests_ = 0;
    std::optional<double> roundTrip_;
    std::optional<platform::NetworkError> sendError_;
    std::optional<std::size_t> backlogLimit_;
};

}  // namespace quendrift::sim
