#pragma once

#include "platform/MainQueue.hpp"
#include "platform/net/HttpsClient.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace quendrift::platform {

// The real HTTPS client: Boost.Beast over OpenSSL, TLS 1.2 or later.
//
// Sockets run on `io` (one strand per client) and every completion is posted to `queue`; `io` is a
// NetworkThread's context (in production the main queue's, AsioMainQueue::networkContext()).
// At most `HttpsLimits::connectionsPerHost` requests run at once per host and port, each on its own
// connection; later ones wait their turn (inside their total limit). A connection whose reply was
// complete and which the server keeps open serves a later request (up to 20 s later); when the server
// has closed it meanwhile, the request is sent once more on a new connection. The idle limit restarts with every step that moves bytes (connect, handshake,
// each write and each read); the total limit counts from the call.
//
// Lifetimes: `queue` must outlive the thread that runs `io`; clients must be released before `io`.
class BeastHttpsClients final : public HttpsClients {
public:
    // `trustStore`: the anchors of servers without a pin; nullopt for the system's store, else exactly
    // these DER certificates (tests make their own authority).
    BeastHttpsClients(boost::asio::io_context& io, MainQueue& queue,
                      std::optional<std::vector<Bytes>> trustStore = std::nullopt)
        : io_(io), queue_(queue), trustStore_(std::move(trustStore)) {}
    std::shared_ptr<HttpsClient> make(ServerTrust trust, HttpsLimits limits) override;

private:
    boost::asio::io_context& io_;
    MainQueue& queue_;
    std::optional<std::vector<Bytes>> trustStore_;
};

}  // namespace quendrift::platform
