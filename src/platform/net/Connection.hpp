#pragma once

#include "platform/Bytes.hpp"
#include "platform/net/Endpoint.hpp"

#include <cstddef>
#include <functional>
#include <optional>

namespace quendrift::platform {

// One accepted (or opened) byte stream, shaped after what a viewer connection needs: a state to
// follow, one receive at a time, sends with completions, a graceful or an immediate end, and the
// transport's own round-trip estimate.
//
// Every handler runs on the MainQueue the connection was made with, never on an I/O thread. A
// handler whose connection object has been released is dropped without being called. Methods are
// called from the main queue.
class Connection {
public:
    enum class State { setup, preparing, ready, waiting, failed, cancelled };

    using StateHandler = std::function<void(State, const std::optional<NetworkError>&)>;
    // `content` may be empty; `isComplete` says that the other side ended its stream after it.
    using ReceiveHandler = std::function<void(Bytes content, bool isComplete, const std::optional<NetworkError>&)>;
    using SendCompletion = std::function<void(const std::optional<NetworkError>&)>;
    // The transport's smoothed round-trip time in seconds; nullopt when the system gives none.
    using RoundTripHandler = std::function<void(std::optional<double>)>;

    virtual ~Connection() = default;

    // The other side's address, known from the moment the connection exists (before any byte is read).
    virtual const Endpoint& remoteEndpoint() const = 0;

    // Replaces the state handler; an empty function removes it.
    virtual void setStateHandler(StateHandler handler) = 0;

    // Starts the connection (for TLS: the handshake). The state handler then sees ready or failed.
    virtual void start() = 0;

    // Receives at least 1 and at most `maximumLength` bytes. One receive may be outstanding at a time.
    virtual void receive(std::size_t maximumLength, ReceiveHandler handler) = 0;

    // Sends `content` as one message; with `isFinal` the write side is shut down after it. Sends are
    // written in order; each completion runs once, when the bytes are written or the send failed.
    virtual void send(Bytes content, bool isFinal, SendCompletion completion) = 0;

    // Bounds the bytes that sends may leave queued and not yet handed to the transport (none until
    // called). A send that would take that backlog past `bytes` fails, and the connection ends at once
    // (as forceCancel) and reports failed: the other side stopped reading, and its backlog must not grow
    // without end. Call before start().
    virtual void setSendBacklogLimit(std::size_t bytes) = 0;

    // Graceful end: queued sends are flushed, the other side is told the stream ended, then the
    // connection closes. Later calls do nothing.
    virtual void cancel() = 0;
    // Immediate end: the connection is reset without flushing or telling the other side.
    virtual void forceCancel() = 0;

    // Reads the transport's current smoothed round-trip time.
    virtual void smoothedRoundTrip(RoundTripHandler handler) = 0;
};

}  // namespace quendrift::platform
