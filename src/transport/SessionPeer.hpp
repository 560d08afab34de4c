#pragma once

#include "core/JsonCoding.hpp"

#include <boost/uuid/uuid.hpp>

namespace quendrift {

// One viewer connection as the coordinator drives it, whatever carries it (the LAN stream or a
// WebRTC peer). Objects are compared by identity and keyed by `id`. Main queue only.
class SessionPeer {
public:
    using Id = boost::uuids::uuid;

    virtual ~SessionPeer() = default;

    // Unique per connection and fixed for its life.
    virtual const Id& id() const = 0;
    // False until the connection closes; then true for good.
    virtual bool closed() const = 0;
    // Replaces the one inactivity deadline: without another call within `seconds`, the connection
    // closes itself gracefully and reports its closing.
    virtual void deadline(double seconds) = 0;
    // Sends one control message (a JSON object). Dropped silently when it cannot be sent.
    virtual void json(const Json& message) = 0;
    // Sends `message` as the connection's last and ends the connection shortly after. From then on
    // nothing more from the viewer is delivered and nothing more is sent.
    virtual void finish(const Json& message) = 0;
    // Closes once (later calls do nothing): `immediately` aborts, otherwise the end is graceful. The
    // close notification runs exactly once.
    virtual void close(bool immediately) = 0;
    void close() { close(false); }
};

}  // namespace quendrift
