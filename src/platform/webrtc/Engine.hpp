#pragma once

// The WebRTC engine as the host peer uses it: a factory per offer, a peer connection that answers a
// viewer's offer without trickle (the answer carries the candidates gathered so far), the screen
// video source fed from the capture thread, the sender's parameters and statistics, data channels the
// viewer opens, and the engine's reports on ICE (candidates as SDP text, the selected pair, connection
// and gathering states).
//
// Threads: every observer method and every completion handler runs on a thread of the engine, never
// inside the call that caused it, and never with a lock of the engine held, so a handler may call back
// into the engine. Callers hop to their own queue from there.
//
// Implemented over GStreamer's WebRTC element in production; tests use the in-process engine
// (sim::InProcessEngine), which plays both ends.

#include "platform/Bytes.hpp"
#include "platform/webrtc/FrameEncoder.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quendrift::platform::webrtc {

enum class SdpType { offer, answer };

struct SessionDescription {
    SdpType type = SdpType::offer;
    std::string sdp;
};

struct IceServer {
    std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=udp" …
    std::string username;
    std::string credential;
};

// In the order of the W3C states; the numbers are what logs show.
enum class IceConnectionState { fresh = 0, checking, connected, completed, failed, disconnected, closed };
enum class IceGatheringState { fresh = 0, gathering, complete };
enum class DataChannelState { connecting = 0, open, closing, closed };
enum class MediaKind { audio, video };

struct Configuration {
    // Unified plan is the only plan; candidates are gathered once (no continual gathering).
    enum class IceTransportPolicy { all, relay };
    IceTransportPolicy iceTransportPolicy = IceTransportPolicy::all;
    bool disableLinkLocalNetworks = false;
    bool disableTcpCandidates = false;
    std::vector<IceServer> iceServers;
};

// One ICE candidate as SDP text: "candidate:<foundation> <component> <transport> <priority> <address>
// <port> typ <type> [raddr <address> rport <port>] …", without the "a=" prefix. Our engines write
// literal IP addresses for their own host candidates, never ".local" names.
struct IceCandidate {
    std::string sdp;
    std::string sdpMid;
    int sdpMLineIndex = 0;
};

// Options of a data channel. `maxPacketLifeTime` and `maxRetransmits` are absent when not limited.
struct DataChannelInit {
    bool ordered = true;
    bool negotiated = false;
    int id = -1;
    std::optional<int> maxPacketLifeTime;  // milliseconds
    std::optional<int> maxRetransmits;
};

struct DataBuffer {
    Bytes data;
    bool binary = false;
};

class DataChannel;

class DataChannelObserver {
public:
    virtual ~DataChannelObserver() = default;
    virtual void onStateChange(DataChannel& channel) = 0;
    // The amount of queued outgoing bytes changed (went down as data left, or up as it was queued).
    virtual void onBufferedAmountChange(DataChannel& channel, std::uint64_t previousAmount) = 0;
    virtual void onMessage(DataChannel& channel, const DataBuffer& buffer) = 0;
};

class DataChannel {
public:
    virtual ~DataChannel() = default;
    virtual std::string label() const = 0;
    virtual bool ordered() const = 0;
    virtual bool negotiated() const = 0;
    virtual std::optional<int> maxPacketLifeTime() const = 0;
    virtual std::optional<int> maxRetransmits() const = 0;
    virtual DataChannelState readyState() const = 0;
    // Bytes queued and not yet sent.
    virtual std::uint64_t bufferedAmount() const = 0;
    // Queues one message; false when the channel is not open or the engine refuses it.
    virtual bool send(const DataBuffer& buffer) = 0;
    virtual void close() = 0;
    // The observer is held weakly; an empty pointer detaches.
    virtual void setObserver(std::weak_ptr<DataChannelObserver> observer) = 0;
};

// The screen video source. The capture pushes pictures into it on its own thread; the engine scales
// them to the adapted output format before they reach the encoder.
class VideoSource {
public:
    virtual ~VideoSource() = default;
    virtual void adaptOutputFormat(int width, int height, int framesPerSecond) = 0;
    // Called on the capture's thread. `frame.rtpTimestamp` is filled in by the source.
    virtual void capture(VideoFrame frame) = 0;
};

class VideoTrack {
public:
    virtual ~VideoTrack() = default;
    virtual std::string trackId() const = 0;
    virtual std::shared_ptr<VideoSource> source() const = 0;
};

enum class DegradationPreference { disabled, maintainFramerate, maintainResolution, balanced };

struct RtpEncodingParameters {
    bool active = true;
    std::optional<std::int64_t> maxBitrateBps;
    std::optional<double> maxFramerate;
};

struct RtpParameters {
    std::vector<RtpEncodingParameters> encodings;
    std::optional<DegradationPreference> degradationPreference;
};

// A codec the sender can use, as capabilities list it: "video/H264", 90000, "packetization-mode=1;…".
struct CodecCapability {
    std::string mimeType;
    int clockRate = 90000;
    std::map<std::string, std::string> parameters;
    bool operator==(const CodecCapability&) const = default;
};

class RtpSender {
public:
    virtual ~RtpSender() = default;
    virtual std::string senderId() const = 0;
    virtual RtpParameters parameters() const = 0;
    // Writes parameters read with parameters() back; false when the engine refuses them.
    virtual bool setParameters(const RtpParameters& parameters) = 0;
};

class RtpTransceiver {
public:
    virtual ~RtpTransceiver() = default;
    virtual MediaKind kind() const = 0;
    virtual std::shared_ptr<RtpSender> sender() const = 0;
    // Orders the codecs the answer offers for this transceiver; an error text when refused (a codec
    // the engine does not have, an empty list …).
    virtual std::optional<std::string> setCodecPreferences(const std::vector<CodecCapability>& codecs) = 0;
};

// Statistics in the W3C vocabulary: entries by id, each with its "type" ("outbound-rtp",
// "remote-inbound-rtp", "candidate-pair" …) and values by key ("packetsSent", "roundTripTime" …).
using StatisticValue = std::variant<std::int64_t, double, std::string, bool>;
struct Statistics {
    std::string id;
    std::string type;
    double timestampUs = 0;
    std::map<std::string, StatisticValue> values;
};
using StatisticsReport = std::map<std::string, Statistics>;

class PeerConnection;

class PeerConnectionObserver {
public:
    virtual ~PeerConnectionObserver() = default;
    // The pair of candidates ICE now sends over.
    virtual void onSelectedCandidatePairChanged(PeerConnection& connection, const IceCandidate& local,
                                                const IceCandidate& remote) = 0;
    virtual void onIceConnectionStateChange(PeerConnection& connection, IceConnectionState state) = 0;
    virtual void onIceGatheringStateChange(PeerConnection& connection, IceGatheringState state) = 0;
    // A local candidate was gathered; the local description already holds it.
    virtual void onIceCandidate(PeerConnection& connection, const IceCandidate& candidate) = 0;
    // The remote side opened a data channel.
    virtual void onDataChannel(PeerConnection& connection, std::shared_ptr<DataChannel> channel) = 0;
};

// Completion of an asynchronous step: an error text, or none on success.
using Completion = std::function<void(std::optional<std::string> error)>;

class PeerConnection {
public:
    virtual ~PeerConnection() = default;

    virtual void setRemoteDescription(SessionDescription description, Completion done) = 0;
    virtual void createAnswer(std::function<void(std::optional<SessionDescription> answer, std::string error)> done) = 0;
    virtual void setLocalDescription(SessionDescription description, Completion done) = 0;
    // The local description with every candidate gathered so far; absent before it is set.
    virtual std::optional<SessionDescription> localDescription() const = 0;

    // nullptr when the track cannot be added.
    virtual std::shared_ptr<RtpSender> addTrack(std::shared_ptr<VideoTrack> track,
                                                std::vector<std::string> streamIds) = 0;
    virtual std::vector<std::shared_ptr<RtpTransceiver>> transceivers() const = 0;

    virtual void statisticsForSender(std::shared_ptr<RtpSender> sender,
                                     std::function<void(StatisticsReport report)> done) = 0;
    // Bounds of the bandwidth estimate, bit/s; an absent value leaves that bound to the engine.
    virtual bool setBitrate(std::optional<std::int64_t> minimum, std::optional<std::int64_t> current,
                            std::optional<std::int64_t> maximum) = 0;

    virtual IceConnectionState iceConnectionState() const = 0;
    virtual IceGatheringState iceGatheringState() const = 0;

    // Ends the connection and its channels; no observer method of the connection starts after it
    // returns (its channels still report their closed state). Idempotent.
    virtual void close() = 0;
};

struct FactoryOptions {
    // Adapters on which no candidate is gathered.
    bool ignoreLoopbackNetworks = true;
    bool ignoreVpnNetworks = true;
    // Makes the video encoders; the engine's own default when empty.
    std::shared_ptr<FrameEncoderFactory> encoderFactory;
};

class PeerConnectionFactory {
public:
    virtual ~PeerConnectionFactory() = default;
    virtual std::shared_ptr<VideoSource> makeScreenCastVideoSource() = 0;
    virtual std::shared_ptr<VideoTrack> makeVideoTrack(std::shared_ptr<VideoSource> source, std::string trackId) = 0;
    // nullptr when the engine cannot make one. The observer is held weakly.
    virtual std::shared_ptr<PeerConnection> makePeerConnection(const Configuration& configuration,
                                                               std::weak_ptr<PeerConnectionObserver> observer) = 0;
    virtual std::vector<CodecCapability> senderCapabilities(MediaKind kind) const = 0;
};

class Engine {
public:
    virtual ~Engine() = default;
    virtual std::shared_ptr<PeerConnectionFactory> makeFactory(const FactoryOptions& options) = 0;
};

}  // namespace quendrift::platform::webrtc
