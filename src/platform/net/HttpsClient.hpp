#pragma once

// The agent's HTTPS client, shaped after what the signaling client needs of it: one request at a time
// per transfer, a server trust that is either the system's or one pinned leaf certificate, redirects
// never followed, and hard limits on time and reply size. The real client runs on Boost.Beast and
// OpenSSL (BeastHttpsClient); tests may hand in another implementation of the same interface.

#include "platform/Bytes.hpp"
#include "platform/Task.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quendrift::platform {

struct HttpsRequest {
    std::string method = "GET";
    std::string host;  // as the URL spells it; an IPv6 literal keeps its brackets
    std::uint16_t port = 443;
    std::string target = "/";  // path and query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // sent with a Content-Length when not empty or when the method is POST
};

// A reply whose status is outside 200…299 comes without its body: the body of a refusal is never read.
struct HttpsResponse {
    int status = 0;
    std::string body;
};

// The transport's own failures. Their texts are shown where a caller shows any error's description.
class HttpsError : public std::runtime_error {
public:
    enum class Kind {
        cancelled,           // cancelled by the caller, or the server's certificate failed its pin
        timedOut,            // the idle or the total limit passed
        cannotConnect,       // the name did not resolve or nothing accepted the connection
        connectionLost,      // the connection ended or failed before the reply was complete
        certificateRejected, // the server's certificate failed the system's trust or the host name
        notHttp,             // the server's bytes were no HTTP/1.x response
        tooLarge,            // a successful reply's body declared or carried more than the limit
    };
    HttpsError(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
    Kind kind() const { return kind_; }
    static HttpsError make(Kind kind);

private:
    Kind kind_;
};

// Limits of every request of one client. Callers state their own; these are the signaling client's.
struct HttpsLimits {
    double idleSeconds = 4;            // no byte moved for this long ends the request
    double totalSeconds = 7;           // nothing outlives this, from the call on (waiting for a connection too)
    std::size_t maxBodyBytes = 140000; // a successful reply's body, declared or received
    std::size_t connectionsPerHost = 12;
};

// Whom the client believes. With a pin, the leaf certificate whose DER bytes have that SHA-256 is the
// only anchor; a server that presents any other leaf fails as cancelled before a request byte is sent.
// Without a pin, the trust store and the host name decide.
struct ServerTrust {
    std::string pin;  // empty, or 64 lower-case hexadecimal digits
};

using HttpsResult = std::variant<HttpsResponse, HttpsError>;

// One request in flight. Cancelling it ends it with `cancelled` (its completion still runs once).
class HttpsTransfer {
public:
    virtual ~HttpsTransfer() = default;
    virtual void cancel() = 0;
};

class HttpsClient {
public:
    virtual ~HttpsClient() = default;
    // Starts one request; `done` runs once on the main queue with the reply or the error.
    virtual std::shared_ptr<HttpsTransfer> start(HttpsRequest request, std::function<void(HttpsResult)> done) = 0;
    // Cancels every request in flight and refuses later ones (as cancelled). Idempotent.
    virtual void invalidate() = 0;
};

// Makes clients. A client keeps its connections for itself: clients never share one.
class HttpsClients {
public:
    virtual ~HttpsClients() = default;
    virtual std::shared_ptr<HttpsClient> make(ServerTrust trust, HttpsLimits limits) = 0;
};

// Awaits one request. Cancelling the awaiting task cancels the transfer. Throws HttpsError.
Task<HttpsResponse> fetch(std::shared_ptr<HttpsClient> client, HttpsRequest request);

}  // namespace quendrift::platform
