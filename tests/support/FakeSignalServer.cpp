#include "support/FakeSignalServer.hpp"

#include "support/GuestPage.hpp"

#include "platform/crypto/Crypto.hpp"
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
#include <condition_variable>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

namespace quendrift::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = FakeSignalServer::Json;
using Fault = FakeSignalServer::Fault;
using Request = FakeSignalServer::Request;

namespace {

std::string randomHex(std::size_t bytes) { return crypto::hexLower(crypto::secureRandom(bytes)); }

bool isLowerHex(const std::string& text, std::size_t length) {
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 1;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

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
    std::size_t fill = bytes > 10 ? bytes - 10 : 0;
    return reply(200, "{\"pad\":\"" + std::string(fill, 'x') + "\"}");
}
Fault Fault::undeclared(std::size_t bytes) {
    Fault fault = padded(bytes);
    fault.kind = Kind::undeclared;
    return fault;
}
Fault Fault::delay(double seconds) {
    Fault fault;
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
    fault.kind = Kind::hangUp;
    return fault;
}
Fault Fault::garbage() {
    Fault fault;
    fault.kind = Kind::garbage;
    fault.body = "SSH-2.0-not-http\r\n\r\n";
    return fault;
}

std::string Request::path() const { return target.substr(0, target.find('?')); }
Json Request::json() const { return Json::parse(body); }

// ---- The store -----------------------------------------------------------------------------------------

struct FakeSignalServer::State {
    // A collaboration room: its owner's and its guest's tokens, where the guest's join stands, and
    // what a test scripted as the owner's read answer.
    struct Room {
        enum class Phase { open, pending, approved, closed };
        std::string accessKey;
        std::string ownerToken;
        std::string guestToken;
        Phase phase = Phase::open;
        std::string attempt;  // the guest's join attempt, from its join on
        std::string name;
        std::string offer;
        Json guestIce;
        std::optional<std::string> answer;  // the owner's answer for `attempt`
        std::optional<Json> scripted;       // setRoom(): what the owner's read answers from now on
    };
    // A reply parked by a hold until the test releases it.
    struct Parked {
        bool released = false;
        std::function<void()> wake;
    };
    struct Call {
        std::string ownerToken;
        std::string guestToken;
    };

    mutable std::mutex mutex;
    mutable std::condition_variable journalGrew;
    Options options;
    std::optional<TestCertificate> certificate;
    std::set<std::string> accessKeys;
    Json iceServers = Json::array({Json{{"urls", Json::array({"stun:127.0.0.1:3478"})}}});
    std::map<std::string, std::deque<Json>> mailboxes;  // access key + "/" + address
    std::map<std::string, Room> rooms;
    std::map<std::string, Call> calls;
    std::deque<std::pair<std::string, Fault>> faults;
    std::vector<Request> journal;
    std::deque<std::string> holds;                   // target prefixes of replies still to park
    std::vector<std::shared_ptr<Parked>> parked;     // parked replies, until released

    // Takes the request into the journal and decides what happens to it.
    Fault handle(const Request& request) {
        std::lock_guard lock(mutex);
        journal.push_back(request);
        journalGrew.notify_all();
        std::optional<Fault> scripted;
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (request.target.starts_with(it->first)) {
                scripted = std::move(it->second);
                faults.erase(it);
                break;
            }
        }
        bool answers = scripted && (scripted->kind == Fault::Kind::delay || scripted->kind == Fault::Kind::hangUp);
        if (scripted && !answers) return *scripted;
        Fault answer = route(request);
        if (scripted) {
            answer.kind = scripted->kind;
            answer.seconds = scripted->seconds;
        }
        return answer;
    }

    // ---- Collaboration rooms ------------------------------------------------------------------------
    // The owner's side bears the access key (create) or the room's owner token (everything else); the
    // guest's side bears the guest token. Bodies are exactly the keys the protocol names, all strings.

    static Fault jsonReply(int status, const Json& body) {
        return Fault::reply(status, body.dump(), {{"Content-Type", "application/json"}});
    }

    // The body as an object of exactly `keys`, each a string; nullopt otherwise.
    static std::optional<Json> strictBody(const Request& request, std::initializer_list<const char*> keys) {
        if (request.contentType != "application/json") return std::nullopt;
        Json body = Json::parse(request.body, nullptr, false);
        if (!body.is_object() || body.size() != keys.size()) return std::nullopt;
        for (const char* key : keys)
            if (!body.contains(key) || !body[key].is_string()) return std::nullopt;
        return body;
    }

    static const char* phaseName(Room::Phase phase) {
        switch (phase) {
            case Room::Phase::open: return "open";
            case Room::Phase::pending: return "pending";
            case Room::Phase::approved: return "approved";
            case Room::Phase::closed: return "closed";
        }
        return "closed";
    }

    // What the owner's read answers.
    static Json ownerView(const Room& room) {
        if (room.scripted) return *room.scripted;
        Json view{{"state", phaseName(room.phase)}};
        if (room.phase == Room::Phase::pending) {
            view["attempt"] = room.attempt;
            view["name"] = room.name;
            view["offer"] = room.offer;
            view["iceServers"] = room.guestIce;
        }
        return view;
    }

    // A guest's join: the room goes "pending" with a new attempt. The attempt, or the status refusing it.
    std::variant<std::string, int> join(Room& room, const std::string& name, const std::string& offer) {
        if (room.phase != Room::Phase::open) return 409;
        room.phase = Room::Phase::pending;
        room.attempt = randomHex(16);
        room.name = name;
        room.offer = offer;
        room.guestIce = iceServers;
        return room.attempt;
    }

    Fault routeRoom(const Request& request, const std::vector<std::string>& parts, bool hostKey) {
        const std::string& method = request.method;
        if (parts.size() == 3) {
            if (method != "POST") return Fault::reply(405);
            if (!hostKey) return Fault::reply(401);
            if (!strictBody(request, {}) ) return Fault::reply(400);
            std::string id = randomHex(16);
            Room room;
            room.accessKey = request.bearer;
            room.ownerToken = randomHex(32);
            room.guestToken = randomHex(32);
            rooms[id] = room;
            double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
            return jsonReply(200, Json{{"room", id},
                                       {"ownerToken", room.ownerToken},
                                       {"guestToken", room.guestToken},
                                       {"expiresAt", (now + 600) * 1000}});
        }
        auto found = rooms.find(parts[3]);
        if (found == rooms.end()) return Fault::reply(404);
        Room& room = found->second;
        if (request.bearer.empty()) return Fault::reply(401);
        const std::string action = parts.size() == 5 ? parts[4] : "";
        if (parts.size() > 5) return Fault::reply(404);

        // The guest's side.
        if (action == "join" || action == "guest") {
            if (request.bearer != room.guestToken) return Fault::reply(403);
            if (action == "guest") {
                if (method != "GET") return Fault::reply(405);
                Json view{{"state", phaseName(room.phase)}};
                if (room.answer) view["answer"] = *room.answer;
                return jsonReply(200, view);
            }
            if (method != "POST") return Fault::reply(405);
            auto body = strictBody(request, {"name", "offer"});
            if (!body) return Fault::reply(400);
            auto joined = join(room, (*body)["name"], (*body)["offer"]);
            if (auto* status = std::get_if<int>(&joined)) return Fault::reply(*status);
            return jsonReply(200, Json{{"attempt", std::get<std::string>(joined)}});
        }

        // The owner's side.
        if (request.bearer != room.ownerToken) return Fault::reply(403);
        if (action.empty()) {
            if (method != "GET") return Fault::reply(405);
            if (!request.body.empty()) return Fault::reply(400);
            return jsonReply(200, ownerView(room));
        }
        if (method != "POST") return Fault::reply(405);
        if (action == "close") {
            if (!strictBody(request, {})) return Fault::reply(400);
            room.phase = Room::Phase::closed;
            return jsonReply(200, Json::object());
        }
        std::optional<Json> body;
        if (action == "approve" || action == "heartbeat") body = strictBody(request, {"attempt"});
        else if (action == "answer") body = strictBody(request, {"attempt", "answer"});
        else return Fault::reply(404);
        if (!body) return Fault::reply(400);
        if (room.phase == Room::Phase::closed) return jsonReply(200, Json{{"state", "closed"}});
        const bool approving = action == "approve";
        if (room.phase != (approving ? Room::Phase::pending : Room::Phase::approved) ||
            (*body)["attempt"] != room.attempt)
            return Fault::reply(409);
        room.phase = Room::Phase::approved;
        if (action == "answer") room.answer = (*body)["answer"].get<std::string>();
        return jsonReply(200, Json{{"state", "approved"}});
    }

    // A reply to park instead of sending now, when a hold names the request; else null.
    std::shared_ptr<Parked> park(const Request& request) {
        std::lock_guard lock(mutex);
        for (auto it = holds.begin(); it != holds.end(); ++it) {
            if (request.target.starts_with(*it)) {
                holds.erase(it);
                auto made = std::make_shared<Parked>();
                parked.push_back(made);
                journalGrew.notify_all();
                return made;
            }
        }
        return nullptr;
    }
    // Runs `wake` once the parked reply is released (at once when it already is).
    void whenReleased(const std::shared_ptr<Parked>& reply, std::function<void()> wake) {
        {
            std::lock_guard lock(mutex);
            if (!reply->released) {
                reply->wake = std::move(wake);
                return;
            }
        }
        wake();
    }

    Fault route(const Request& request) {
        const std::string path = request.path();
        const auto parts = segments(path);
        const std::string& method = request.method;
        auto reply = [](int status, Json body = nullptr) {
            return Fault::reply(status, body.is_null() ? std::string() : body.dump(),
                                body.is_null() ? std::vector<std::pair<std::string, std::string>>{}
                                               : std::vector<std::pair<std::string, std::string>>{
                                                     {"Content-Type", "application/json"}});
        };
        bool hostKey = accessKeys.contains(request.bearer);

        if (path == "/v1/hosts") {
            if (method == "POST") {
                if (options.hostKeyBearer.empty() || request.bearer != options.hostKeyBearer) return reply(401);
                std::string key = randomHex(32);
                accessKeys.insert(key);
                return reply(200, Json{{"accessKey", key}});
            }
            if (method == "DELETE") {
                if (!hostKey) return reply(401);
                accessKeys.erase(request.bearer);
                return reply(204);
            }
            return reply(405);
        }
        if (path == "/v1/ice" && method == "GET") {
            if (!hostKey) return reply(401);
            return reply(200, Json{{"servers", iceServers}});
        }
        if (parts.size() == 3 && parts[0] == "v1" && parts[1] == "mail") {
            if (!hostKey) return reply(401);
            if (!isLowerHex(parts[2], 64)) return reply(404);
            auto& box = mailboxes[request.bearer + "/" + parts[2]];
            if (method == "GET") {
                if (box.empty()) return reply(204);
                Json envelope = std::move(box.front());
                box.pop_front();
                return reply(200, envelope);
            }
            if (method == "POST") {
                Json envelope = Json::parse(request.body, nullptr, false);
                if (!envelope.is_object() || !envelope.contains("sealed") || !envelope["sealed"].is_string())
                    return reply(400);
                if (box.size() >= options.mailboxCapacity) return reply(413);
                box.push_back(std::move(envelope));
                return reply(204);
            }
            return reply(405);
        }
        // The guest's page: the room and the token stay in the fragment, which never reaches the server.
        if (path == "/collab/" && method == "GET")
            return Fault::reply(200, guestPageHtml(), {{"Content-Type", "text/html; charset=utf-8"}});
        if (parts.size() >= 3 && parts[0] == "collab" && parts[1] == "v1" && parts[2] == "rooms")
            return routeRoom(request, parts, hostKey);
        if (parts.size() >= 3 && parts[0] == "collab" && parts[1] == "v1" && parts[2] == "calls") {
            if (method != "POST") return reply(405);
            if (request.bearer.empty()) return reply(401);
            if (parts.size() == 3) {
                auto body = strictBody(request, {"room", "attempt"});
                if (!body) return reply(400);
                auto room = rooms.find((*body)["room"].get<std::string>());
                if (room == rooms.end()) return reply(404);
                if (room->second.ownerToken != request.bearer) return reply(403);
                if (room->second.phase != Room::Phase::approved || (*body)["attempt"] != room->second.attempt)
                    return reply(409);
                std::string id = randomHex(16);
                Call call{randomHex(32), randomHex(32)};
                calls[id] = call;
                double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
                return reply(200, Json{{"call", id},
                                       {"ownerToken", call.ownerToken},
                                       {"guestToken", call.guestToken},
                                       {"expiresAt", (now + 600) * 1000}});
            }
            if (parts.size() == 5 && parts[4] == "close") {
                auto call = calls.find(parts[3]);
                if (call == calls.end()) return reply(404);
                if (call->second.ownerToken != request.bearer) return reply(403);
                if (!request.callAttempt || !isLowerHex(*request.callAttempt, 32)) return reply(400);
                calls.erase(call);
                return reply(204);
            }
        }
        return reply(404);
    }
};

// ---- The HTTPS side --------------------------------------------------------------------------------------

class FakeSignalServer::Front {
public:
    Front(std::shared_ptr<State> state, const TestCertificate& certificate, const std::string& address,
          std::uint16_t port)
        : state_(std::move(state)), tls_(asio::ssl::context::tls_server), acceptor_(io_) {
        SSL_CTX* native = tls_.native_handle();
        auto identity = certificate.identity();
        if (SSL_CTX_use_certificate(native, identity.certificate()) != 1 ||
            SSL_CTX_use_PrivateKey(native, identity.key().get()) != 1)
            throw std::runtime_error("the fake signaling server's certificate was refused");
        tcp::endpoint endpoint(asio::ip::make_address(address), port);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Front() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    using Stream = beast::ssl_stream<beast::tcp_stream>;

    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        auto stream = std::make_shared<Stream>(std::move(socket), tls_);
        const std::size_t connection = ++connections_;
        try {
            beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(10));
            co_await stream->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            beast::flat_buffer buffer;
            for (bool keep = true; keep;) {
                http::request_parser<http::string_body> parser;
                parser.body_limit(4 * 1024 * 1024);
                beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(30));
                co_await http::async_read(*stream, buffer, parser, asio::use_awaitable);
                beast::get_lowest_layer(*stream).expires_never();
                const auto& message = parser.get();
                Request request;
                request.method = std::string(message.method_string());
                request.target = std::string(message.target());
                request.connection = connection;
                if (auto field = message.find(http::field::authorization); field != message.end()) {
                    std::string value(field->value());
                    if (value.starts_with("Bearer ")) request.bearer = value.substr(7);
                }
                if (auto field = message.find("X-Call-Attempt"); field != message.end())
                    request.callAttempt = std::string(field->value());
                if (auto field = message.find(http::field::content_type); field != message.end())
                    request.contentType = std::string(field->value());
                request.body = message.body();
                Fault action = state_->handle(request);
                if (auto parked = state_->park(request)) co_await released(parked);
                if (state_->options.log)
                    std::cerr << request.method << ' ' << request.path() << " → "
                              << (action.kind == Fault::Kind::reply || action.kind == Fault::Kind::delay
                                      ? std::to_string(action.status)
                                      : "scripted fault")
                              << std::endl;
                keep = message.keep_alive() && (action.kind == Fault::Kind::reply || action.kind == Fault::Kind::delay);
                co_await act(stream, std::move(action), keep);
            }
        } catch (const std::exception&) {
        }
    }

    static std::string head(int status, const Fault& fault, std::optional<std::size_t> length, bool keep = false) {
        std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
        for (const auto& [name, value] : fault.headers) text += name + ": " + value + "\r\n";
        if (length) text += "Content-Length: " + std::to_string(*length) + "\r\n";
        text += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        return text;
    }

    // Waits until the test releases a parked reply.
    asio::awaitable<void> released(std::shared_ptr<State::Parked> parked) {
        auto timer = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
        state_->whenReleased(parked, [this, timer] { asio::post(io_, [timer] { timer->cancel(); }); });
        auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
    }

    asio::awaitable<void> wait(double seconds) {
        asio::steady_timer timer(io_);
        timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds)));
        co_await timer.async_wait(asio::use_awaitable);
    }

    asio::awaitable<void> act(std::shared_ptr<Stream> stream, Fault fault, bool keep) {
        switch (fault.kind) {
            case Fault::Kind::delay:
                co_await wait(fault.seconds);
                [[fallthrough]];
            case Fault::Kind::reply: {
                std::string text = head(fault.status, fault, fault.body.size(), keep) + fault.body;
                co_await asio::async_write(*stream, asio::buffer(text), asio::use_awaitable);
                if (keep) break;
                auto [ec] = co_await stream->async_shutdown(asio::as_tuple(asio::use_awaitable));
                (void)ec;
                break;
            }
            case Fault::Kind::hangUp: {
                std::string text = head(fault.status, fault, fault.body.size(), true) + fault.body;
                co_await asio::async_write(*stream, asio::buffer(text), asio::use_awaitable);
                beast::get_lowest_layer(*stream).socket().close();
                break;
            }
            case Fault::Kind::undeclared: {
                std::string text = head(fault.status, fault, std::nullopt) + fault.body;
                co_await asio::async_write(*stream, asio::buffer(text), asio::use_awaitable);
                auto [ec] = co_await stream->async_shutdown(asio::as_tuple(asio::use_awaitable));
                (void)ec;
                break;
            }
            case Fault::Kind::silent:
                co_await wait(3600);
                break;
            case Fault::Kind::drip: {
                std::string text = head(200, fault, 100000);
                co_await asio::async_write(*stream, asio::buffer(text), asio::use_awaitable);
                for (;;) {
                    co_await wait(fault.seconds);
                    co_await asio::async_write(*stream, asio::buffer(" ", 1), asio::use_awaitable);
                }
            }
            case Fault::Kind::close:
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
    std::uint16_t port_ = 0;
    std::size_t connections_ = 0;  // on the server's thread only
    std::thread thread_;
};

// ---- The in-memory route -----------------------------------------------------------------------------------

namespace {

class MemoryTransfer final : public platform::HttpsTransfer, public std::enable_shared_from_this<MemoryTransfer> {
public:
    MemoryTransfer(MainQueue& queue, std::function<void(platform::HttpsResult)> done)
        : queue_(queue), done_(std::move(done)) {}
    void cancel() override {
        auto self = shared_from_this();
        queue_.post([self] { self->complete(platform::HttpsError::make(platform::HttpsError::Kind::cancelled)); });
    }
    void complete(platform::HttpsResult result) {
        if (finished_) return;
        finished_ = true;
        timer_.cancel();
        auto done = std::move(done_);
        done(std::move(result));
    }
    void at(double seconds, platform::HttpsResult result) {
        std::weak_ptr<MemoryTransfer> weak = shared_from_this();
        timer_ = queue_.after(seconds, [weak, result = std::move(result)]() mutable {
            if (auto self = weak.lock()) self->complete(std::move(result));
        });
    }

private:
    MainQueue& queue_;
    std::function<void(platform::HttpsResult)> done_;
    bool finished_ = false;
    WorkItem timer_;
};

class MemoryClient final : public platform::HttpsClient, public std::enable_shared_from_this<MemoryClient> {
public:
    MemoryClient(std::shared_ptr<FakeSignalServer::State> state, MainQueue& queue, platform::ServerTrust trust,
                 platform::HttpsLimits limits)
        : state_(std::move(state)), queue_(queue), trust_(std::move(trust)), limits_(limits) {}

    std::shared_ptr<platform::HttpsTransfer> start(platform::HttpsRequest request,
                                                   std::function<void(platform::HttpsResult)> done) override {
        using Kind = platform::HttpsError::Kind;
        auto transfer = std::make_shared<MemoryTransfer>(queue_, std::move(done));
        live_.push_back(transfer);
        std::erase_if(live_, [](const std::weak_ptr<MemoryTransfer>& weak) { return weak.expired(); });
        auto fail = [&](Kind kind) {
            transfer->at(0, platform::HttpsError::make(kind));
            return transfer;
        };
        if (invalidated_) return fail(Kind::cancelled);
        if (trust_.pin.empty()) return fail(Kind::certificateRejected);
        if (!crypto::constantTimeEqual(trust_.pin, state_->certificate->pin())) return fail(Kind::cancelled);

        Request received;
        received.method = request.method;
        received.target = request.target;
        for (const auto& [name, value] : request.headers) {
            if (name == "Authorization" && value.starts_with("Bearer ")) received.bearer = value.substr(7);
            if (name == "X-Call-Attempt") received.callAttempt = value;
            if (name == "Content-Type") received.contentType = value;
        }
        received.body = request.body;
        Fault action = state_->handle(received);
        if (auto parked = state_->park(received)) {
            auto self = shared_from_this();
            state_->whenReleased(parked, [self, transfer, action = std::move(action)]() mutable {
                self->queue_.post([self, transfer, action = std::move(action)]() mutable {
                    self->answer(transfer, std::move(action));
                });
            });
            return transfer;
        }
        answer(transfer, std::move(action));
        return transfer;
    }

    void answer(const std::shared_ptr<MemoryTransfer>& transfer, Fault action) {
        using Kind = platform::HttpsError::Kind;
        double firstByte = std::min(limits_.idleSeconds, limits_.totalSeconds);
        switch (action.kind) {
            case Fault::Kind::silent: transfer->at(firstByte, platform::HttpsError::make(Kind::timedOut)); break;
            case Fault::Kind::drip: transfer->at(limits_.totalSeconds, platform::HttpsError::make(Kind::timedOut)); break;
            case Fault::Kind::close: transfer->at(0, platform::HttpsError::make(Kind::connectionLost)); break;
            case Fault::Kind::garbage: transfer->at(0, platform::HttpsError::make(Kind::notHttp)); break;
            case Fault::Kind::delay:
            case Fault::Kind::reply:
            case Fault::Kind::hangUp:
            case Fault::Kind::undeclared: {
                double wait = action.kind == Fault::Kind::delay ? action.seconds : 0;
                if (wait >= firstByte) {
                    transfer->at(firstByte, platform::HttpsError::make(Kind::timedOut));
                } else if (action.status < 200 || action.status > 299) {
                    transfer->at(wait, platform::HttpsResponse{action.status, {}});
                } else if (action.body.size() > limits_.maxBodyBytes) {
                    transfer->at(wait, platform::HttpsError::make(Kind::tooLarge));
                } else {
                    transfer->at(wait, platform::HttpsResponse{action.status, std::move(action.body)});
                }
                break;
            }
        }
    }

    void invalidate() override {
        invalidated_ = true;
        for (auto& weak : live_)
            if (auto transfer = weak.lock()) transfer->cancel();
        live_.clear();
    }

private:
    std::shared_ptr<FakeSignalServer::State> state_;
    MainQueue& queue_;
    platform::ServerTrust trust_;
    platform::HttpsLimits limits_;
    bool invalidated_ = false;
    std::vector<std::weak_ptr<MemoryTransfer>> live_;
};

class MemoryClients final : public platform::HttpsClients {
public:
    MemoryClients(std::shared_ptr<FakeSignalServer::State> state, MainQueue& queue)
        : state_(std::move(state)), queue_(queue) {}
    std::shared_ptr<platform::HttpsClient> make(platform::ServerTrust trust, platform::HttpsLimits limits) override {
        return std::make_shared<MemoryClient>(state_, queue_, std::move(trust), limits);
    }

private:
    std::shared_ptr<FakeSignalServer::State> state_;
    MainQueue& queue_;
};

}  // namespace

// ---- The server ----------------------------------------------------------------------------------------------

FakeSignalServer::FakeSignalServer() : FakeSignalServer(Options{}) {}

FakeSignalServer::FakeSignalServer(Options options) : state_(std::make_shared<State>()) {
    if (options.hostKeyBearer.empty()) options.hostKeyBearer = std::string(64, '0');
    state_->certificate = options.certificate ? std::move(options.certificate) : makeTestCertificate();
    state_->options = std::move(options);
    front_ = std::make_unique<Front>(state_, *state_->certificate, state_->options.address, state_->options.port);
}

FakeSignalServer::~FakeSignalServer() = default;

std::uint16_t FakeSignalServer::port() const { return front_->port(); }
std::string FakeSignalServer::endpoint() const {
    return "https://" + state_->options.address + ":" + std::to_string(port());
}
std::string FakeSignalServer::pin() const { return state_->certificate->pin(); }
const TestCertificate& FakeSignalServer::certificate() const { return *state_->certificate; }

std::string FakeSignalServer::issueAccessKey() {
    std::string key = randomHex(32);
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
    state_->mailboxes[accessKey + "/" + address].push_back(std::move(envelope));
}
std::vector<Json> FakeSignalServer::mailbox(const std::string& accessKey, const std::string& address) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->mailboxes.find(accessKey + "/" + address);
    if (found == state_->mailboxes.end()) return {};
    return {found->second.begin(), found->second.end()};
}

// ---- Collaboration rooms ------------------------------------------------------------------------------

void FakeSignalServer::setRoom(const std::string& room, Json state) {
    std::lock_guard lock(state_->mutex);
    auto found = state_->rooms.find(room);
    if (found != state_->rooms.end()) found->second.scripted = std::move(state);
}
std::optional<Json> FakeSignalServer::room(const std::string& room) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->rooms.find(room);
    if (found == state_->rooms.end() || found->second.phase == State::Room::Phase::closed) return std::nullopt;
    return State::ownerView(found->second);
}
std::vector<std::string> FakeSignalServer::rooms() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> ids;
    for (const auto& [id, room] : state_->rooms) ids.push_back(id);
    return ids;
}
std::vector<std::string> FakeSignalServer::openCalls() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> ids;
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
    auto joined = state_->join(found->second, name, offer);
    if (auto* attempt = std::get_if<std::string>(&joined)) return *attempt;
    return std::nullopt;
}
std::optional<std::string> FakeSignalServer::guestAnswer(const std::string& room, const std::string& guestToken) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->rooms.find(room);
    if (found == state_->rooms.end() || found->second.guestToken != guestToken) return std::nullopt;
    return found->second.answer;
}
void FakeSignalServer::hold(std::string targetPrefix) {
    std::lock_guard lock(state_->mutex);
    state_->holds.push_back(std::move(targetPrefix));
}
std::size_t FakeSignalServer::heldCount() const {
    std::lock_guard lock(state_->mutex);
    return std::count_if(state_->parked.begin(), state_->parked.end(), [](const auto& p) { return !p->released; });
}
bool FakeSignalServer::waitForHeld(std::size_t count, double wallTimeout) const {
    std::unique_lock lock(state_->mutex);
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
            parked->released = true;
            if (parked->wake) wakes.push_back(std::move(parked->wake));
        }
        state_->parked.clear();
    }
    for (auto& wake : wakes) wake();
}
void FakeSignalServer::script(Fault fault, std::string targetPrefix) {
    std::lock_guard lock(state_->mutex);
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
    return std::make_shared<MemoryClients>(state_, queue);
}

}  // namespace quendrift::testing
