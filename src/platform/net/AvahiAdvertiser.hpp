#pragma once

#include "platform/net/ServiceAdvertiser.hpp"

#include <memory>

namespace quendrift::platform {

// Advertises through the Avahi daemon over D-Bus. The client is made at the first publish() and runs
// on Avahi's own thread; calls from the main queue take that thread's lock. When no daemon runs the
// failure is logged and the advertisement waits: it appears once a daemon starts. A client that lost
// its daemon for good is made anew at the next publish().
class AvahiAdvertiser final : public ServiceAdvertiser {
public:
    AvahiAdvertiser();
    ~AvahiAdvertiser() override;

    void publish(const ServiceRecord& record, std::uint16_t port) override;
    void withdraw() override;

private:
    class Session;
    std::unique_ptr<Session> session_;
};

}  // namespace quendrift::platform
