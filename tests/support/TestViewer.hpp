#pragma once

#include "platform/Bytes.hpp"
#include "platform/net/Connection.hpp"
#include "platform/sim/ManualQueue.hpp"

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quendrift::testing {

// A LAN viewer for tests: it speaks the agent's framed stream (32-bit big-endian length, type byte,
// body) either over real TLS to a listener on 127.0.0.1 or over the viewer's end of an in-memory pair.
// It frames its own packets, independently of the agent's code, and can send anything on purpose.
//
// Everything it learns arrives on the manual queue the agent runs on; the waiting calls run that queue
// (for at most `wallTimeout` real seconds) until what they wait for has happened. Virtual time never
// moves by itself: tests advance it.
//
//   auto viewer = TestViewer::connect(queue, net.context(), port, {.fingerprint = identity.fingerprint});
//   ASSERT_TRUE(viewer->connected());
//   viewer->send({{"type", "status"}});
//   auto reply = viewer->nextMessage();
class TestViewer {
public:
    using Json = nlohmann::json;

    struct Packet {
        std::uint8_t type = 0;
        Bytes body;
        Json json() const;  // the body parsed as JSON (throws when it is not)
    };

    // How the agent's side has ended the stream so far.
    enum class End { open, endOfStream, reset };

    struct TlsOptions {
        std::optional<std::string> fingerprint{};  // pin: a server certificate with another SHA-256 aborts
        bool tls12Only = false;                  // offer TLS 1.2 and nothing newer
        double wallTimeout = 10;                 // for the TCP connection and the handshake
        std::string address = "127.0.0.1";      // IPv4; tests never use another (the command-line viewer may)
    };

    // Connects to `address`:`port` over TLS, running `queue` until the handshake succeeded or failed;
    // connected() and failure() tell which. The socket runs on `io`, which must run on another thread.
    static std::unique_ptr<TestViewer> connect(sim::ManualQueue& queue, boost::asio::io_context& io,
                                               std::uint16_t port, TlsOptions options);
    static std::unique_ptr<TestViewer> connect(sim::ManualQueue& queue, boost::asio::io_context& io,
                                               std::uint16_t port);
    // Speaks over `connection`, the viewer's end of an in-memory pair; starts it.
    TestViewer(sim::ManualQueue& queue, std::shared_ptr<platform::Connection> connection);
    ~TestViewer();
    TestViewer(const TestViewer&) = delete;
    TestViewer& operator=(const TestViewer&) = delete;

    // The stream is up (handshake done, fingerprint accepted) and the agent has not ended it.
    bool connected() const;
    // Why connecting failed, when it did.
    std::optional<std::string> failure() const;
    // Lower-case hexadecimal SHA-256 of the server's certificate (TLS only, once connected).
    std::string serverFingerprint() const;
    // The negotiated TLS version ("TLSv1.3"), once connected.
    std::string protocolVersion() const;

    // One control packet with the compact JSON text of `message`.
    void send(const Json& message);
    // One packet of any type, correctly framed.
    void sendPacket(std::uint8_t type, ByteView body);
    // Exactly these bytes: truncated, oversized or otherwise malformed on purpose.
    void sendRaw(ByteView bytes);
    // Takes nothing more from the connection, as a viewer that hangs would: what the agent sends piles
    // up in the kernel's buffers and then in the agent.
    void stopReading();
    // Takes from the connection again after stopReading().
    void resumeReading();
    // Ends the viewer's stream gracefully, or resets it.
    void close();
    void abort();

    // Every packet received so far, in order.
    const std::vector<Packet>& packets() const;
    // The next packet not yet taken by nextPacket()/nextMessage(); nullopt when none arrives in time.
    std::optional<Packet> nextPacket(double wallTimeout = 10);
    // The JSON of the next packet, which must be a control packet.
    std::optional<Json> nextMessage(double wallTimeout = 10);
    End end() const;
    // Runs the queue until the agent ended the stream (or the time is up) and tells how it ended.
    End waitForEnd(double wallTimeout = 10);

    // A packet as the wire carries it.
    static Bytes frame(std::uint8_t type, ByteView body);
    static Bytes frame(const Json& message);

private:
    struct State;
    TestViewer(sim::ManualQueue& queue, std::shared_ptr<platform::Connection> connection,
               std::optional<std::string> fingerprint);

    sim::ManualQueue& queue_;
    std::shared_ptr<State> state_;
};

}  // namespace quendrift::testing
