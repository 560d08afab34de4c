#pragma once

#include "platform/crypto/CertificateIdentity.hpp"
#include "platform/net/Interfaces.hpp"
#include "platform/net/Listener.hpp"

#include <memory>

namespace quendrift::platform {

// The agent's view of the network: the machine's interfaces, and TLS listeners whose service can be
// advertised on the local network. The coordinator gets one from the platform it runs on and never
// touches sockets itself.
class Network {
public:
    virtual ~Network() = default;

    virtual const Interfaces& interfaces() const = 0;

    // A TLS 1.3 listener presenting `identity` on `localBind`:`port`, made but not started. Throws
    // (crypto::CryptoError) when the credentials are refused.
    virtual std::shared_ptr<Listener> makeTlsListener(const crypto::CertificateIdentity& identity, Ipv4 localBind,
                                                      std::uint16_t port) = 0;
};

}  // namespace quendrift::platform
