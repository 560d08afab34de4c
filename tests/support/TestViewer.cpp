/*
 * Plays the viewer's side of the framed packet stream, so tests can talk to an agent. Connection
 * callbacks write into one shared State: the state handler records how the handshake went, and
 * once the stream is ready a chain of receives appends bytes, cuts whole packets out of them and
 * asks for more. The public methods read that State or send through its connection. The waiting
 * calls run the manual queue until the State shows what they wait for.
 */
#include "support/TestViewer.hpp"

#include "platform/Owned.hpp"
#include "platform/crypto/Crypto.hpp"
#include "platform/net/TlsConnection.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <openssl/ssl.h>

#include <stdexcept>

namespace quendrift::testing {

namespace asio = boost::asio;
using platform::Connection;

// The viewer holds this through a shared_ptr and the callbacks only through weak_ptr, so a
// callback that runs after the viewer is gone finds nothing and returns.
struct TestViewer::State {
    std::shared_ptr<Connection> connection;
    std::optional<std::string> pinnedFingerprint;
    // Set on success and on failure alike, whereas ready is set only after success with an
    // accepted fingerprint.
    bool handshakeOver = false;
    bool ready = false;
    std::optional<std::string> failure;
    std::string fingerprint;
    std::string version;
    Bytes inbound;
    std::vector<Packet> packets;
    // Index of the next packet nextPacket() hands out. Taken packets stay in the vector, so
    // packets() still shows them.
    std::size_t taken = 0;
    End end = End::open;
    bool reading = true;
    bool receiving = false;  // a receive is outstanding

    void stateChanged(Connection::State state, const std::optional<platform::NetworkError>& error) {
        if (state == Connection::State::ready) {
            // Over an in-memory pair the cast gives null, and fingerprint and version stay empty.
            if (auto* tls = dynamic_cast<platform::TlsConnection*>(connection.get())) {
                fingerprint = crypto::hexLower(crypto::sha256(tls->peerCertificate()));
                version = tls->protocolVersion();
            }
            // Must come before forceCancel() below: a cancelled state that follows then leaves the
            // fingerprint message in failure alone.
            handshakeOver = true;
            // An exact string comparison, so a pin has to be written in lower-case hexadecimal. On
            // a mismatch ready stays false and no receive is ever started.
            if (pinnedFingerprint && *pinnedFingerprint != fingerprint) {
                failure = "the server's certificate does not match the pinned fingerprint";
                connection->forceCancel();
                return;
            }
            ready = true;
            return;
        }
        if (state == Connection::State::failed || state == Connection::State::cancelled) {
            // An end after the handshake is no connecting failure; the receive callback records it
            // in end instead.
            if (!handshakeOver) failure = error ? error->description : "the connection ended during the handshake";
            handshakeOver = true;
        }
    }

    // Starts one receive whose callback starts the next, so at most one is outstanding. The
    // callback captures a weak pointer because the State owns the connection that holds the
    // callback.
    static void readNext(const std::shared_ptr<State>& self) {
        self->receiving = true;
        self->connection->receive(64 * 1024, [weak = std::weak_ptr(self)](Bytes content, bool isComplete,
                                                                         const std::optional<platform::NetworkError>& error) {
            auto state = weak.lock();
            if (!state) return;
            state->receiving = false;
            // The bytes are stored and parsed before the end is looked at, so packets that arrive
            // together with the end of the stream are kept.
            state->inbound.insert(state->inbound.end(), content.begin(), content.end());
            state->parse();
            if (error) state->end = End::reset;
            else if (isComplete || content.empty()) state->end = End::endOfStream;
            else if (state->reading) readNext(state);
        });
    }

    // Cuts every complete packet off the front of inbound and leaves a partial one for the next
    // receive. The length counts the type byte but not itself: with length 3, 7 bytes must be
    // there, the type is byte 4 and the body is bytes 5 and 6.
    void parse() {
        while (inbound.size() >= 5) {
            std::uint32_t length = std::uint32_t(inbound[0]) << 24 | std::uint32_t(inbound[1]) << 16 |
                                   std::uint32_t(inbound[2]) << 8 | inbound[3];
            // Even an empty body has length 1, because of the type byte; a zero would also make
            // the body's range below run backwards.
            if (length == 0) throw std::runtime_error("TestViewer: the agent sent a packet of length 0");
            if (inbound.size() < std::size_t(length) + 4) return;
            packets.push_back({inbound[4], Bytes(inbound.begin() + 5, inbound.begin() + 4 + length)});
            inbound.erase(inbound.begin(), inbound.begin() + 4 + length);
        }
    }
};

TestViewer::Json TestViewer::Packet::json() const { return Json::parse(body.begin(), body.end()); }

TestViewer::TestViewer(sim::ManualQueue& queue, std::shared_ptr<Connection> connection)
    : TestViewer(queue, std::move(connection), std::nullopt) {}

TestViewer::TestViewer(sim::ManualQueue& queue, std::shared_ptr<Connection> connection,
                       std::optional<std::string> fingerprint)
    : queue_(queue), state_(std::make_shared<State>()) {
    state_->connection = std::move(connection);
    state_->pinnedFingerprint = std::move(fingerprint);
    // The handler is installed before start(), so that no state change is missed.
    state_->connection->setStateHandler([weak = std::weak_ptr(state_)](Connection::State state, const auto& error) {
        auto self = weak.lock();
        if (!self) return;
        bool wasReady = self->ready;
        self->stateChanged(state, error);
        // Only the step into ready starts the receive chain; a later state change must not start a
        // second one.
        if (self->ready && !wasReady) State::readNext(self);
    });
    state_->connection->start();
}

TestViewer::~TestViewer() { state_->connection->setStateHandler(nullptr); }

// The TCP connect blocks this thread, while the handshake needs the queue to run. Setup errors
// throw, but a failed or late handshake still returns a viewer, with the reason in failure().
std::unique_ptr<TestViewer> TestViewer::connect(sim::ManualQueue& queue, asio::io_context& io, std::uint16_t port,
                                                TlsOptions options) {
    platform::Owned<SSL_CTX, SSL_CTX_free> context(SSL_CTX_new(TLS_client_method()));
    if (!context) throw std::runtime_error("TestViewer: cannot create a TLS client context");
    // The agent's certificate is self-signed: trust comes from the pinned fingerprint, as in a real viewer.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    // With tls12Only both bounds are TLS 1.2, so nothing else can be negotiated.
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context.get(), options.tls12Only ? TLS1_2_VERSION : TLS1_3_VERSION);

    asio::ip::tcp::socket socket(asio::make_strand(io));
    boost::system::error_code error;
    auto address = asio::ip::make_address_v4(options.address, error);
    if (error) throw std::runtime_error("TestViewer: not an IPv4 address: " + options.address);
    socket.connect({address, port}, error);
    if (error) throw std::runtime_error("TestViewer: cannot connect to " + options.address + ":" + std::to_string(port) +
                                        ": " + error.message());
    auto connection =
        platform::TlsConnection::make(std::move(socket), context.get(), platform::TlsConnection::Role::client, queue);
    std::unique_ptr<TestViewer> viewer(new TestViewer(queue, std::move(connection), options.fingerprint));
    auto* state = viewer->state_.get();
    if (!queue.runUntil([state] { return state->handshakeOver; }, options.wallTimeout))
        state->failure = "the TLS handshake did not finish in time";
    return viewer;
}

std::unique_ptr<TestViewer> TestViewer::connect(sim::ManualQueue& queue, asio::io_context& io, std::uint16_t port) {
    return connect(queue, io, port, TlsOptions{});
}

bool TestViewer::connected() const { return state_->ready && state_->end == End::open; }
std::optional<std::string> TestViewer::failure() const { return state_->failure; }
std::string TestViewer::serverFingerprint() const { return state_->fingerprint; }
std::string TestViewer::protocolVersion() const { return state_->version; }

// The inverse of State::parse(). Type 1 with a 2-byte body gives 00 00 00 03 01 and then the body,
// 7 bytes in all.
Bytes TestViewer::frame(std::uint8_t type, ByteView body) {
    std::uint32_t length = static_cast<std::uint32_t>(body.size() + 1);
    Bytes out;
    out.reserve(body.size() + 5);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(length >> shift));
    out.push_back(type);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes TestViewer::frame(const Json& message) { return frame(1, asBytes(message.dump())); }

void TestViewer::send(const Json& message) { sendRaw(frame(message)); }
void TestViewer::sendPacket(std::uint8_t type, ByteView body) { sendRaw(frame(type, body)); }
void TestViewer::sendRaw(ByteView bytes) { state_->connection->send(Bytes(bytes.begin(), bytes.end()), false, nullptr); }
// A receive already outstanding still completes and its packets are kept; only the next one is not
// started.
void TestViewer::stopReading() { state_->reading = false; }
void TestViewer::resumeReading() {
    state_->reading = true;
    // If the receive from before stopReading() is still outstanding, its callback sees reading set
    // again and carries on the chain itself.
    if (state_->ready && state_->end == End::open && !state_->receiving) State::readNext(state_);
}
void TestViewer::close() { state_->connection->cancel(); }
void TestViewer::abort() { state_->connection->forceCancel(); }

const std::vector<TestViewer::Packet>& TestViewer::packets() const { return state_->packets; }

std::optional<TestViewer::Packet> TestViewer::nextPacket(double wallTimeout) {
    auto* state = state_.get();
    // The end of the stream also stops the wait, but packets that came before it are still handed
    // out, one per call, before nullopt.
    queue_.runUntil([state] { return state->taken < state->packets.size() || state->end != End::open; }, wallTimeout);
    if (state->taken >= state->packets.size()) return std::nullopt;
    return state->packets[state->taken++];
}

std::optional<TestViewer::Json> TestViewer::nextMessage(double wallTimeout) {
    auto packet = nextPacket(wallTimeout);
    if (!packet) return std::nullopt;
    // The packet counts as taken by now, so after this throw the next call goes on with the one
    // behind it.
    if (packet->type != 1) throw std::runtime_error("TestViewer: expected a control packet, got type " +
                                                    std::to_string(packet->type));
    return packet->json();
}

TestViewer::End TestViewer::end() const { return state_->end; }

TestViewer::End TestViewer::waitForEnd(double wallTimeout) {
    auto* state = state_.get();
    // A failed handshake stops the wait too. The result is then still End::open, as it is when the
    // time runs out.
    queue_.runUntil([state] { return state->end != End::open || (state->handshakeOver && !state->ready); },
                    wallTimeout);
    return state->end;
}

}  // namespace quendrift::testing
