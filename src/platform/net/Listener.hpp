#pragma once

#include "platform/net/Connection.hpp"
#include "platform/net/Endpoint.hpp"
#include "platform/net/ServiceAdvertiser.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quendrift::platform {

// A listening socket that hands out new connections, with the service advertisement that belongs to
// it: the advertisement follows the listener (published while it is ready, withdrawn when it fails or
// is cancelled). Handlers run on the main queue; methods are called from the main queue.
class Listener {
public:
    enum class State { setup, waiting, ready, failed, cancelled };

    using StateHandler = std::function<void(State, const std::optional<NetworkError>&)>;
    // A new connection, not started: nothing has been read from it yet. The handler either starts it
    // (through its owner) or cancels it; a connection it drops is closed.
    using ConnectionHandler = std::function<void(std::shared_ptr<Connection>)>;

    virtual ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void setStateHandler(StateHandler handler) { stateHandler_ = std::move(handler); }
    void setNewConnectionHandler(ConnectionHandler handler) { connectionHandler_ = std::move(handler); }

    // Binds and listens; the state handler sees ready or failed.
    virtual void start() = 0;
    // Stops listening; the state handler sees cancelled. Connections already handed out stay open.
    virtual void cancel() = 0;

    State state() const { return state_; }
    // The port being listened on, once ready.
    std::optional<std::uint16_t> port() const { return port_; }
    // The address and port the listener was asked to bind.
    const Endpoint& requiredLocalEndpoint() const { return required_; }

    // Sets the service to advertise (published once the listener is ready) or, with nullopt, withdraws it.
    void setService(std::optional<ServiceRecord> service);
    const std::optional<ServiceRecord>& service() const { return service_; }

protected:
    Listener(Endpoint required, std::shared_ptr<ServiceAdvertiser> advertiser);

    // Implementations report from the main queue. Ready carries the bound port.
    void report(State state, const std::optional<NetworkError>& error = std::nullopt,
                std::optional<std::uint16_t> boundPort = std::nullopt);
    void deliver(std::shared_ptr<Connection> connection);

private:
    void advertise();

    Endpoint required_;
    std::shared_ptr<ServiceAdvertiser> advertiser_;
    StateHandler stateHandler_;
    ConnectionHandler connectionHandler_;
    State state_ = State::setup;
    std::optional<std::uint16_t> port_;
    std::optional<ServiceRecord> service_;
    bool published_ = false;
};

}  // namespace quendrift::platform
