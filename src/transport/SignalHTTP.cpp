/*
 * Runs each signaling operation as one HTTPS request through perform, which checks the profile,
 * sets the headers, turns the status into an error and parses the reply. The public methods hand a
 * copy of the shared pointer to free coroutines, so a running task reads the profile and the
 * connection client through its own reference and not through the SignalHTTP object. Messages are
 * sealed before they are posted and opened after they are fetched, and identifiers are checked
 * before they enter a path.
 */
#include "transport/SignalHTTP.hpp"

#include "transport/Mailbox.hpp"
#include "transport/SignalErrors.hpp"
#include "transport/limits.hpp"

#include <algorithm>
#include <cctype>

namespace quendrift {

// Const once built, and owned jointly by the SignalHTTP object and its running tasks, so
// concurrent requests can read it without copies or locks.
struct SignalHTTP::Shared {
    RelayProfile profile;
    std::shared_ptr<platform::HttpsClient> client;
};

namespace {

using Shared = SignalHTTP::Shared;

std::shared_ptr<const Shared> makeShared(RelayProfile profile, platform::HttpsClients& https,
                                         platform::HttpsLimits limits) {
    // The pin is read before the next statement moves the profile away. An invalid profile still
    // gets a client here; perform refuses it at each request.
    auto client = https.make(SignalTrust{profile.certificatePin}.serverTrust(), limits);
    return std::make_shared<const Shared>(Shared{std::move(profile), std::move(client)});
}

// A header value that came from a caller or a server's reply may not end the header early.
bool isHeaderValue(std::string_view text) {
    // CR and LF lie below 0x20, so "a\r\nX: b" is refused, and so is a tab. Taking the character
    // as unsigned keeps UTF-8 bytes from 0x80 up from counting as negative and failing the test.
    // Empty text passes.
    return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// Thrown by the parser callback in replyObject to abandon a parse. It does not derive from
// Json::exception and so needs its own catch there.
struct NestedTooDeep {};

// The parameters are values because a coroutine would keep a reference parameter only as a
// reference, and a caller's temporary may be gone when the task resumes.
Task<std::optional<Json>> perform(std::shared_ptr<const Shared> shared, std::string path, std::optional<Json> post,
                                  std::optional<std::string> method, std::optional<std::string> bearer,
                                  std::optional<std::string> callAttempt) {
    // Stays valid across the co_await because this coroutine's own `shared` keeps the profile
    // alive.
    const RelayProfile& profile = shared->profile;
    auto url = profile.url();
    // Nothing, the bearer least of all, leaves the agent for a server that fails the profile's rules.
    if (!profile.isValid() || !url || !url->host) throw SignalError::invalidAddress();

    platform::HttpsRequest request;
    request.host = *url->host;
    request.port = url->port ? std::uint16_t(*url->port) : std::uint16_t(443);
    request.target = "/" + path;  // a valid endpoint names the server's root only
    // Only an absent bearer falls back to the access key; one that is present but empty is used as
    // it is.
    std::string token = bearer.value_or(profile.accessKey);
    if (!isHeaderValue(token) || (callAttempt && !isHeaderValue(*callAttempt)))
        throw SignalServiceError::invalidConfiguration();
    request.headers.emplace_back("Authorization", "Bearer " + token);
    if (callAttempt) request.headers.emplace_back("X-Call-Attempt", *callAttempt);
    if (post) {
        request.method = "POST";
        request.headers.emplace_back("Content-Type", "application/json");
        // Written compactly. The strict handler throws on a string that is not valid UTF-8 instead
        // of sending altered text, and it does so before the request starts.
        request.body = post->dump(-1, ' ', false, Json::error_handler_t::strict);
    }
    // Comes after the POST branch so that an explicit method wins; a body set above stays in the
    // request.
    if (method) request.method = *method;

    platform::HttpsResponse response;
    try {
        response = co_await platform::fetch(shared->client, std::move(request));
    } catch (const platform::HttpsError& error) {
        // Bytes that are no HTTP reply, and a reply past the cap, are the server's fault, not the road's.
        using Kind = platform::HttpsError::Kind;
        if (error.kind() == Kind::notHttp || error.kind() == Kind::tooLarge)
            throw SignalServiceError::invalidConfiguration();
        // Other transport errors go on unchanged, so the caller can still tell them apart by kind.
        throw;
    }
    // The specific statuses must be tested before the general range below, which would otherwise
    // report them as requestRejected.
    if (response.status == 401 || response.status == 403) throw SignalServiceError::accessDenied();
    // Must match the path iceIn builds for directOnly, character for character. A 404 on any other
    // path, "v1/ice" included, ends as requestRejected(404).
    if (response.status == 404 && path == "v1/ice?direct=1") throw SignalServiceError::invalidConfiguration();
    if (response.status < 200 || response.status > 299) throw SignalError::requestRejected(response.status);
    // Tested before parsing, because replyObject gives nullopt for an empty body too and the
    // request would then fail as a bad reply. A 204 without a body is thus a success.
    if (response.body.empty()) co_return std::nullopt;
    auto object = SignalHTTP::replyObject(response.body);
    if (!object) throw SignalServiceError::invalidConfiguration();
    co_return object;
}

// Uses the digest and direction twice, for the path and for opening the envelope, just as sendIn
// does for sealing and posting; both ends must therefore agree on the two values.
Task<std::optional<Json>> receiveIn(std::shared_ptr<const Shared> shared, std::string digest, std::string direction) {
    auto reply = co_await perform(shared, "v1/mail/" + Mailbox::address(digest, direction), std::nullopt,
                                  std::nullopt, std::nullopt, std::nullopt);
    if (!reply) co_return std::nullopt;
    co_return Mailbox::open(*reply, digest, direction);
}

// Sealing comes first, so a message that fails to seal causes no request. The content of the reply
// is dropped, but a non-empty reply that is not a JSON object still throws in perform.
Task<void> sendIn(std::shared_ptr<const Shared> shared, Json message, std::string digest, std::string direction) {
    Json envelope = Mailbox::seal(message, digest, direction);
    co_await perform(shared, "v1/mail/" + Mailbox::address(digest, direction), std::move(envelope), std::nullopt,
                     std::nullopt, std::nullopt);
}

// Only `text` is lowered, so `prefix` must be given in lower case: "STUN:host" matches "stun:".
bool startsWithLowered(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// A missing key and a value of another type, such as a number, both give the empty string.
std::string stringOr(const Json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Task<std::vector<SignalHTTP::IceServer>> iceIn(std::shared_ptr<const Shared> shared, bool directOnly) {
    auto reply = co_await perform(shared, directOnly ? "v1/ice?direct=1" : "v1/ice", std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt);
    // An empty reply means "no message" for a mailbox, but here it is an error.
    if (!reply) throw SignalServiceError::invalidConfiguration();
    co_return SignalHTTP::iceServers(*reply, directOnly);
}

Task<RelayProfile> issueIn(std::shared_ptr<const Shared> shared) {
    // The empty object makes this a POST with the body "{}"; with nullopt no POST would be set.
    auto reply = co_await perform(shared, "v1/hosts", Json::object(), std::nullopt, std::nullopt, std::nullopt);
    if (!reply) throw SignalServiceError::invalidConfiguration();
    auto key = reply->find("accessKey");
    if (key == reply->end() || !key->is_string()) throw SignalServiceError::invalidConfiguration();
    const RelayProfile& temporary = shared->profile;
    // Only the key comes from the reply; endpoint and pin are those the request itself used. The
    // result is validated again, so a key that breaks the profile's rules never reaches the
    // caller.
    RelayProfile issued{temporary.endpoint, key->get<std::string>(), temporary.certificatePin, false};
    if (!issued.isValid()) throw SignalServiceError::invalidConfiguration();
    co_return issued;
}

// Awaits the request so that its errors still reach the caller, and drops the reply.
Task<void> discard(Task<std::optional<Json>> request) { co_await std::move(request); }

// Unlike std::isalnum this does not depend on the locale. Without "/", ".", "%" and "?" an
// identifier can neither add a segment nor start a query.
bool isIdentifierCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Identifiers from a server's reply enter a path only as whole segments of the strict alphabet.
Task<std::optional<Json>> roomIn(std::shared_ptr<const Shared> shared, std::vector<std::string> segments,
                                 std::optional<std::string> ownerToken, std::optional<Json> post) {
    // No segments leave this path as it is; {"r1", "x"} gives "collab/v1/rooms/r1/x". One bad
    // segment throws before anything is sent.
    std::string path = "collab/v1/rooms";
    for (const auto& segment : segments) {
        if (!SignalHTTP::isPathIdentifier(segment)) throw SignalServiceError::invalidConfiguration();
        path += "/" + segment;
    }
    co_return co_await perform(shared, std::move(path), std::move(post), std::nullopt, std::move(ownerToken),
                               std::nullopt);
}

// The call enters the path and needs the identifier check; the attempt travels as a header, where
// perform tests it by the looser header rule.
Task<void> closeCallIn(std::shared_ptr<const Shared> shared, std::string call, std::string ownerToken,
                       std::string attempt) {
    if (!SignalHTTP::isPathIdentifier(call)) throw SignalServiceError::invalidConfiguration();
    co_await perform(shared, "collab/v1/calls/" + call + "/close", Json::object(), std::nullopt, std::move(ownerToken),
                     std::move(attempt));
}

}  // namespace

SignalHTTP::SignalHTTP(RelayProfile profile, std::shared_ptr<platform::HttpsClients> https)
    : SignalHTTP(std::move(profile), std::move(https), defaultLimits()) {}

// `https` must not be null: it is dereferenced here to make the client, and this object does not
// keep it.
SignalHTTP::SignalHTTP(RelayProfile profile, std::shared_ptr<platform::HttpsClients> https,
                       platform::HttpsLimits limits)
    : shared_(makeShared(std::move(profile), *https, limits)) {}

// Running tasks hold the shared state too, so releasing shared_ alone would leave their requests
// going; invalidate ends them.
SignalHTTP::~SignalHTTP() { shared_->client->invalidate(); }

platform::HttpsLimits SignalHTTP::defaultLimits() {
    // Filled by position, and both time-outs are doubles, so swapping them would still compile.
    return {signalLimits::idleTimeout, signalLimits::totalTimeout, signalLimits::maxReplyBytes,
            signalLimits::connectionsPerHost};
}

const RelayProfile& SignalHTTP::profile() const { return shared_->profile; }

Task<std::optional<Json>> SignalHTTP::request(std::string path, std::optional<Json> post,
                                              std::optional<std::string> method, std::optional<std::string> bearer,
                                              std::optional<std::string> callAttempt) const {
    return perform(shared_, std::move(path), std::move(post), std::move(method), std::move(bearer),
                   std::move(callAttempt));
}

Task<std::optional<Json>> SignalHTTP::receive(std::string digest, std::string direction) const {
    return receiveIn(shared_, std::move(digest), std::move(direction));
}

Task<void> SignalHTTP::send(Json message, std::string digest, std::string direction) const {
    return sendIn(shared_, std::move(message), std::move(digest), std::move(direction));
}

Task<std::vector<SignalHTTP::IceServer>> SignalHTTP::ice(bool directOnly) const { return iceIn(shared_, directOnly); }

Task<RelayProfile> SignalHTTP::issueHostKey(std::string endpoint, std::string pin,
                                            std::optional<std::string> placeholderBearer,
                                            std::shared_ptr<platform::HttpsClients> https,
                                            platform::HttpsLimits limits) {
    // The placeholder stands as the temporary profile's access key, so it passes the same rules, and
    // the pin already guards this first contact.
    RelayProfile temporary{std::move(endpoint), placeholderBearer.value_or(""), std::move(pin), false};
    // No SignalHTTP object stands behind this request, so no destructor cuts it short; the task
    // owns its shared state.
    return issueIn(makeShared(std::move(temporary), *https, limits));
}

Task<void> SignalHTTP::revokeHostKey() const {
    // No bearer is passed, so the access key being withdrawn authenticates its own withdrawal.
    return discard(perform(shared_, "v1/hosts", std::nullopt, "DELETE", std::nullopt, std::nullopt));
}

Task<std::optional<Json>> SignalHTTP::browserRoom(std::vector<std::string> segments,
                                                  std::optional<std::string> ownerToken,
                                                  std::optional<Json> post) const {
    return roomIn(shared_, std::move(segments), std::move(ownerToken), std::move(post));
}

Task<std::optional<Json>> SignalHTTP::createBrowserCall(std::string room, std::string attempt,
                                                        std::string ownerToken) const {
    // Room and attempt go into the JSON body, not into the path, so they need no identifier check
    // here.
    Json body{{"room", std::move(room)}, {"attempt", std::move(attempt)}};
    return perform(shared_, "collab/v1/calls", std::move(body), std::nullopt, std::move(ownerToken), std::nullopt);
}

Task<void> SignalHTTP::closeUnclaimedBrowserCall(std::string call, std::string ownerToken, std::string attempt) const {
    return closeCallIn(shared_, std::move(call), std::move(ownerToken), std::move(attempt));
}

std::vector<SignalHTTP::IceServer> SignalHTTP::iceServers(const Json& reply, bool directOnly) {
    auto servers = reply.find("servers");
    // A malformed list fails the whole reply, while a server with malformed "urls" is only skipped
    // below.
    if (servers == reply.end() || !servers->is_array() ||
        !std::all_of(servers->begin(), servers->end(), [](const Json& s) { return s.is_object(); }))
        throw SignalServiceError::invalidConfiguration();
    std::vector<IceServer> result;
    for (const Json& server : *servers) {
        auto urls = server.find("urls");
        if (urls == server.end() || !urls->is_array() ||
            !std::all_of(urls->begin(), urls->end(), [](const Json& u) { return u.is_string(); }))
            continue;
        std::vector<std::string> kept;
        for (const Json& url : *urls) {
            const auto& text = url.get_ref<const std::string&>();
            // With directOnly, ["turn:a", "STUN:b"] keeps just "STUN:b", and a server that lists
            // only "turn:a" is dropped.
            if (!directOnly || startsWithLowered(text, "stun:") || startsWithLowered(text, "stuns:"))
                kept.push_back(text);
        }
        if (kept.empty()) continue;
        if (directOnly)
            result.push_back({std::move(kept), "", ""});
        else
            result.push_back({std::move(kept), stringOr(server, "username"), stringOr(server, "password")});
    }
    return result;
}

bool SignalHTTP::isPathIdentifier(std::string_view text) {
    // The empty test is needed because all_of is true for an empty range.
    if (text.empty() || text.size() > signalLimits::maxPathIdentifier) return false;
    return std::all_of(text.begin(), text.end(), isIdentifierCharacter);
}

std::optional<Json> SignalHTTP::replyObject(std::string_view body) {
    auto limitNesting = [](int enclosing, Json::parse_event_t event, Json&) {
        bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        // `enclosing` is 0 for the outermost container, so with a limit of 512 the levels 0 to 511
        // pass and the 513th container throws. Returning false would only discard that value and
        // let the parse go on.
        if (opens && enclosing >= signalLimits::maxMessageNesting) throw NestedTooDeep{};
        return true;
    };
    try {
        Json value = Json::parse(body.begin(), body.end(), limitNesting);
        // Valid JSON of another kind, such as [1], falls through to nullopt like a syntax error.
        if (value.is_object()) return value;
    } catch (const Json::exception&) {
    } catch (const NestedTooDeep&) {
    }
    return std::nullopt;
}

}  // namespace quendrift
