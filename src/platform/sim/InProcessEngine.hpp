#pragma once

// A WebRTC engine that plays both ends inside the test process: the answering side the agent uses
// through the engine interface, and a test offerer standing in for the viewer. It authenticates
// nothing and carries no packets: descriptions are real SDP text, candidates and ICE progress are
// scripted on the virtual clock, data channels are in memory with a buffered amount the test can
// hold and drain, statistics come from counters with injected loss, round-trip time and available
// bitrate, and the video path runs the real encoder factory, so the offerer receives real access
// units. It lives with the tests and test tools only; no production road can select it.
//
// Like a real engine it calls observers and completion handlers on a thread of its own. The calls that
// schedule on the virtual clock (setLocalDescription, connect, the scripting calls) belong to the
// thread that drives the main queue, as the host peer makes them.

#include "platform/MainQueue.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/webrtc/Engine.hpp"
#include "platform/webrtc/StoredRtp.hpp"

#include <atomic>
#include <deque>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quendrift::sim {

class InProcessPeerConnection;
class InProcessDataChannel;

class InProcessEngine final : public platform::webrtc::Engine, public std::enable_shared_from_this<InProcessEngine> {
public:
    // Local candidates of the next answering connection, each after its delay (seconds of the virtual
    // clock from setLocalDescription), then gathering completes (never, when absent). Candidates that
    // the factory's options or the connection's configuration rule out (TCP, loopback, VPN or
    // link-local adapters) are not gathered, as a real engine would not find them.
    struct Gathering {
        struct Timed {
            double at = 0;
            std::string candidate;  // "candidate:…" SDP text
        };
        std::vector<Timed> candidates;
        std::optional<double> completeAt;
    };
    // What the statistics report beside the counters.
    struct Network {
        double lossRate = 0;                                  // share of packets sent that the viewer reports lost
        std::optional<double> roundTripTime;                  // seconds
        std::optional<std::int64_t> availableOutgoingBitrate; // bit/s
    };

    // `clock` carries the scripted times. `encoders` is the engine's default encoder factory (H.264
    // over libx264 when empty).
    static std::shared_ptr<InProcessEngine> make(MainQueue& clock,
                                                 std::shared_ptr<platform::webrtc::FrameEncoderFactory> encoders = {});
    ~InProcessEngine() override;

    std::shared_ptr<platform::webrtc::PeerConnectionFactory> makeFactory(
        const platform::webrtc::FactoryOptions& options) override;

    // A host candidate on 192.168.1.20 at once, a server-reflexive one through it after 0.2 s, complete
    // at 0.3 s.
    static Gathering defaultGathering();
    void scriptNextGathering(Gathering gathering);

    // Every answering connection made so far, in order.
    std::vector<std::shared_ptr<InProcessPeerConnection>> connections() const;
    // Drops the records of the connections and viewer ends made so far, so that an engine that serves
    // many runs in turn (a fuzz target's) keeps none of an earlier run's.
    void forgetConnections();
    // The factory options given for the last factory made.
    platform::webrtc::FactoryOptions lastFactoryOptions() const;

    // Waits (really, not on the virtual clock) until the engine's thread and the encoders ran
    // everything queued so far, including the work that queued further work.
    void settle();

    // The viewer's end.
    class Offerer;
    struct OffererOptions {
        bool video = true;
        // Payload type and codec, in the viewer's order of preference.
        std::vector<std::pair<int, std::string>> videoCodecs{{96, "VP8/90000"}, {97, "H264/90000"}, {98, "H264/90000"}};
        // The viewer's candidates, written into its offer.
        std::vector<std::string> candidates{
            "candidate:1 1 udp 2122260223 192.168.1.30 54400 typ host generation 0",
            "candidate:2 1 udp 1686052607 198.51.99.7 54400 typ srflx raddr 192.168.1.30 rport 54400 generation 0"};
    };
    std::shared_ptr<Offerer> makeOfferer();
    std::shared_ptr<Offerer> makeOfferer(OffererOptions options);

    // Internals shared with the connections and channels.
    void onEngineThread(std::function<void()> job);
    void onEncoderThread(std::function<void()> job);
    MainQueue& clock() { return clock_; }
    std::shared_ptr<Offerer> offererForSession(const std::string& sessionId) const;
    Gathering takeGathering();
    void registerConnection(std::shared_ptr<InProcessPeerConnection> connection);

private:
    InProcessEngine(MainQueue& clock, std::shared_ptr<platform::webrtc::FrameEncoderFactory> encoders);

    MainQueue& clock_;
    std::shared_ptr<platform::webrtc::FrameEncoderFactory> encoders_;
    void run(std::unique_ptr<ThreadSerialQueue>& thread, const char* label, std::function<void()> job);

    std::mutex threadsMutex_;  // guards the two threads' making
    std::unique_ptr<ThreadSerialQueue> engineThread_;
    std::unique_ptr<ThreadSerialQueue> encoderThread_;
    mutable std::mutex mutex_;
    std::optional<Gathering> nextGathering_;
    std::vector<std::shared_ptr<InProcessPeerConnection>> connections_;
    std::vector<std::weak_ptr<Offerer>> offerers_;
    platform::webrtc::FactoryOptions lastOptions_;
    std::mutex jobsMutex_;
    std::condition_variable jobsDone_;
    int pendingJobs_ = 0;  // guarded by jobsMutex_
    std::uint64_t nextSession_ = 4'611'686'018'427'387'904ULL;

    friend class InProcessPeerConnection;
};

// One end of an in-memory data channel; its twin is the other end.
class InProcessDataChannel final : public platform::webrtc::DataChannel,
                                   public std::enable_shared_from_this<InProcessDataChannel> {
public:
    InProcessDataChannel(std::weak_ptr<InProcessEngine> engine, std::string label,
                         platform::webrtc::DataChannelInit init);

    std::string label() const override { return label_; }
    bool ordered() const override { return init_.ordered; }
    bool negotiated() const override { return init_.negotiated; }
    std::optional<int> maxPacketLifeTime() const override { return init_.maxPacketLifeTime; }
    std::optional<int> maxRetransmits() const override { return init_.maxRetransmits; }
    platform::webrtc::DataChannelState readyState() const override;
    std::uint64_t bufferedAmount() const override;
    bool send(const platform::webrtc::DataBuffer& buffer) override;
    void close() override;
    void setObserver(std::weak_ptr<platform::webrtc::DataChannelObserver> observer) override;

    // Test controls: while held, sent messages stay queued (and counted in the buffered amount)
    // until drained; draining delivers them to the twin in order.
    void holdOutgoing(bool hold);
    void drain();
    // Everything this end received, in order.
    std::vector<platform::webrtc::DataBuffer> received() const;

    // Internals.
    static void pair(const std::shared_ptr<InProcessDataChannel>& a, const std::shared_ptr<InProcessDataChannel>& b);
    void setState(platform::webrtc::DataChannelState state);
    platform::webrtc::DataChannelInit init() const { return init_; }

private:
    void deliver(platform::webrtc::DataBuffer buffer);
    void notifyState();
    void notifyBuffered(std::uint64_t previous);

    std::weak_ptr<InProcessEngine> engine_;
    const std::string label_;
    const platform::webrtc::DataChannelInit init_;
    mutable std::mutex mutex_;
    std::weak_ptr<InProcessDataChannel> twin_;
    std::weak_ptr<platform::webrtc::DataChannelObserver> observer_;
    platform::webrtc::DataChannelState state_ = platform::webrtc::DataChannelState::connecting;
    std::uint64_t buffered_ = 0;
    bool hold_ = false;
    std::deque<platform::webrtc::DataBuffer> outgoing_;
    std::vector<platform::webrtc::DataBuffer> received_;
};

// The viewer's end: makes the offer (video section with several codecs, an application section when it
// opened channels, its candidates), takes the answer, and connects once the test says ICE got through.
class InProcessEngine::Offerer : public std::enable_shared_from_this<InProcessEngine::Offerer> {
public:
    Offerer(std::weak_ptr<InProcessEngine> engine, OffererOptions options, std::string sessionId);

    std::shared_ptr<InProcessDataChannel> createDataChannel(const std::string& label,
                                                            platform::webrtc::DataChannelInit init = {});
    std::string createOffer() const;
    const std::string& sessionId() const { return sessionId_; }
    void setAnswer(std::string sdp);
    std::optional<std::string> answer() const;

    // ICE got through: the answering connection reports checking, then connected and the selected pair
    // (its first local candidate, or `local`, with this end's first candidate, or `remote`), and every
    // channel this end made opens on both ends. Needs the answering connection to exist.
    void connect(std::optional<std::string> local = {}, std::optional<std::string> remote = {});

    // Video that reached this end, on the engine's thread.
    void onVideo(std::function<void(const platform::webrtc::EncodedImage&)> handler);
    std::vector<platform::webrtc::EncodedImage> videoReceived() const;

    // Internals.
    std::vector<std::shared_ptr<InProcessDataChannel>> channels() const;
    void attach(std::weak_ptr<InProcessPeerConnection> answerer);
    void receiveVideo(const platform::webrtc::EncodedImage& image);

private:
    std::weak_ptr<InProcessEngine> engine_;
    OffererOptions options_;
    std::string sessionId_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<InProcessDataChannel>> channels_;
    std::optional<std::string> answer_;
    std::weak_ptr<InProcessPeerConnection> answerer_;
    std::function<void(const platform::webrtc::EncodedImage&)> videoHandler_;
    std::vector<platform::webrtc::EncodedImage> video_;
};

// The answering connection, with what tests inspect and script.
class InProcessPeerConnection final : public platform::webrtc::PeerConnection,
                                      public std::enable_shared_from_this<InProcessPeerConnection> {
public:
    InProcessPeerConnection(std::weak_ptr<InProcessEngine> engine, platform::webrtc::Configuration configuration,
                            platform::webrtc::FactoryOptions options,
                            std::weak_ptr<platform::webrtc::PeerConnectionObserver> observer,
                            InProcessEngine::Gathering gathering);

    void setRemoteDescription(platform::webrtc::SessionDescription description,
                              platform::webrtc::Completion done) override;
    void createAnswer(std::function<void(std::optional<platform::webrtc::SessionDescription>, std::string)> done) override;
    void setLocalDescription(platform::webrtc::SessionDescription description,
                             platform::webrtc::Completion done) override;
    std::optional<platform::webrtc::SessionDescription> localDescription() const override;
    std::shared_ptr<platform::webrtc::RtpSender> addTrack(std::shared_ptr<platform::webrtc::VideoTrack> track,
                                                          std::vector<std::string> streamIds) override;
    std::vector<std::shared_ptr<platform::webrtc::RtpTransceiver>> transceivers() const override;
    void statisticsForSender(std::shared_ptr<platform::webrtc::RtpSender> sender,
                             std::function<void(platform::webrtc::StatisticsReport)> done) override;
    bool setBitrate(std::optional<std::int64_t> minimum, std::optional<std::int64_t> current,
                    std::optional<std::int64_t> maximum) override;
    platform::webrtc::IceConnectionState iceConnectionState() const override;
    platform::webrtc::IceGatheringState iceGatheringState() const override;
    void close() override;

    // Inspection.
    const platform::webrtc::Configuration& configuration() const { return configuration_; }
    std::optional<std::string> remoteDescription() const;
    struct BitrateBounds {
        std::optional<std::int64_t> minimum, current, maximum;
    };
    std::optional<BitrateBounds> bitrateBounds() const;
    bool closed() const { return closed_; }
    // How many times the sender's statistics were asked for.
    int statisticsRequests() const { return statisticsRequests_; }

    // Scripting: the engine reports these as it would on its own.
    void scriptIceState(platform::webrtc::IceConnectionState state);
    void scriptSelectedPair(std::string local, std::string remote);
    void scriptNetwork(InProcessEngine::Network network);
    // Packets sent and lost beyond those of the video that really passed.
    void scriptTraffic(std::int64_t packetsSent, std::int64_t packetsLost);

    // Internals.
    void openChannels(const std::vector<std::shared_ptr<InProcessDataChannel>>& offererChannels);
    void sendFrame(const platform::webrtc::VideoFrame& frame);
    std::vector<std::string> localCandidates() const;
    // This end's data channels, as the viewer opened them.
    std::vector<std::shared_ptr<InProcessDataChannel>> channels() const;

private:
    template <typename Fn>
    void notify(Fn fn);
    std::string buildAnswer() const;
    bool gathers(const std::string& candidate) const;
    // Whether the sender's first encoding is active (a sender turned off sends nothing). Needs mutex_.
    bool sendingVideo() const;
    void gathered(std::string candidate);
    void gatheringComplete();
    void encoded(platform::webrtc::EncodedImage& image, double encodeSeconds);

    std::weak_ptr<InProcessEngine> engine_;
    const platform::webrtc::Configuration configuration_;
    const platform::webrtc::FactoryOptions options_;
    std::weak_ptr<platform::webrtc::PeerConnectionObserver> observer_;
    const InProcessEngine::Gathering gathering_;
    std::atomic<bool> closed_{false};
    std::atomic<int> statisticsRequests_{0};

    mutable std::mutex mutex_;
    std::optional<std::string> remote_;
    std::optional<std::string> localBase_;  // the answer as set, without candidates
    std::vector<std::string> candidates_;
    platform::webrtc::IceGatheringState gatheringState_ = platform::webrtc::IceGatheringState::fresh;
    platform::webrtc::IceConnectionState iceState_ = platform::webrtc::IceConnectionState::fresh;
    std::vector<std::shared_ptr<platform::webrtc::StoredRtpTransceiver>> transceivers_;
    std::vector<WorkItem> timers_;
    std::weak_ptr<InProcessEngine::Offerer> offerer_;
    std::string negotiatedVideoCodec_;  // "h264/90000" … once the local description is set
    std::optional<BitrateBounds> bounds_;
    InProcessEngine::Network network_;
    std::vector<std::shared_ptr<InProcessDataChannel>> channels_;
    std::vector<std::weak_ptr<InProcessDataChannel>> pairedOfferChannels_;  // the viewer's twins of channels_

    // Video sending, on the encoder thread.
    std::shared_ptr<platform::webrtc::FrameEncoder> encoder_;
    bool encoderStarted_ = false;
    bool keyFrameSent_ = false;
    struct Counters {
        std::int64_t packetsSent = 0, bytesSent = 0, framesEncoded = 0, extraSent = 0, extraLost = 0;
        double totalEncodeTime = 0, totalPacketSendDelay = 0;
        int frameWidth = 0, frameHeight = 0;
    } counters_;
};

}  // namespace quendrift::sim
