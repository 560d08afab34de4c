#pragma once

#include "platform/MainQueue.hpp"
#include "platform/net/Connection.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace quendrift::platform {

// A TLS stream over TCP. OpenSSL runs the protocol over memory buffers and Asio moves the bytes, so
// that each step (the handshake, one read at a time, queued writes, close_notify, the socket's end)
// happens where this class says, never inside a library.
//
// Where things run: socket and TLS work runs on the socket's executor (a strand of the io_context the
// socket was made on); every handler is posted to the MainQueue. The methods post their work to the
// strand, so they may be called from the main queue while the io_context runs on another thread.
// Both ways the crossing carries a burst, not one call: a woken side takes every send (or completion)
// added by then, up to a main-queue turn's sends in one gathered write or one write's completions in
// one job (order kept both ways); while the other side is busy, more join its burst.
// One exception: a send with nothing ahead of it (the connection open, nothing queued, no earlier call
// on its way) is encrypted on the caller's thread, and the sends of one main-queue turn are written
// to the socket together, without blocking, by one job posted to the MainQueue; only what the
// socket's buffer does not take goes on through the strand. Their completions are posted like the
// others. So a stream of sends that the socket keeps up with never wakes the network thread.
//
// Lifetimes: the MainQueue must outlive the thread that runs the io_context, and the connection must
// be released before the io_context is destroyed.
//
// Ends: cancel() flushes queued sends, sends close_notify and a FIN, then reads and discards until the
// other side closes (at most gracefulCloseLimit seconds), so the last message is not lost to a reset.
// A connection cancelled before start() is closed without reading a byte. forceCancel() resets the
// TCP connection at once.
class TlsConnection final : public Connection, public std::enable_shared_from_this<TlsConnection> {
public:
    enum class Role { server, client };

    // How long a graceful close waits for queued sends and the other side's end before it resets.
    static constexpr double gracefulCloseLimit = 2.0;

    // `socket` is connected and runs on a strand; `context` gives the TLS settings (each connection
    // holds its own reference). The TLS session is made by start(), and a session OpenSSL cannot make
    // fails the connection there; until then the connection holds little more than its socket.
    static std::shared_ptr<TlsConnection> make(boost::asio::ip::tcp::socket socket, SSL_CTX* context, Role role,
                                               MainQueue& queue);
    ~TlsConnection() override;

    const Endpoint& remoteEndpoint() const override { return remote_; }
    void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
    void start() override;
    void receive(std::size_t maximumLength, ReceiveHandler handler) override;
    void send(Bytes content, bool isFinal, SendCompletion completion) override;
    void cancel() override;
    void forceCancel() override;
    void setSendBacklogLimit(std::size_t bytes) override;
    void smoothedRoundTrip(RoundTripHandler handler) override;

    // Known once the state handler has seen ready: the other side's certificate (DER, empty when it
    // sent none) and the protocol version ("TLSv1.3").
    const Bytes& peerCertificate() const { return peerCertificate_; }
    const std::string& protocolVersion() const { return protocolVersion_; }

private:
    class Core;
    template <class Job>
    class Burst;
    struct Handshake {
        Bytes peerCertificate;
        std::string protocolVersion;
    };

    explicit TlsConnection(Endpoint remote) : remote_(std::move(remote)) {}
    void deliverState(State state, const std::optional<NetworkError>& error);
    template <class F>
    void onStrand(F&& work);

    Endpoint remote_;
    StateHandler stateHandler_;
    Bytes peerCertificate_;
    std::string protocolVersion_;
    std::shared_ptr<Core> core_;
    std::shared_ptr<Burst<std::function<void(Core&)>>> toStrand_;  // calls on their way to the strand
};

}  // namespace quendrift::platform
