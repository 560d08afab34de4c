#pragma once

#include "platform/MainQueue.hpp"
#include "platform/net/Network.hpp"
#include "platform/net/ServiceAdvertiser.hpp"
#include "platform/net/SystemInterfaces.hpp"

#include <boost/asio/io_context.hpp>

namespace quendrift::platform {

// The real network: getifaddrs with the LAN classification of SystemInterfaces, TLS listeners on Asio
// and OpenSSL, and advertisement through Avahi.
//
// Sockets run on `io` and deliver to `queue`. `io` is a NetworkThread's context: in production the main
// queue's (AsioMainQueue::networkContext()), in tests that drive a manual queue the test's own.
class SystemNetwork final : public Network {
public:
    SystemNetwork(boost::asio::io_context& io, MainQueue& queue,
                  std::shared_ptr<ServiceAdvertiser> advertiser = nullptr /* nullptr: Avahi */);

    const Interfaces& interfaces() const override { return interfaces_; }
    std::shared_ptr<Listener> makeTlsListener(const crypto::CertificateIdentity& identity, Ipv4 localBind,
                                              std::uint16_t port) override;

private:
    boost::asio::io_context& io_;
    MainQueue& queue_;
    std::shared_ptr<ServiceAdvertiser> advertiser_;
    SystemInterfaces interfaces_;
};

}  // namespace quendrift::platform
