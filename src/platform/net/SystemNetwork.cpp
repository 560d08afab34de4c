/*
 * Turns a certificate identity, bind address and port into a TLS listener, giving every listener
 * the same io_context, main queue and advertiser.
 */
#include "platform/net/SystemNetwork.hpp"

#include "platform/net/AvahiAdvertiser.hpp"
#include "platform/net/TlsListener.hpp"
#include "platform/tls/TlsContext.hpp"

namespace quendrift::platform {

// Only references to `io` and `queue` are kept, so both must outlive this object.
SystemNetwork::SystemNetwork(boost::asio::io_context& io, MainQueue& queue, std::shared_ptr<ServiceAdvertiser> advertiser)
    : io_(io), queue_(queue), advertiser_(advertiser ? std::move(advertiser) : std::make_shared<AvahiAdvertiser>()) {}

std::shared_ptr<Listener> SystemNetwork::makeTlsListener(const crypto::CertificateIdentity& identity, Ipv4 localBind,
                                                         std::uint16_t port) {
    // `advertiser_` is not moved from, so later listeners still get it.
    return TlsListener::make(io_, queue_, tls::makeServerContext(identity), localBind, port, advertiser_);
}

}  // namespace quendrift::platform
