#pragma once

#include "capture/EncodedFrame.hpp"
#include "capture/VideoProfile.hpp"
#include "core/JsonCoding.hpp"
#include "platform/Bytes.hpp"
#include "platform/MainQueue.hpp"
#include "platform/net/Connection.hpp"
#include "transport/SessionPeer.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quendrift {

// One LAN viewer connection: an accepted TLS stream carrying framed packets (see LanPacket). Control
// messages from the viewer reach `onMessage`, at most eight per main-queue turn and with one read
// outstanding at a time; the agent sends control messages, video frames and app-audio packets. The
// peer closes itself when the stream breaks, misbehaves (a bad length, a type other than control,
// anything but a JSON object: an immediate abort), stays silent past its deadline (8 s after
// start() unless re-armed), has not finished its TLS handshake 4 s after start(), or stops reading
// while more than maxSendBacklog bytes wait to be sent to it.
//
// Everything runs on the main queue: the connection delivers there and the coordinator calls from
// there. Callbacks that the peer registers hold it weakly. The peer logs nothing; its owner learns of
// the end only through `onClose` and `closed()`.
class Peer final : public SessionPeer, public std::enable_shared_from_this<Peer> {
public:
    using MessageHandler = std::function<void(const std::shared_ptr<Peer>&, const Json&)>;
    using CloseHandler = std::function<void(const std::shared_ptr<Peer>&)>;
    using Completion = std::function<void()>;

    // Wraps an accepted connection that has not been started. Nothing happens until start().
    static std::shared_ptr<Peer> make(MainQueue& queue, std::shared_ptr<platform::Connection> connection,
                                      MessageHandler onMessage, CloseHandler onClose);

    // Follows the connection's state, arms the start deadline and starts the connection (the TLS
    // handshake); the first read is issued once it is ready.
    void start();

    const Uuid& id() const override { return id_; }
    bool closed() const override { return closed_; }
    void deadline(double seconds) override;
    void json(const Json& message) override;
    void finish(const Json& message) override;
    void close(bool immediately) override;
    using SessionPeer::close;

    // True from finish() on: no more reading or sending.
    bool ending() const { return ending_; }

    // Sends one encoded frame as a video packet (its bytes, timestamp and key flag) under `sequence`;
    // `completion` runs once the connection processed the send, successfully or not. Dropped without
    // its completion while closed or ending: the caller's count of writes in flight stays as it was.
    void video(std::uint32_t sequence, const EncodedFrame& frame, Completion completion);
    // Sends one app-audio packet when the viewer accepts them, `pcm` is exactly one packet and the peer
    // is open; `completion` then runs after the send. Otherwise nothing is sent and `completion` runs at once.
    void appAudio(ByteView pcm, Completion completion);

    // The stream's smoothed round-trip time in seconds, sampled at each deadline() while the viewer asked
    // for a desktop video profile.
    std::optional<double> transportRTT() const { return transportRTT_; }
    // The viewer's address, as the connection reported it when it was accepted.
    const platform::Endpoint& remoteEndpoint() const { return connection_->remoteEndpoint(); }

    // Set and read by the coordinator from the viewer's "connect" message.
    VideoProfile videoProfile = VideoProfile::mobile;  // its `desktop` flag switches round-trip sampling on
    bool dynamicWorkspace = false;
    std::optional<std::string> registeredDeviceID;
    bool supportsAppAudio = false;  // gates appAudio()
    bool supportsAppAudioAutoListen = false;
    bool supportsAppAudioHandoff = false;
    bool supportsPanelAppAudio = false;
    bool supportsIndependentPanelAudio = false;
    bool supportsWorkspaceSystemAudio = false;

private:
    Peer(MainQueue& queue, std::shared_ptr<platform::Connection> connection, MessageHandler onMessage,
         CloseHandler onClose);

    void stateChanged(platform::Connection::State state);
    void readControls();
    void received(Bytes content, bool isComplete, const std::optional<platform::NetworkError>& error);
    void drainControls(bool complete);
    void write(std::optional<Bytes> packet, Completion completion);
    void transmit(Bytes packet, bool isFinal, Completion completion);
    void sampleRoundTrip();

    MainQueue& queue_;
    std::shared_ptr<platform::Connection> connection_;
    MessageHandler onMessage_;
    CloseHandler onClose_;
    Uuid id_;
    bool closed_ = false;
    bool ending_ = false;
    bool reading_ = false;
    bool measuring_ = false;  // a round-trip interval is open
    Bytes controls_;          // received bytes not yet consumed
    WorkItem timer_;
    WorkItem handshakeTimer_;
    std::optional<double> transportRTT_;
};

}  // namespace quendrift
