#pragma once

// The agent's only client of the signaling server: host keys, ICE servers, the sealed mailboxes and the
// browser guest's room and call operations, all through one request routine that fixes the bearer,
// the JSON body, the time limits, the reply cap and the meaning of each status.
//
// Every operation is a task on the main queue and throws: SignalServiceError, SignalError,
// platform::HttpsError (time-out, lost connection, a refused certificate; a certificate that fails the
// pin ends as cancelled) and the JSON serialiser's error for a body it cannot write. The client logs
// nothing, retries nothing and keeps nothing: retries are the callers'.
//
// Many operations may run at once (the relay host fetches every device's mailbox in one pass). A task
// holds what it needs itself; destroying the client cancels the requests still in flight.

#include "core/JsonCoding.hpp"
#include "core/RelayProfile.hpp"
#include "platform/Task.hpp"
#include "platform/net/HttpsClient.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quendrift {

// How the client trusts the server: with a pin, the leaf certificate whose SHA-256 is the pin, as the
// only anchor; without, the system's trust store and the host name. Redirects are never followed.
struct SignalTrust {
    std::string pin;  // empty, or 64 lower-case hexadecimal digits (the profile's validation)
    platform::ServerTrust serverTrust() const { return {pin}; }
};

class SignalHTTP {
public:
    // One ICE server as the signaling server lists it.
    struct IceServer {
        std::vector<std::string> urls;
        std::string username;
        std::string credential;
        bool operator==(const IceServer&) const = default;
    };

    // `https` makes the client's own connection pool; `limits` are the signaling limits unless a test
    // shortens them.
    SignalHTTP(RelayProfile profile, std::shared_ptr<platform::HttpsClients> https);
    SignalHTTP(RelayProfile profile, std::shared_ptr<platform::HttpsClients> https, platform::HttpsLimits limits);
    ~SignalHTTP();
    SignalHTTP(const SignalHTTP&) = delete;
    SignalHTTP& operator=(const SignalHTTP&) = delete;

    static platform::HttpsLimits defaultLimits();

    const RelayProfile& profile() const;

    // The one request routine. `path` has no leading slash. With `post` the request is a POST of that
    // object; `method` replaces the method; `bearer` replaces the access key; `callAttempt` sets
    // "X-Call-Attempt". The reply object, or nullopt for an empty body.
    Task<std::optional<Json>> request(std::string path, std::optional<Json> post = std::nullopt,
                                      std::optional<std::string> method = std::nullopt,
                                      std::optional<std::string> bearer = std::nullopt,
                                      std::optional<std::string> callAttempt = std::nullopt) const;

    // One message from the device's mailbox of that direction, opened; nullopt when it gave nothing.
    Task<std::optional<Json>> receive(std::string digest, std::string direction) const;
    // Seals `message` for the device and direction and posts it.
    Task<void> send(Json message, std::string digest, std::string direction) const;
    // The ICE servers, in reply order; with `directOnly` only STUN addresses, without credentials.
    Task<std::vector<IceServer>> ice(bool directOnly) const;

    // Asks the server at `endpoint` for a new host key, authenticated with `placeholderBearer` (a
    // setting: DefaultSignal::hostKeyBearer), and returns the complete profile. Like every request, it
    // is made only when the endpoint, the pin and the bearer pass the profile's rules.
    static Task<RelayProfile> issueHostKey(std::string endpoint, std::string pin,
                                           std::optional<std::string> placeholderBearer,
                                           std::shared_ptr<platform::HttpsClients> https,
                                           platform::HttpsLimits limits = defaultLimits());
    // Withdraws this profile's access key.
    Task<void> revokeHostKey() const;

    // A request about collaboration rooms: "collab/v1/rooms" followed by each of `segments` as a path
    // segment (none to create a room; the room id, then an action). POST when `post` is given, else
    // GET; the owner token, when given, is the bearer instead of the access key.
    Task<std::optional<Json>> browserRoom(std::vector<std::string> segments, std::optional<std::string> ownerToken,
                                          std::optional<Json> post) const;
    Task<std::optional<Json>> createBrowserCall(std::string room, std::string attempt, std::string ownerToken) const;
    Task<void> closeUnclaimedBrowserCall(std::string call, std::string ownerToken, std::string attempt) const;

    // Whether a text from a server's reply may become a path segment: 1 to 128 characters of A-Z, a-z,
    // 0-9, "-" and "_". Operations refuse any other as a bad reply (invalidConfiguration).
    static bool isPathIdentifier(std::string_view text);

    // The ICE servers of a reply: "servers" must be an array of objects (else invalidConfiguration); a
    // server without "urls" as an array of strings, or with none left, is skipped.
    static std::vector<IceServer> iceServers(const Json& reply, bool directOnly);

    // A reply body as the request routine reads it: nullopt when it is not one JSON object (or nests
    // too deep). An empty body is not a reply object either; the routine handles it before.
    static std::optional<Json> replyObject(std::string_view body);

    struct Shared;

private:
    std::shared_ptr<const Shared> shared_;
};

}  // namespace quendrift
