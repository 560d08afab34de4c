#pragma once

#include "core/JsonCoding.hpp"
#include "core/Uuid.hpp"

namespace quendrift {

// One viewer connection, whatever carries it (the LAN stream or WebRTC). The coordinator drives every
// viewer through this interface; conformers are reference objects compared by identity and keyed by `id`.
class SessionPeer {
public:
    virtual ~SessionPeer() = default;

    // Unique per connection and fixed for its life.
    virtual const Uuid& id() const = 0;
    // False until the connection is closed; once true it stays true.
    virtual bool closed() const = 0;
    // Replaces the connection's one inactivity deadline: without a further call within `seconds`, the
    // connection closes itself gracefully and reports its closing.
    virtual void deadline(double seconds) = 0;
    // Sends one control message; a closed or ending connection drops it silently.
    virtual void json(const Json& message) = 0;
    // Sends `message` as the connection's last and ends the connection shortly after; from then on
    // nothing more from the viewer reaches the coordinator and nothing more is sent.
    virtual void finish(const Json& message) = 0;
    // Closes once (later calls do nothing): immediately aborts, otherwise a graceful shutdown. The close
    // notification runs exactly once.
    virtual void close(bool immediately) = 0;
    void close() { close(false); }
};

}  // namespace quendrift
