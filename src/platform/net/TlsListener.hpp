#pragma once

#include "platform/MainQueue.hpp"
#include "platform/net/Listener.hpp"
#include "platform/tls/TlsContext.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>

namespace quendrift::platform {

// A TCP listener whose connections speak TLS with the given server context. Each accepted socket gets
// TCP no-delay and becomes a TlsConnection that has read nothing yet: its owner decides from the
// remote address whether to start it (the TLS handshake) or to cancel it.
//
// Where things run: accepting runs on a strand of `io` (a NetworkThread's context, in production and
// in tests alike); states and new connections are posted to `queue`. The same lifetime rules as
// for TlsConnection hold: release the listener before the io_context goes.
class TlsListener final : public Listener, public std::enable_shared_from_this<TlsListener> {
public:
    // Binds `localBind`:`port` when started (port 0 picks a free port, for tests).
    static std::shared_ptr<TlsListener> make(boost::asio::io_context& io, MainQueue& queue, tls::SslCtxPtr context,
                                             Ipv4 localBind, std::uint16_t port,
                                             std::shared_ptr<ServiceAdvertiser> advertiser);
    ~TlsListener() override;

    void start() override;
    void cancel() override;

private:
    class Core;
    TlsListener(Endpoint required, std::shared_ptr<ServiceAdvertiser> advertiser)
        : Listener(std::move(required), std::move(advertiser)) {}

    std::shared_ptr<Core> core_;
};

}  // namespace quendrift::platform
