#pragma once

#include "capture/EncodedFrame.hpp"
#include "platform/Bytes.hpp"
#include "platform/net/Endpoint.hpp"
#include "transport/ViewerAbilities.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quendrift {

// What a LAN viewer connection can do beyond control messages: it carries encoded video and
// app-audio packets on its one stream, measures the stream's round trip, and keeps what the viewer's
// "connect" declared and which registered device it proved. A peer hands it out through
// SessionPeer::lan().
class LanStream {
public:
    using Completion = std::function<void()>;

    virtual ~LanStream() = default;

    // True from finish() on: no more reading or sending.
    virtual bool ending() const = 0;

    // Sends one encoded frame as a video packet (its bytes, timestamp and key flag) under `sequence`;
    // `completion` runs once the connection processed the send, successfully or not. Dropped without
    // its completion while closed or ending: the caller's count of writes in flight stays as it was.
    // A frame handed over with its headroom (moved in) becomes the packet without being copied.
    virtual void video(std::uint32_t sequence, EncodedFrame frame, Completion completion) = 0;
    // Sends one app-audio packet when the viewer accepts them, `pcm` is exactly one packet and the peer
    // is open; `completion` then runs after the send. Otherwise nothing is sent and `completion` runs at once.
    virtual void appAudio(ByteView pcm, Completion completion) = 0;

    // The stream's smoothed round-trip time in seconds, sampled while the viewer asked for a desktop
    // video profile.
    virtual std::optional<double> transportRTT() const = 0;

    // Records what the viewer's "connect" declared; the peer's abilities() answer it from then on.
    virtual void acceptAbilities(const ViewerAbilities& abilities) = 0;
    // The viewer's address, as the connection reported it when it was accepted.
    virtual const platform::Endpoint& remoteEndpoint() const = 0;
    // The registered device whose token the viewer proved on this connection; none until it did.
    virtual const std::optional<std::string>& provenDevice() const = 0;
    virtual void proveDevice(std::string deviceID) = 0;
};

}  // namespace quendrift
