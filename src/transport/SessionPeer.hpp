#pragma once

#include "core/JsonCoding.hpp"
#include "core/Uuid.hpp"
#include "transport/ViewerAbilities.hpp"

namespace quendrift {

class LanStream;
class RTCHostPeer;

// One viewer connection, whatever carries it (the LAN stream or WebRTC). The coordinator drives every
// viewer through this interface; conformers are reference objects compared by identity and keyed by `id`.
//
// A peer also says what it can do, so that the coordinator never asks for its concrete type: what the
// viewer accepts (`abilities`), and the abilities that only one road has, each behind an interface of
// its own that the peer hands out when it has it (`lan`, `webrtc`; nullptr otherwise). A peer with
// neither is a viewer connection of no particular road (test doubles): it takes control messages only.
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

    // What the viewer accepts, as it declared it; nothing beyond the mobile profile unless it did.
    virtual ViewerAbilities abilities() const { return {}; }

    // The LAN road's abilities: framed video and sound packets, the stream's round trip, and what the
    // viewer's "connect" declared. Present exactly on LAN viewer connections.
    virtual LanStream* lan() { return nullptr; }
    virtual const LanStream* lan() const { return nullptr; }
    // The WebRTC road's abilities: the offer, the direct route, the video track and the control channel.
    // Present exactly on WebRTC viewer connections.
    virtual RTCHostPeer* webrtc() { return nullptr; }
    virtual const RTCHostPeer* webrtc() const { return nullptr; }
};

}  // namespace quendrift
