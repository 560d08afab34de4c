/*
 * Serves HTTPS on a thread of its own and gives tests the calls that script and inspect the state
 * behind it. Each connection runs as a coroutine: it reads a request, asks the shared state for an
 * action, waits if the reply is parked, then plays the action out on the TLS stream. The state
 * decides what to answer, while this side decides how the bytes and the connection behave. Test
 * calls and the server's thread meet in that state under its mutex, so callbacks that wake the
 * server run after the lock is dropped.
 */
#include "support/FakeSignalServer.hpp"

#include "support/FakeSignalMemoryClients.hpp"
#include "support/FakeSignalServerState.hpp"

#include "platform/tls/TlsContext.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

namespace quendrift::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = FakeSignalServer::Json;
using Fault = FakeSignalServer::Fault;
using Request = FakeSignalServer::Request;

namespace {

std::string reasonOf(int status) {
    auto reason = http::obsolete_reason(http::int_to_status(unsigned(status)));
    return reason.empty() ? "Status" : std::string(reason);
}

}  // namespace

// ---- Faults ------------------------------------------------------------------------------------------

Fault Fault::reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    Fault fault;
    fault.status = status;
    fault.body = std::move(body);
    fault.headers = std::move(headers);
    return fault;
}
Fault Fault::redirect(std::string location) { return reply(302, {}, {{"Location", std::move(location)}}); }
Fault Fault::padded(std::size_t bytes) {
    // The JSON around the fill takes 10 bytes, 8 before it and 2 after, so 64 asked for gives 54
    // fill characters. Below 10 the subtraction would wrap around, so the fill is 0 and the body
    // stays at 10 bytes.
    std::size_t fill = bytes > 10 ? bytes - 10 : 0;
    return reply(200, "{\"pad\":\"" + std::string(fill, 'x') + "\"}");
}
Fault Fault::undeclared(std::size_t bytes) {
    // Status and body come from padded(); the changed kind is what makes act() leave out the
    // length.
    Fault fault = padded(bytes);
    fault.kind = Kind::undeclared;
    return fault;
}
Fault Fault::delay(double seconds) {
    Fault fault;
    // Status and body stay at their defaults here, because State::handle() routes the request and
    // copies just the kind and the seconds onto the real answer.
    fault.kind = Kind::delay;
    fault.seconds = seconds;
    return fault;
}
Fault Fault::silent() {
    Fault fault;
    fault.kind = Kind::silent;
    return fault;
}
Fault Fault::drip(double interval) {
    Fault fault;
    fault.kind = Kind::drip;
    fault.seconds = interval;
    return fault;
}
Fault Fault::close() {
    Fault fault;
    fault.kind = Kind::close;
    return fault;
}
Fault Fault::hangUp() {
    Fault fault;
    // Like delay(), this carries no answer of its own: the routed one is sent, then the socket is
    // closed.
    fault.kind = Kind::hangUp;
    return fault;
}
Fault Fault::garbage() {
    Fault fault;
    fault.kind = Kind::garbage;
    // act() sends this body with no status line or headers before it, so the client meets it where
    // an HTTP head should start.
    fault.body = "SSH-2.0-not-http\r\n\r\n";
    return fault;
}

// Without a query find() gives npos and substr() keeps the whole target; "/v1/ice?direct=1"
// becomes "/v1/ice".
std::string Request::path() const { return target.substr(0, target.find('?')); }
Json Request::json() const { return Json::parse(body); }

// ---- The HTTPS side --------------------------------------------------------------------------------------

class FakeSignalServer::Front {
public:
    // Opens the listening socket before the thread starts, so the port is known and clients can
    // connect as soon as the constructor returns. A refused certificate or a failed bind throws
    // while there is still no thread to join.
    Front(std::shared_ptr<State> state, const TestCertificate& certificate, const std::string& address,
          std::uint16_t port)
        : state_(std::move(state)), tls_(asio::ssl::context::tls_server), acceptor_(io_) {
        SSL_CTX* native = tls_.native_handle();
        auto identity = certificate.identity();
        // OpenSSL takes its own references to the certificate and the key, so the local identity
        // may go out of scope afterwards.
        if (SSL_CTX_use_certificate(native, identity.certificate()) != 1 ||
            SSL_CTX_use_PrivateKey(native, identity.key().get()) != 1)
            throw std::runtime_error("the fake signaling server's certificate was refused");
        tcp::endpoint endpoint(asio::ip::make_address(address), port);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        // Asked of the socket and not taken from the argument: with port 0 the system picks the
        // number at bind time.
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, accept(), asio::detached);
        // Started last, since from here on the io_context and the connection counter belong to
        // this thread.
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Front() {
        // Stopping makes run() return even with replies still waiting, and the join must come
        // before the members go away. Coroutines that are still suspended are destroyed along with
        // io_, without being resumed.
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    using Stream = beast::ssl_stream<beast::tcp_stream>;

    // Hands each socket to a detached coroutine and goes straight back to accepting, so a silent
    // or dripping connection doesn't hold up the others although they share one thread.
    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        auto stream = std::make_shared<Stream>(std::move(socket), tls_);
        // Counted up before use, so the first connection is 1 and 0 stays free for the in-memory
        // route.
        const std::size_t connection = ++connections_;
        try {
            // Bounds the handshake, so a client that connects and says nothing is dropped after 10
            // seconds.
            beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(10));
            co_await stream->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            // Lives across the loop because a read may take in bytes of the following request; a
            // buffer made anew for each request would lose them. The parser, by contrast, handles
            // one message and is made afresh.
            beast::flat_buffer buffer;
            for (bool keep = true; keep;) {
                http::request_parser<http::string_body> parser;
                // 4 MiB; a longer body makes the read throw, which ends the connection without a
                // reply or a journal entry.
                parser.body_limit(4 * 1024 * 1024);
                // Covers both the idle time before a request and the reading of it.
                beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(30));
                co_await http::async_read(*stream, buffer, parser, asio::use_awaitable);
                // The read deadline must not run on into the answer: a parked or delayed reply may
                // take longer than 30 seconds, and its write would then fail as timed out.
                beast::get_lowest_layer(*stream).expires_never();
                const auto& message = parser.get();
                Request request;
                request.method = std::string(message.method_string());
                request.target = std::string(message.target());
                request.connection = connection;
                if (auto field = message.find(http::field::authorization); field != message.end()) {
                    std::string value(field->value());
                    // The prefix is 7 characters long. Another scheme, or another spelling of this
                    // one, leaves the bearer empty as if none had been sent.
                    if (value.starts_with("Bearer ")) request.bearer = value.substr(7);
                }
                if (auto field = message.find("X-Call-Attempt"); field != message.end())
                    request.callAttempt = std::string(field->value());
                if (auto field = message.find(http::field::content_type); field != message.end())
                    request.contentType = std::string(field->value());
                request.body = message.body();
                // The request takes effect and is journaled here, before its reply can be parked,
                // so a test that sees a held reply also sees what the request changed. Both calls
                // lock the state themselves and must run one after the other.
                Fault action = state_->handle(request);
                if (auto parked = state_->park(request)) co_await released(parked);
                if (state_->options.log)
                    std::cerr << request.method << ' ' << request.path() << " → "
                              << (action.kind == Fault::Kind::reply || action.kind == Fault::Kind::delay
                                      ? std::to_string(action.status)
                                      : "scripted fault")
                              << std::endl;
                // The loop goes on only if the client wants it and the action is a complete
                // ordinary answer. For hangUp this is false although the head on the wire promises
                // keep-alive.
                keep = message.keep_alive() && (action.kind == Fault::Kind::reply || action.kind == Fault::Kind::delay);
                // Timeouts, broken handshakes and clients that leave arrive as exceptions and are
                // swallowed below, so they end this one connection while the accept loop
                // continues.
                co_await act(stream, std::move(action), keep);
            }
        } catch (const std::exception&) {
        }
    }

    // Builds the status line and headers, with the fault's own headers first. Without a length no
    // Content-Length is written, and the client has to take the end of the connection as the end
    // of the body.
    static std::string head(int status, const Fault& fault, std::optional<std::size_t> length, bool keep = false) {
        std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
        for (const auto& [name, value] : fault.headers) text += name + ": " + value + "\r\n";
        if (length) text += "Content-Length: " + std::to_string(*length) + "\r\n";
        text += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        return text;
    }

    // Waits until the test releases a parked reply.
    asio::awaitable<void> released(std::shared_ptr<State::Parked> parked) {
        // A timer that never expires by itself serves as an event: cancelling it resumes the
        // coroutine.
        auto timer = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
        // The wake may run on a test's thread, and timers are not thread-safe, so the cancel is
        // posted to the server's thread. Posting also covers a reply released already: the wake
        // then runs at once, before the wait below has begun, and a direct cancel would find
        // nothing to cancel and leave the reply waiting.
        state_->whenReleased(parked, [this, timer] { asio::post(io_, [timer] { timer->cancel(); }); });
        // Cancellation is the expected outcome, so it is taken as a value and not thrown.
        auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
    }

    asio::awaitable<void> wait(double seconds) {
        asio::steady_timer timer(io_);
        // The steady clock counts in whole ticks, so fractional seconds such as 0.25 need the
        // explicit cast.
        timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds)));
        co_await timer.async_wait(asio::use_awaitable);
    }

    // Plays one action out on the stream. The fault is taken by value so that it lives in the
    // coroutine's frame, and each text is a local for the same reason: asio::buffer() doesn't own
    // its bytes, which must outlast the suspended write.
    asio::awaitable<void> act(std::shared_ptr<Stream> stream, Fault fault, bool keep) {
        switch (fault.kind) {
            case Fault::Kind::delay:
                co_await wait(fault.seconds);
                [[fallthrough]];
            case Fault::Kind::reply: {
                std::string text = head(fault.status, fault, fault.body.size(), keep) + fault.body;
                co_await asio::async_write(*stream, asio::buffer(text), asio::use_awaitable);
                // A kept connection returns to the read loop with its TLS session open; otherwise
                // the closing alert goes out, and an error from a client that has already left is
                // ignored.
                if (keep) break;
                auto [ec] = co_await stream->async_shutdown(asio::as_tuple(asio::use_awaitable));
                (void)ec;
                break;
            }
            case Fault::Kind::hangUp: {
                // The head announces keep-alive with the true length, so the client gets a whole
                // answer and may pool the connection.
                std::string text = head(fault.status, fault, fault.body.size(), true) + fault.body;
                co_await asio::async_write(*stream, asio::buffer(text), asio::use_awaitable);
                // Closes the TCP socket beneath TLS, so no closing alert is sent and the client
                // finds out when it next uses the connection.
                beast::get_lowest_layer(*stream).socket().close();
                break;
            }
            case Fault::Kind::undeclared: {
                // With no length given, the TLS shutdown below is what marks the body as complete.
                std::string text = head(fault.status, fault, std::nullopt) + fault.body;
                co_await asio::async_write(*stream, asio::buffer(text), asio::use_awaitable);
                auto [ec] = co_await stream->async_shutdown(asio::as_tuple(asio::use_awaitable));
                (void)ec;
                break;
            }
            case Fault::Kind::silent:
                // Keeps the stream open and quiet for an hour, so in practice the client's own
                // time limit ends the exchange.
                co_await wait(3600);
                break;
            case Fault::Kind::drip: {
                // Promises 100000 bytes and sends one per interval; at 0.1 seconds each they would
                // take 10000 seconds. The loop has no exit of its own: a failed write throws out
                // of it, or the server's end destroys it.
                std::string text = head(200, fault, 100000);
                co_await asio::async_write(*stream, asio::buffer(text), asio::use_awaitable);
                for (;;) {
                    co_await wait(fault.seconds);
                    co_await asio::async_write(*stream, asio::buffer(" ", 1), asio::use_awaitable);
                }
            }
            case Fault::Kind::close:
                // The handshake is done and the request read, yet the client gets neither HTTP
                // bytes nor a closing alert.
                beast::get_lowest_layer(*stream).socket().close();
                break;
            case Fault::Kind::garbage: {
                co_await asio::async_write(*stream, asio::buffer(fault.body), asio::use_awaitable);
                auto [ec] = co_await stream->async_shutdown(asio::as_tuple(asio::use_awaitable));
                (void)ec;
                break;
            }
        }
    }

    std::shared_ptr<State> state_;
    asio::ssl::context tls_;  // outlives the io_context: pending connections refer to it
    asio::io_context io_;
    tcp::acceptor acceptor_;
    // Written before the thread starts and not changed afterwards, so port() needs no lock.
    std::uint16_t port_ = 0;
    std::size_t connections_ = 0;  // on the server's thread only
    std::thread thread_;
};

// ---- The server ----------------------------------------------------------------------------------------------

FakeSignalServer::FakeSignalServer() : FakeSignalServer(Options{}) {}

FakeSignalServer::FakeSignalServer(Options options) : state_(std::make_shared<State>()) {
    if (options.hostKeyBearer.empty()) options.hostKeyBearer = std::string(64, '0');
    // Must come before the options are moved as a whole, which would leave nothing in
    // options.certificate to take.
    state_->certificate = options.certificate ? std::move(options.certificate) : makeTestCertificate();
    state_->options = std::move(options);
    // Comes last because the listening thread may read the state as soon as it exists.
    front_ = std::make_unique<Front>(state_, *state_->certificate, state_->options.address, state_->options.port);
}

FakeSignalServer::~FakeSignalServer() = default;

std::uint16_t FakeSignalServer::port() const { return front_->port(); }
std::string FakeSignalServer::endpoint() const {
    // Uses the bound port, since the one in the options may be 0.
    return "https://" + state_->options.address + ":" + std::to_string(port());
}
std::string FakeSignalServer::pin() const { return state_->certificate->pin(); }
const TestCertificate& FakeSignalServer::certificate() const { return *state_->certificate; }

std::string FakeSignalServer::issueAccessKey() {
    // 32 random bytes make 64 hex characters. The lock is left to addAccessKey(), so none is held
    // here.
    std::string key = State::randomHex(32);
    addAccessKey(key);
    return key;
}
void FakeSignalServer::addAccessKey(const std::string& key) {
    std::lock_guard lock(state_->mutex);
    state_->accessKeys.insert(key);
}
bool FakeSignalServer::hasAccessKey(const std::string& key) const {
    std::lock_guard lock(state_->mutex);
    return state_->accessKeys.contains(key);
}
void FakeSignalServer::setIceServers(Json servers) {
    std::lock_guard lock(state_->mutex);
    state_->iceServers = std::move(servers);
}
void FakeSignalServer::putMail(const std::string& accessKey, const std::string& address, Json envelope) {
    std::lock_guard lock(state_->mutex);
    // The key has to be built just as route() builds it, or the host would never find the mail.
    // Neither the mailbox's capacity nor the envelope's shape is checked here, unlike for a POST.
    state_->mailboxes[accessKey + "/" + address].push_back(std::move(envelope));
}
std::vector<Json> FakeSignalServer::mailbox(const std::string& accessKey, const std::string& address) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->mailboxes.find(accessKey + "/" + address);
    if (found == state_->mailboxes.end()) return {};
    // A copy, oldest first; the mailbox itself keeps its envelopes, while a GET over HTTPS takes
    // one out.
    return {found->second.begin(), found->second.end()};
}

// ---- Collaboration rooms ------------------------------------------------------------------------------

void FakeSignalServer::setRoom(const std::string& room, Json state) {
    std::lock_guard lock(state_->mutex);
    auto found = state_->rooms.find(room);
    // An unknown room is ignored. The scripted view changes what the owner reads, not the phase,
    // so approve and answer are still judged by the room's real progress.
    if (found != state_->rooms.end()) found->second.scripted = std::move(state);
}
std::optional<Json> FakeSignalServer::room(const std::string& room) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->rooms.find(room);
    // Checked before ownerView(), so a closed room gives nullopt even when a view was scripted for
    // it.
    if (found == state_->rooms.end() || found->second.phase == State::Room::Phase::closed) return std::nullopt;
    return State::ownerView(found->second);
}
std::vector<std::string> FakeSignalServer::rooms() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> ids;
    // Closing a room changes its phase and leaves it in the map, which is why closed ones are
    // listed too.
    for (const auto& [id, room] : state_->rooms) ids.push_back(id);
    return ids;
}
std::vector<std::string> FakeSignalServer::openCalls() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> ids;
    // Closing a call erases it, so what is left in the map is open.
    for (const auto& [id, call] : state_->calls) ids.push_back(id);
    return ids;
}
bool FakeSignalServer::roomClosed(const std::string& room) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->rooms.find(room);
    return found != state_->rooms.end() && found->second.phase == State::Room::Phase::closed;
}
std::optional<std::string> FakeSignalServer::guestToken(const std::string& room) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->rooms.find(room);
    if (found == state_->rooms.end()) return std::nullopt;
    return found->second.guestToken;
}
std::optional<std::string> FakeSignalServer::guestJoin(const std::string& room, const std::string& guestToken,
                                                       const std::string& name, const std::string& offer) {
    std::lock_guard lock(state_->mutex);
    auto found = state_->rooms.find(room);
    if (found == state_->rooms.end() || found->second.guestToken != guestToken) return std::nullopt;
    // The same join() the HTTPS route uses, which relies on the lock taken above. Its other
    // outcome, a status for a room that isn't open, becomes nullopt. Nothing is added to the
    // journal on this way in.
    auto joined = state_->join(found->second, name, offer);
    if (auto* attempt = std::get_if<std::string>(&joined)) return *attempt;
    return std::nullopt;
}
std::optional<std::string> FakeSignalServer::guestAnswer(const std::string& room, const std::string& guestToken) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->rooms.find(room);
    if (found == state_->rooms.end() || found->second.guestToken != guestToken) return std::nullopt;
    // Also nullopt while the owner has not answered yet, so a wrong token and a missing answer
    // look alike.
    return found->second.answer;
}
void FakeSignalServer::hold(std::string targetPrefix) {
    std::lock_guard lock(state_->mutex);
    // Each entry parks one reply, because State::park() removes it on a match; to hold two
    // replies, call this twice.
    state_->holds.push_back(std::move(targetPrefix));
}
std::size_t FakeSignalServer::heldCount() const {
    std::lock_guard lock(state_->mutex);
    return std::count_if(state_->parked.begin(), state_->parked.end(), [](const auto& p) { return !p->released; });
}
bool FakeSignalServer::waitForHeld(std::size_t count, double wallTimeout) const {
    std::unique_lock lock(state_->mutex);
    // park() notifies the same condition that new requests do. The predicate sorts out unrelated
    // wake-ups and returns at once if enough replies are already held.
    return state_->journalGrew.wait_for(lock, std::chrono::duration<double>(wallTimeout), [&] {
        return std::size_t(std::count_if(state_->parked.begin(), state_->parked.end(),
                                         [](const auto& p) { return !p->released; })) >= count;
    });
}
void FakeSignalServer::releaseHeld() {
    std::vector<std::function<void()>> wakes;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& parked : state_->parked) {
            // Set under the lock so that a reply parked but not yet waiting isn't lost: it has no
            // wake to collect here, and whenReleased() will find the flag and run its wake
            // immediately.
            parked->released = true;
            if (parked->wake) wakes.push_back(std::move(parked->wake));
        }
        state_->parked.clear();
    }
    // Runs without the lock, so a wake that comes back to the state doesn't block on a mutex its
    // own thread holds.
    for (auto& wake : wakes) wake();
}
void FakeSignalServer::script(Fault fault, std::string targetPrefix) {
    std::lock_guard lock(state_->mutex);
    // Appended at the end, and handle() takes the first match, so faults for one prefix apply in
    // the order scripted. An empty prefix matches any target.
    state_->faults.emplace_back(std::move(targetPrefix), std::move(fault));
}
std::vector<Request> FakeSignalServer::journal() const {
    std::lock_guard lock(state_->mutex);
    return state_->journal;
}
std::size_t FakeSignalServer::requestCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->journal.size();
}
bool FakeSignalServer::waitForRequests(std::size_t count, double wallTimeout) const {
    std::unique_lock lock(state_->mutex);
    // handle() keeps the mutex from journaling until routing is done, so when this returns true
    // the counted requests have taken effect, though their replies may not be written yet.
    // Counting starts again after clearJournal().
    return state_->journalGrew.wait_for(lock, std::chrono::duration<double>(wallTimeout),
                                        [&] { return state_->journal.size() >= count; });
}

void FakeSignalServer::clearMailboxes() {
    std::lock_guard lock(state_->mutex);
    state_->mailboxes.clear();
}
void FakeSignalServer::clearJournal() {
    std::lock_guard lock(state_->mutex);
    state_->journal.clear();
}
std::shared_ptr<platform::HttpsClients> FakeSignalServer::memoryClients(MainQueue& queue) {
    // Shares the state itself, so mail, rooms, faults and the journal are common to both routes.
    return makeMemoryClients(state_, queue);
}

}  // namespace quendrift::testing
