#pragma once

#include "capture/EncodedFrame.hpp"
#include "capture/VideoProfile.hpp"
#include "core/JsonCoding.hpp"
#include "platform/Bytes.hpp"
#include "platform/MainQueue.hpp"
#include "platform/net/Connection.hpp"
#include "transport/LanStream.hpp"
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
class Peer final : public SessionPeer, public LanStream, public std::enable_shared_from_this<Peer> {
public:
    using MessageHandler = std::function<void(const std::shared_ptr<Peer>&, const Json&)>;
    using CloseHandler = std::function<void(const std::shared_ptr<Peer>&)>;
    using Completion = std::function<void()>;

    // Wraps an accepted connection that has not been started. Nothing happens until start().
    static std::shared_ptr<Peer> make(MainQueue& queue, std::shared_ptr<platform::Connection> connection,
                                      MessageHandler onMessage, CloseHandler onClose);

    // A viewer's control message as both roads read it: a JSON object nested at most
    // lanLimits::maxControlNesting levels deep (the message itself included); absent otherwise.
    static std::optional<Json> controlMessage(ByteView text);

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

    ViewerAbilities abilities() const override { return abilities_; }
    LanStream* lan() override { return this; }
    const LanStream* lan() const override { return this; }

    // True from finish() on: no more reading or sending.
    bool ending() const override { return ending_; }

    void video(std::uint32_t sequence, EncodedFrame frame, Completion completion) override;
    // Gated by the viewer's declared app-audio ability.
    void appAudio(ByteView pcm, Completion completion) override;

    // Sampled at each deadline() while the viewer asked for a desktop video profile.
    std::optional<double> transportRTT() const override { return transportRTT_; }
    // The viewer's address, as the connection reported it when it was accepted.
    const platform::Endpoint& remoteEndpoint() const override { return connection_->remoteEndpoint(); }

    // The viewer profile's `desktop` flag switches round-trip sampling on.
    void acceptAbilities(const ViewerAbilities& abilities) override { abilities_ = abilities; }
    const std::optional<std::string>& provenDevice() const override { return provenDevice_; }
    void proveDevice(std::string deviceID) override { provenDevice_ = std::move(deviceID); }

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
    void armTimer(double seconds);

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
    ViewerAbilities abilities_;
    std::optional<std::string> provenDevice_;
};

}  // namespace quendrift
