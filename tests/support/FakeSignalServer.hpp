#pragma once

#include "support/TestCertificates.hpp"

#include "platform/MainQueue.hpp"
#include "platform/net/HttpsClient.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quendrift::testing {

// A signaling server for tests and for a person who runs the remote road on one machine: HTTPS on
// 127.0.0.1 (port 0 unless told) with a throw-away certificate whose SHA-256 is the pin, the
// signaling requests over an in-memory store, bearer checks, a journal of every request, and faults
// to script. It knows nothing of the sealing: mailboxes hold envelopes as they arrive.
//
// The endpoints (every one but host-key issuing wants a bearer it issued or was given):
//   POST   /v1/hosts                  bearer = the host-key bearer    → {"accessKey": new key}
//   DELETE /v1/hosts                  bearer = a host key             → 204, the key is withdrawn
//   GET    /v1/ice[?direct=1]         → {"servers": the ICE list}
//   GET    /v1/mail/<address>         → the oldest envelope (200), or 204 when the mailbox is empty
//   POST   /v1/mail/<address>         {"sealed": text} → 204 (413 past the mailbox's capacity)
//   POST   /collab/v1/rooms           {} → {"room", "ownerToken", "guestToken", "expiresAt" (ms, 10 min ahead)}
//   GET    /collab/v1/rooms/<id>      bearer = owner token → {"state": "open" | "pending" (with the guest's
//                                     "attempt", "name", "offer", "iceServers") | "approved" | "closed"}
//   POST   /collab/v1/rooms/<id>/approve | heartbeat  {"attempt"} → {"state": "approved"}
//   POST   /collab/v1/rooms/<id>/answer  {"attempt", "answer"} → {"state": "approved"}; …/close {} → {}
//   POST   /collab/v1/rooms/<id>/join    bearer = guest token, {"name", "offer"} → {"attempt"}
//   GET    /collab/v1/rooms/<id>/guest   bearer = guest token → {"state"[, "answer"]}
//   GET    /collab/                   the guest's page (support/GuestPage.hpp), no bearer
//   POST   /collab/v1/calls           bearer = the room's owner token, {"room", "attempt"} of an approved
//                                     guest → {"call", "ownerToken", "guestToken", "expiresAt" (ms, 10 min ahead)}
//   POST   /collab/v1/calls/<id>/close  bearer = the call's owner token, X-Call-Attempt = 32 lower-case hex → 204
// Connections stay open for further requests (30 s at most between two) unless a request or an answer
// says otherwise. A mailbox belongs to the access key that addresses it. Unknown paths are 404, a missing or unknown
// bearer 401, another room's owner token 403.
//
// Thread-safe: the HTTPS side runs on a thread of its own; tests read and script from theirs.
class FakeSignalServer {
public:
    using Json = nlohmann::json;

    struct Options {
        std::optional<TestCertificate> certificate;  // default: self-signed for 127.0.0.1 and localhost
        std::string hostKeyBearer;                   // default: 64 zeros
        std::string address = "127.0.0.1";
        std::uint16_t port = 0;
        std::size_t mailboxCapacity = 64;
        bool log = false;  // one line per request on stderr (method, path, status), for the command-line tool
    };

    // One request as it arrived.
    struct Request {
        std::string method;
        std::string target;  // path and query
        std::string bearer;  // after "Bearer "; empty when none
        std::optional<std::string> callAttempt;
        std::optional<std::string> contentType;
        std::string body;
        std::size_t connection = 0;  // which TLS connection it came on: 1, 2, … (0: the in-memory route)
        std::string path() const;    // target without the query
        Json json() const;         // the body parsed (throws when it is not JSON)
    };

    // What the server does instead of (or before) its normal answer to one request.
    struct Fault {
        enum class Kind { reply, delay, silent, drip, close, garbage, undeclared, hangUp };
        Kind kind = Kind::reply;
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        double seconds = 0;

        static Fault reply(int status, std::string body = {},
                           std::vector<std::pair<std::string, std::string>> headers = {});
        static Fault redirect(std::string location);  // 302 to `location`
        // A 200 whose body is a JSON object of exactly `bytes` bytes (at least 10), its length declared.
        static Fault padded(std::size_t bytes);
        // The same body without a declared length: it ends with the connection.
        static Fault undeclared(std::size_t bytes);
        static Fault delay(double seconds);    // the normal answer, that much later
        static Fault silent();                 // reads the request and never answers
        static Fault drip(double interval);    // a 200 head, then one body byte every `interval`, never done
        static Fault close();                  // closes the connection without a reply
        // The normal answer, announced as keeping the connection, which is then closed at once without
        // TLS's closing alert (a server whose keep-alive time ran out).
        static Fault hangUp();
        static Fault garbage();                // answers with bytes that are no HTTP
    };

    FakeSignalServer();
    explicit FakeSignalServer(Options options);
    ~FakeSignalServer();
    FakeSignalServer(const FakeSignalServer&) = delete;
    FakeSignalServer& operator=(const FakeSignalServer&) = delete;

    std::uint16_t port() const;
    std::string endpoint() const;  // "https://127.0.0.1:<port>"
    std::string pin() const;
    const TestCertificate& certificate() const;

    // A new host key, as if issued; and keys made elsewhere.
    std::string issueAccessKey();
    void addAccessKey(const std::string& key);
    bool hasAccessKey(const std::string& key) const;

    void setIceServers(Json servers);

    // Mailboxes, by access key and address.
    void putMail(const std::string& accessKey, const std::string& address, Json envelope);
    std::vector<Json> mailbox(const std::string& accessKey, const std::string& address) const;
    // Empties every mailbox, as if the server had just started.
    void clearMailboxes();

    // ---- Collaboration rooms ----
    // A room is "open" when made, "pending" once a guest joined (its read then names the attempt, the
    // name, the offer and the guest's ICE servers: the server's ICE list), "approved" once the owner
    // approved that attempt, and "closed" once the owner closed it. Owner requests must bear exactly
    // the body keys of the protocol (400 otherwise) and name the guest's attempt where one is asked
    // for (409 otherwise).
    // What the owner's read answers from now on, instead of the room's own state.
    void setRoom(const std::string& room, Json state);
    std::optional<Json> room(const std::string& room) const;  // the owner's read; nullopt once closed or unknown
    std::vector<std::string> rooms() const;                   // every room made, closed ones too
    bool roomClosed(const std::string& room) const;
    std::vector<std::string> openCalls() const;  // calls made and not closed
    std::optional<std::string> guestToken(const std::string& room) const;
    // The guest's side, as its page does it over HTTPS: a join with a name and an offer (the new attempt,
    // nullopt when the token is wrong or the room is not open), and the answer posted for it.
    std::optional<std::string> guestJoin(const std::string& room, const std::string& guestToken,
                                         const std::string& name, const std::string& offer);
    std::optional<std::string> guestAnswer(const std::string& room, const std::string& guestToken) const;

    // The reply to the next request whose target starts with `targetPrefix` is parked (the request
    // itself takes effect) until releaseHeld().
    void hold(std::string targetPrefix);
    std::size_t heldCount() const;  // parked replies not yet released
    // Blocks until `count` replies are parked (false after `wallTimeout` real seconds).
    bool waitForHeld(std::size_t count, double wallTimeout = 10) const;
    void releaseHeld();

    // The next request whose target starts with `targetPrefix` meets `fault` (faults apply in order).
    void script(Fault fault, std::string targetPrefix = "");

    std::vector<Request> journal() const;
    std::size_t requestCount() const;
    // Blocks until the journal holds `count` requests (false after `wallTimeout` real seconds).
    bool waitForRequests(std::size_t count, double wallTimeout = 10) const;
    void clearJournal();

    // The same server reached without sockets: requests are answered on `queue`, delays and limits run
    // on its clock (virtual under a manual queue). A client with another pin fails as cancelled, one
    // without a pin as a rejected certificate (the certificate is self-signed), before the server
    // sees a byte.
    std::shared_ptr<platform::HttpsClients> memoryClients(MainQueue& queue);

    struct State;

private:
    class Front;
    std::shared_ptr<State> state_;
    std::unique_ptr<Front> front_;
};

}  // namespace quendrift::testing
