/*
 * Runs HTTPS requests as coroutines on one strand, with a connection limit per host, a queue for
 * the surplus and a pool of kept connections. A started transfer is posted to the strand, gets its
 * deadline, takes or waits for a slot, and then resolves, connects, writes and reads. Reply,
 * error, timeout and cancellation all end in the same finishing step, where the first outcome
 * wins, the slot passes on and the callback is posted to the main queue. The slots, the pool and
 * the set of live transfers are touched only on the strand and so need no lock.
 */
#include "platform/net/BeastHttpsClient.hpp"

#include "platform/Owned.hpp"
#include "platform/crypto/Crypto.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <vector>

namespace quendrift::platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Stream = beast::ssl_stream<beast::tcp_stream>;
using Kind = HttpsError::Kind;

// The cast truncates to the clock's tick: with a nanosecond clock, 0.25 becomes 250,000,000 ticks.
std::chrono::steady_clock::duration duration(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// Turns "[::1]" into "::1", the form the resolver and the certificate's address check take. The
// Host header still uses the bracketed text.
std::string unbracketed(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// Decides in run() whether the certificate is matched against an address or a host name. The
// error_code overload keeps an ordinary name from throwing.
bool isAddressLiteral(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

using X509Store = Owned<X509_STORE, X509_STORE_free>;

// Replaces the chain verification when the profile pins the leaf: the leaf must have exactly the
// pinned digest, and is then evaluated as the only anchor, still under the connection's own policies
// (validity dates, the host name, the server purpose). Any failure is reported as a rejected
// certificate; the client surfaces it as a cancelled request.
int verifyPinnedLeaf(X509_STORE_CTX* store, void* argument) {
    // Points at the Core's own trust_.pin, which stays valid because a running transfer holds its
    // Core.
    const auto& pin = *static_cast<const std::string*>(argument);
    // Returning 0 fails the handshake. The error stored here is what failure() later finds through
    // SSL_get_verify_result.
    auto reject = [store](int error) {
        X509_STORE_CTX_set_error(store, error);
        return 0;
    };
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (!leaf) return reject(X509_V_ERR_CERT_REJECTED);
    // The first call only measures the DER encoding. The second writes it and advances the pointer
    // it is given, hence the separate cursor.
    const int length = i2d_X509(leaf, nullptr);
    if (length <= 0) return reject(X509_V_ERR_CERT_REJECTED);
    Bytes der(std::size_t(length), 0);
    unsigned char* cursor = der.data();
    if (i2d_X509(leaf, &cursor) != length) return reject(X509_V_ERR_CERT_REJECTED);
    // The comparison is between hex texts, so the pin has to be written in the same form as this
    // digest.
    std::string digest = crypto::hexLower(crypto::sha256(der));
    if (!crypto::constantTimeEqual(digest, pin)) return reject(X509_V_ERR_CERT_REJECTED);

    // A second, private context does the evaluation, with a store that holds nothing but the leaf.
    X509Store anchors(X509_STORE_new());
    Owned<X509_STORE_CTX, X509_STORE_CTX_free> check(X509_STORE_CTX_new());
    if (!anchors || !check || X509_STORE_add_cert(anchors.get(), leaf) != 1 ||
        X509_STORE_CTX_init(check.get(), anchors.get(), leaf, X509_STORE_CTX_get0_untrusted(store)) != 1)
        return reject(X509_V_ERR_CERT_REJECTED);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(check.get());
    // The host name or address that run() set on the connection reaches the inner check only
    // through this copy; without it the name would not be compared.
    if (X509_VERIFY_PARAM_set1(param, X509_STORE_CTX_get0_param(store)) != 1)
        return reject(X509_V_ERR_CERT_REJECTED);
    // The pinned leaf need not be self-signed to be the anchor.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    if (X509_verify_cert(check.get()) != 1) {
        // Keeps the specific reason, such as an expired date, but never reports a failure with the
        // code that means success.
        int error = X509_STORE_CTX_get_error(check.get());
        return reject(error == X509_V_OK ? X509_V_ERR_CERT_REJECTED : error);
    }
    // The connection reads its verify result from the outer context, so the inner success has to
    // be recorded there.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

class Core;

// The state of one request, shared by the caller's handle, the Core and the coroutine. The link
// back to the Core is weak, so a handle the caller keeps does not hold the connections alive.
class Transfer final : public HttpsTransfer, public std::enable_shared_from_this<Transfer> {
public:
    Transfer(std::weak_ptr<Core> core, HttpsRequest request, std::function<void(HttpsResult)> done)
        : core(std::move(core)), request(std::move(request)), done(std::move(done)) {}
    void cancel() override;

    std::weak_ptr<Core> core;
    HttpsRequest request;
    // Moved out by finish(), so it is called at most once and its captures are released
    // afterwards.
    std::function<void(HttpsResult)> done;
    // On the client's strand only:
    std::string hostKey;
    // Set once, by finish(). The coroutine checks it after each wait, because the stream may have
    // been closed in the meantime.
    bool finished = false;
    // Tells finish() whether to give back a slot or to take the transfer out of the waiting queue.
    bool admitted = false;
    std::optional<asio::steady_timer> deadline;
    // Kept here rather than in the coroutine so that finish() can cancel a lookup in progress.
    std::optional<tcp::resolver> resolver;
    // Null until a connection is taken or made, and null again once keepIdle() has received it.
    std::unique_ptr<Stream> stream;
};

// The shared engine behind one client. Posted work and coroutines hold it by shared pointer, so it
// can outlive the client until they are done.
class Core final : public std::enable_shared_from_this<Core> {
public:
    // Chooses one source of trust: a pin comes first, then a given certificate list, then the
    // system's defaults. The host name is not known yet; run() sets it for each connection.
    Core(asio::io_context& io, MainQueue& queue, ServerTrust trust, HttpsLimits limits,
         const std::optional<std::vector<Bytes>>& trustStore)
        : strand_(asio::make_strand(io)),
          queue_(queue),
          trust_(std::move(trust)),
          limits_(limits),
          tls_(ssl::context::tls_client) {
        SSL_CTX* native = tls_.native_handle();
        SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
        SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
        if (!trust_.pin.empty()) {
            // OpenSSL keeps the raw address of the pin, so trust_ must neither move nor be
            // destroyed while the context is in use.
            SSL_CTX_set_cert_verify_callback(native, verifyPinnedLeaf, &trust_.pin);
        } else if (trustStore) {
            // Only the listed certificates become anchors and the system's are not added. Entries
            // that do not parse are skipped, and with none left no chain verifies.
            X509Store store(X509_STORE_new());
            for (const Bytes& der : *trustStore) {
                // d2i_X509 advances the pointer it is given, so it gets a copy and not the
                // buffer's own.
                const unsigned char* cursor = der.data();
                Owned<X509, X509_free> cert(d2i_X509(nullptr, &cursor, long(der.size())));
                if (cert) X509_STORE_add_cert(store.get(), cert.get());
            }
            SSL_CTX_set_cert_store(native, store.release());  // the context owns it from here
        } else {
            SSL_CTX_set_default_verify_paths(native);
        }
    }

    // May be called from any thread. The strand keeps the order of posts, so a cancel() made after
    // start() returns finds begin() already done.
    void start(const std::shared_ptr<Transfer>& transfer) {
        asio::post(strand_, [self = shared_from_this(), transfer] { self->begin(transfer); });
    }
    void cancel(const std::shared_ptr<Transfer>& transfer) {
        asio::post(strand_, [self = shared_from_this(), transfer] {
            self->finish(*transfer, HttpsError::make(Kind::cancelled));
        });
    }
    // Can run twice, since the destructor calls it too; the second pass finds nothing left to
    // close or cancel.
    void invalidate() {
        asio::post(strand_, [self = shared_from_this()] {
            // Set before anything is closed: from here begin() refuses new transfers and
            // keepIdle() keeps no streams.
            self->invalidated_ = true;
            for (auto& [key, slots] : self->hosts_)
                for (auto& kept : slots.idle) closeStream(*kept.stream);
            for (auto& [key, slots] : self->hosts_) slots.idle.clear();
            // A copy, because finish() erases from live_ and would invalidate the iterator.
            // Transfers admitted from a queue during the loop are in the copy as well and get
            // cancelled in their turn.
            auto live = self->live_;
            for (const auto& transfer : live) self->finish(*transfer, HttpsError::make(Kind::cancelled));
        });
    }

private:
    struct IdleConnection {
        std::unique_ptr<Stream> stream;
        std::chrono::steady_clock::time_point since;
    };
    // The bookkeeping for one host and port. Idle connections do not count as active, and finish()
    // removes the entry once all three parts are empty.
    struct HostSlots {
        std::size_t active = 0;
        std::deque<std::shared_ptr<Transfer>> waiting;
        std::vector<IdleConnection> idle;  // kept after a complete reply, oldest first
    };
    // The step a transfer has reached; failure() needs it because the same socket error means
    // different things at different steps.
    enum class Stage { resolve, connect, handshake, write, readHeader, readBody };

    void begin(const std::shared_ptr<Transfer>& transfer) {
        if (invalidated_) {
            finish(*transfer, HttpsError::make(Kind::cancelled));
            return;
        }
        live_.insert(transfer);
        std::string host = unbracketed(transfer->request.host);
        // Host names ignore case, so "Example.org" and "example.org" on port 443 share the key
        // "example.org:443" and with it their slots and kept connections.
        std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
        transfer->hostKey = host + ":" + std::to_string(transfer->request.port);
        // Starts before admission, so time in the queue counts: with a total of 30 seconds, 12
        // spent waiting leave 18 for the exchange.
        transfer->deadline.emplace(strand_, duration(limits_.totalSeconds));
        std::weak_ptr<Transfer> weak = transfer;
        // The weak pointer keeps a pending timer from prolonging the transfer's life. When
        // finish() cancels the timer, the handler runs with an error and does nothing.
        transfer->deadline->async_wait([self = shared_from_this(), weak](boost::system::error_code ec) {
            auto transfer = weak.lock();
            if (!ec && transfer) self->finish(*transfer, HttpsError::make(Kind::timedOut));
        });
        HostSlots& slots = hosts_[transfer->hostKey];
        // A limit of 0 is treated as 1; otherwise no transfer would ever be admitted.
        if (slots.active < std::max<std::size_t>(limits_.connectionsPerHost, 1))
            admit(transfer, slots);
        else
            slots.waiting.push_back(transfer);
    }

    // The caller has checked the limit. The increment is paired with the decrement in finish(),
    // which relies on the admitted flag set here.
    void admit(const std::shared_ptr<Transfer>& transfer, HostSlots& slots) {
        transfer->admitted = true;
        ++slots.active;
        asio::co_spawn(strand_, run(shared_from_this(), transfer), asio::detached);
    }

    // The single exit for a transfer, on the strand only. Later calls return at once, so a late
    // timeout or cancellation cannot replace a result already reported.
    void finish(Transfer& transfer, HttpsResult result) {
        if (transfer.finished) return;
        transfer.finished = true;
        if (transfer.deadline) transfer.deadline->cancel();
        if (transfer.resolver) transfer.resolver->cancel();
        // Closing the socket makes a pending read or write complete with an error; the coroutine
        // then wakes, sees the finished flag and leaves.
        if (transfer.stream) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(*transfer.stream).socket().close(ignored);
        }
        // Holds the transfer while it is erased from the queue and from live_, which may own the
        // last other references.
        auto self = transfer.shared_from_this();
        // Finds nothing for a transfer that begin() refused, since its key was never set.
        auto slot = hosts_.find(transfer.hostKey);
        if (slot != hosts_.end()) {
            auto& slots = slot->second;
            if (transfer.admitted) {
                --slots.active;
                // Hands the freed slot on in order of arrival: with a limit of 2 and one waiting,
                // active goes from 2 to 1 and back to 2.
                while (slots.active < std::max<std::size_t>(limits_.connectionsPerHost, 1) && !slots.waiting.empty()) {
                    auto next = slots.waiting.front();
                    slots.waiting.pop_front();
                    if (!next->finished) admit(next, slots);
                }
            } else {
                std::erase(slots.waiting, self);
            }
            if (slots.active == 0 && slots.waiting.empty() && slots.idle.empty()) hosts_.erase(slot);
        }
        live_.erase(self);
        // The callback runs from the main queue and not on the strand, so a slow one does not hold
        // up other transfers.
        queue_.post([done = std::move(transfer.done), result = std::move(result)]() mutable { done(std::move(result)); });
    }

    HttpsError failure(Stage stage, const boost::system::error_code& ec, Transfer& transfer) const {
        // The per-step limit set with expires_after ends up here; the overall deadline goes
        // straight to finish().
        if (ec == beast::error::timeout) return HttpsError::make(Kind::timedOut);
        switch (stage) {
            case Stage::resolve:
            case Stage::connect: return HttpsError::make(Kind::cannotConnect);
            case Stage::handshake:
                // The verify result separates a refused certificate from a connection that merely
                // broke during the handshake.
                if (transfer.stream && SSL_get_verify_result(transfer.stream->native_handle()) != X509_V_OK)
                    return HttpsError::make(trust_.pin.empty() ? Kind::certificateRejected : Kind::cancelled);
                return HttpsError::make(Kind::connectionLost);
            case Stage::write: return HttpsError::make(Kind::connectionLost);
            case Stage::readHeader:
                // These two codes belong to the same category as the parser's errors, so they must
                // be tested before the category check below.
                if (ec == http::error::end_of_stream || ec == http::error::partial_message)
                    return HttpsError::make(Kind::connectionLost);
                // Compares categories, so any other parsing error in the header counts as a reply
                // that is not HTTP.
                if (ec.category() == http::make_error_code(http::error::bad_version).category())
                    return HttpsError::make(Kind::notHttp);
                return HttpsError::make(Kind::connectionLost);
            case Stage::readBody:
                if (ec == http::error::body_limit) return HttpsError::make(Kind::tooLarge);
                return HttpsError::make(Kind::connectionLost);
        }
        return HttpsError::make(Kind::connectionLost);
    }

    // One request: on a kept connection to the same server when one is idle, else on a new one. A kept
    // connection that the server has meanwhile closed fails before any reply byte; the request then goes
    // once more on a new connection.
    static asio::awaitable<void> run(std::shared_ptr<Core> self, std::shared_ptr<Transfer> transfer) {
        // Allows one repetition at most; a second stale failure is reported like any other error.
        for (bool mayRetry = true;;) {
            Stage stage = Stage::resolve;
            bool reused = false;
            bool replyStarted = false;
            try {
                const HttpsRequest& request = transfer->request;
                const auto idle = duration(self->limits_.idleSeconds);
                const std::string host = unbracketed(request.host);

                transfer->stream = self->takeIdle(transfer->hostKey);
                reused = transfer->stream != nullptr;
                if (!reused) {
                    // Bound to the strand, as the stream below is, so the coroutine resumes there
                    // and may touch shared state.
                    transfer->resolver.emplace(self->strand_);
                    auto endpoints = co_await transfer->resolver->async_resolve(host, std::to_string(request.port),
                                                                                asio::use_awaitable);
                    if (transfer->finished) co_return;

                    stage = Stage::connect;
                    transfer->stream = std::make_unique<Stream>(self->strand_, self->tls_);
                    SSL* native = transfer->stream->native_handle();
                    // An address is matched against the certificate's IP entries and sent without
                    // SNI, which carries only host names. A name is sent as SNI and also set as
                    // the name to verify.
                    if (isAddressLiteral(host)) {
                        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str());
                    } else {
                        SSL_set_tlsext_host_name(native, host.c_str());
                        SSL_set1_host(native, host.c_str());
                    }
                    auto& socket = beast::get_lowest_layer(*transfer->stream);
                    // Renewed for each step, so it limits silence and not total time. With 10
                    // seconds here and 60 overall, a server sending one byte every 9 seconds is
                    // stopped only by the deadline.
                    socket.expires_after(idle);
                    co_await socket.async_connect(endpoints, asio::use_awaitable);
                    if (transfer->finished) co_return;

                    stage = Stage::handshake;
                    socket.expires_after(idle);
                    co_await transfer->stream->async_handshake(ssl::stream_base::client, asio::use_awaitable);
                    if (transfer->finished) co_return;
                }
                auto& socket = beast::get_lowest_layer(*transfer->stream);

                stage = Stage::write;
                http::request<http::string_body> message;
                message.method_string(request.method);
                message.target(request.target);
                message.version(11);
                // The port is left out when it is the HTTPS default: "example.org" on 8443 gives
                // "example.org:8443", on 443 just "example.org".
                message.set(http::field::host, request.port == 443
                                                   ? request.host
                                                   : request.host + ":" + std::to_string(request.port));
                // set() replaces a field of the same name, so a caller's Host overrides the one
                // above and the last of several duplicates remains.
                for (const auto& [name, value] : request.headers) message.set(name, value);
                message.keep_alive(true);
                message.body() = request.body;
                // An empty POST still announces a length of 0; a GET without a body announces
                // none.
                if (!request.body.empty() || request.method == "POST") message.content_length(request.body.size());
                socket.expires_after(idle);
                co_await http::async_write(*transfer->stream, message, asio::use_awaitable);
                if (transfer->finished) co_return;

                stage = Stage::readHeader;
                // Carries bytes from one read to the next, including body bytes that arrive along
                // with the header.
                beast::flat_buffer buffer;
                http::response_parser<http::string_body> parser;
                parser.body_limit(boost::none);  // the limit applies once the status is known
                while (!parser.is_header_done()) {
                    socket.expires_after(idle);
                    boost::system::error_code ec;
                    co_await http::async_read_some(*transfer->stream, buffer, parser,
                                                   asio::redirect_error(asio::use_awaitable, ec));
                    if (transfer->finished) co_return;
                    // Must be updated before the throw below: the catch block repeats a request
                    // only when no reply byte has arrived.
                    replyStarted = replyStarted || parser.got_some() || buffer.size() > 0;
                    if (ec) throw boost::system::system_error(ec);
                }
                replyStarted = true;
                int status = int(parser.get().result_int());
                // Anything outside 200 to 299, redirects included, is delivered as a response with
                // an empty body. The body stays unread, so the connection is not kept and finish()
                // closes it.
                if (status < 200 || status > 299) {
                    self->finish(*transfer, HttpsResponse{status, {}});
                    co_return;
                }
                const std::size_t cap = self->limits_.maxBodyBytes;
                // A declared length over the cap ends the transfer before any more of the body is
                // read.
                if (auto declared = parser.content_length(); declared && *declared > cap) {
                    self->finish(*transfer, HttpsError::make(Kind::tooLarge));
                    co_return;
                }
                stage = Stage::readBody;
                parser.body_limit(cap);
                while (!parser.is_done()) {
                    socket.expires_after(idle);
                    boost::system::error_code ec;
                    co_await http::async_read_some(*transfer->stream, buffer, parser,
                                                   asio::redirect_error(asio::use_awaitable, ec));
                    if (transfer->finished) co_return;
                    // A body that ends with the connection may end without TLS's closing alert.
                    if (ec == ssl::error::stream_truncated && parser.need_eof()) {
                        // need_eof() means the reply gave no length of its own, so the end of the
                        // connection completes it. A reply cut short of its declared length still
                        // fails below.
                        parser.put_eof(ec);
                        if (!ec) break;
                    }
                    if (ec) throw boost::system::system_error(ec);
                    // Also checks what has actually been gathered: with a cap of 1000, a body of
                    // 1000 bytes passes and one of 1001 is too large.
                    if (parser.get().body().size() > cap) {
                        self->finish(*transfer, HttpsError::make(Kind::tooLarge));
                        co_return;
                    }
                }
                // Leftover bytes would be taken for the start of the next reply, so the buffer
                // must be empty. The stream has to move out before finish(), which closes whatever
                // the transfer still holds and may admit a waiting transfer that can use this
                // connection.
                if (parser.keep_alive() && !parser.need_eof() && buffer.size() == 0)
                    self->keepIdle(transfer->hostKey, std::move(transfer->stream));
                self->finish(*transfer, HttpsResponse{status, std::move(parser.get().body())});
                co_return;
            } catch (const boost::system::system_error& error) {
                // The error was caused by finish() closing the socket, and the result has already
                // been posted.
                if (transfer->finished) co_return;
                // A timeout does not count as stale, since the server may still be working on the
                // request; nor does a failure after the first reply byte.
                bool stale = reused && !replyStarted && error.code() != beast::error::timeout &&
                             (stage == Stage::write || stage == Stage::readHeader);
                if (stale && mayRetry) {
                    mayRetry = false;
                    boost::system::error_code ignored;
                    beast::get_lowest_layer(*transfer->stream).socket().close(ignored);
                    transfer->stream.reset();
                    continue;
                }
                self->finish(*transfer, self->failure(stage, error.code(), *transfer));
                co_return;
            } catch (const std::exception&) {
                // Covers exceptions that carry no error code, such as a failed allocation. Without
                // finish() the slot would stay taken and the callback would not run until the
                // deadline.
                if (!transfer->finished) self->finish(*transfer, HttpsError::make(Kind::connectionLost));
                co_return;
            }
        }
    }

    // A kept connection to the host, most recent first; connections idle for too long are dropped
    // (servers close theirs after a few seconds to a minute).
    std::unique_ptr<Stream> takeIdle(const std::string& hostKey) {
        auto slot = hosts_.find(hostKey);
        if (slot == hosts_.end()) return nullptr;
        auto& idle = slot->second.idle;
        const auto now = std::chrono::steady_clock::now();
        // The newest is at the back, so once one is too old the remaining ones are too and the
        // loop empties the list. One idle for 19 seconds is reused, one idle for 20 is closed.
        while (!idle.empty()) {
            IdleConnection kept = std::move(idle.back());
            idle.pop_back();
            // is_open() knows only the local side. A close by the server shows up on use, which
            // the retry in run() handles.
            if (now - kept.since < duration(maxIdleSeconds) && beast::get_lowest_layer(*kept.stream).socket().is_open())
                return std::move(kept.stream);
            closeStream(*kept.stream);
        }
        return nullptr;
    }

    void keepIdle(const std::string& hostKey, std::unique_ptr<Stream> stream) {
        if (invalidated_) return;
        auto& idle = hosts_[hostKey].idle;
        // Clears the expiry left by the last read step, which must not apply to a connection
        // waiting for work.
        beast::get_lowest_layer(*stream).expires_never();
        idle.push_back({std::move(stream), std::chrono::steady_clock::now()});
        // With a limit of 2, a third kept connection pushes out the oldest, at the front.
        while (idle.size() > std::max<std::size_t>(limits_.connectionsPerHost, 1)) {
            closeStream(*idle.front().stream);
            idle.erase(idle.begin());
        }
    }

    // Closes the socket directly, without a TLS shutdown exchange that would have to wait for the
    // server.
    static void closeStream(Stream& stream) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream).socket().close(ignored);
    }

    // How long a kept connection may wait for its next request.
    static constexpr double maxIdleSeconds = 20;

    Strand strand_;
    MainQueue& queue_;
    ServerTrust trust_;  // before tls_: the verification callback reads the pin
    HttpsLimits limits_;
    ssl::context tls_;
    bool invalidated_ = false;
    // Keyed by lower-case host and port, as built in begin().
    std::map<std::string, HostSlots> hosts_;
    // Holds transfers from begin() to finish(), so a request completes even if the caller drops
    // its handle, and invalidate() can find it.
    std::set<std::shared_ptr<Transfer>> live_;
};

// Does nothing once the Core is gone; otherwise the cancellation is posted and its result arrives
// through the callback.
void Transfer::cancel() {
    if (auto strong = core.lock()) strong->cancel(shared_from_this());
}

class BeastHttpsClient final : public HttpsClient {
public:
    explicit BeastHttpsClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    // Needed because running coroutines hold the Core: releasing core_ alone would let them go on
    // after the client is gone.
    ~BeastHttpsClient() override { core_->invalidate(); }

    // The callback is not called from inside start(), even for a client already invalidated; the
    // refusal too travels through the strand and the main queue.
    std::shared_ptr<HttpsTransfer> start(HttpsRequest request, std::function<void(HttpsResult)> done) override {
        auto transfer = std::make_shared<Transfer>(core_, std::move(request), std::move(done));
        core_->start(transfer);
        return transfer;
    }
    void invalidate() override { core_->invalidate(); }

private:
    std::shared_ptr<Core> core_;
};

}  // namespace

// Each client gets its own Core, so connections and limits are not shared between clients. The
// Core keeps a reference to the main queue, which must outlive any transfer still running.
std::shared_ptr<HttpsClient> BeastHttpsClients::make(ServerTrust trust, HttpsLimits limits) {
    return std::make_shared<BeastHttpsClient>(std::make_shared<Core>(io_, queue_, std::move(trust), limits, trustStore_));
}

}  // namespace quendrift::platform
