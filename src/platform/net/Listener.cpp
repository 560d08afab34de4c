#include "platform/net/Listener.hpp"

namespace quendrift::platform {

Listener::Listener(Endpoint required, std::shared_ptr<ServiceAdvertiser> advertiser)
    : required_(std::move(required)), advertiser_(std::move(advertiser)) {}

Listener::~Listener() {
    if (published_) advertiser_->withdraw();
}

void Listener::setService(std::optional<ServiceRecord> service) {
    service_ = std::move(service);
    advertise();
}

// Publishes the service while the listener is ready, and withdraws it otherwise.
void Listener::advertise() {
    if (!advertiser_) return;
    if (service_ && state_ == State::ready && port_) {
        advertiser_->publish(*service_, *port_);
        published_ = true;
    } else if (published_) {
        advertiser_->withdraw();
        published_ = false;
    }
}

void Listener::report(State state, const std::optional<NetworkError>& error, std::optional<std::uint16_t> boundPort) {
    if (state_ == State::failed || state_ == State::cancelled) return;  // final states stay final
    state_ = state;
    if (boundPort) port_ = boundPort;
    advertise();
    if (stateHandler_) {
        auto handler = stateHandler_;  // the handler may replace itself
        handler(state, error);
    }
}

void Listener::deliver(std::shared_ptr<Connection> connection) {
    if (state_ != State::ready || !connectionHandler_) return;  // dropping it closes it
    auto handler = connectionHandler_;
    handler(std::move(connection));
}

}  // namespace quendrift::platform
