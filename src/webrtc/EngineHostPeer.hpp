#pragma once

// The WebRTC host peer over the engine layer: the viewer offers, this end answers once (no trickling),
// and everything it carries waits for a verified direct route.
//
// The peer composes its parts, each with its own state: when the answer leaves (`AnswerTiming`), the
// verification of the direct route (`DirectRouteVerification`), the data channels (`PeerChannels`), the
// video it sends with its quality and bitrate floor (`VideoSending`) and the sender's statistics
// (`SenderStatistics`); it keeps the negotiation, the signaling of its answer and the deadlines.
//
// Threads: every public operation runs on the main queue. The engine calls the observer methods on its
// own threads; they touch only the route verification's locked state, what was fixed when the peer was
// made and the atomic flags, and post the rest to the main queue holding the peer weakly. The frame
// sink runs on the capture's thread. The engine's objects are closed and released on a serial teardown
// queue, never on the main queue.

#include "core/RelayProfile.hpp"
#include "platform/MainQueue.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/Log.hpp"
#include "platform/net/Interfaces.hpp"
#include "platform/Task.hpp"
#include "platform/webrtc/Engine.hpp"
#include "transport/SignalHTTP.hpp"
#include "webrtc/AnswerTiming.hpp"
#include "webrtc/DirectRouteVerification.hpp"
#include "webrtc/PeerChannels.hpp"
#include "webrtc/RTCHostPeer.hpp"
#include "webrtc/SenderStatistics.hpp"
#include "webrtc/VideoSending.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quendrift {

class EngineHostPeer final : public RTCHostPeer,
                             public platform::webrtc::PeerConnectionObserver,
                             public platform::webrtc::DataChannelObserver,
                             public std::enable_shared_from_this<EngineHostPeer> {
public:
    // Delivers a browser guest's answer SDP; may throw.
    using BrowserAnswer = std::function<Task<void>(std::string sdp)>;

    struct Dependencies {
        MainQueue* queue = nullptr;
        std::shared_ptr<platform::webrtc::PeerConnectionFactory> factory;
        // The serial queue the engine's objects die on; made from `queue` when absent.
        std::shared_ptr<SerialQueue> teardown;
        // This computer's interfaces: a route is direct only over a LAN port of its own.
        std::shared_ptr<const platform::Interfaces> interfaces;
    };

    // A paired phone viewer's offer from the relay mailbox (or, with `directProbe`, a direct probe). The
    // answer goes to the device's mailbox under "answer/" + `request`. Starts nothing. The peer reads
    // nothing of `profile` (its relay-only flag is always false in use).
    static std::shared_ptr<EngineHostPeer> relay(Dependencies dependencies, std::shared_ptr<const SignalHTTP> http,
                                                 const RelayProfile& profile, std::string digest,
                                                 const std::string& request, std::string offer, bool directOnly,
                                                 RTCWorkspaceOffer workspace, std::optional<double> offerTime,
                                                 bool directProbe, std::optional<Uuid> authenticatedRequestID);
    // A browser guest's offer; the answer goes through `answer`. Starts nothing.
    static std::shared_ptr<EngineHostPeer> browser(Dependencies dependencies, std::string browserOffer,
                                                   std::vector<SignalHTTP::IceServer> ice, BrowserAnswer answer);

    ~EngineHostPeer() override;

    // SessionPeer
    const Uuid& id() const override { return id_; }
    bool closed() const override { return closed_; }
    void deadline(double seconds) override;
    void json(const Json& message) override;
    void finish(const Json& message) override;
    void close(bool immediately) override;
    using SessionPeer::close;

    // RTCHostPeer
    const RTCWorkspaceOffer& workspaceOffer() const override { return workspaceOffer_; }
    bool directOnly() const override { return directOnly_; }
    DirectRouteAvailability directRouteAvailability() const override;
    bool supportsAppAudio() const override;
    bool canYieldPendingPrimary(const RTCHostPeer& newer) const override;
    bool bindWorkspacePrimary(const RTCHostPeer& primary) override;
    bool workspaceAwaitingViewer() const override;
    VideoSink prepare(int width, int height, bool windowPosition, std::function<void()> opened) override;
    void adaptVideoSize(int width, int height) override;
    bool enqueueControl(const Json& message) override;
    bool providesWindowPosition() const override { return providesWindowPosition_; }
    bool appAudioWritable() const override;
    bool sendAppAudio(ByteView pcm, const Uuid& epoch, std::uint64_t sequence) override;
    bool appAudioChannelOpen() const override;

    bool confirmWorkspaceViewerHeartbeat() override;
    // A data-only negotiation with a 20 s deadline, for a direct probe; nothing for other peers.
    void prepareDirectProbe();

    void closeAppAudioChannel() override;
    bool enqueueWorkspaceReady(const Json& message) override;
    // Applies a changed quality profile's bitrate, frame rate and downscale.
    bool adaptVideo(const Json& feedback, bool allowInitialLimit) override;

    // For tests and logs.
    bool answerSent() const { return answer_.composed(); }
    std::optional<double> answerPostedAt() const { return answer_.postedAt(); }
    const std::optional<std::string>& directRouteAttempt() const { return directRouteAttempt_; }
    std::optional<double> offerTime() const { return offerTime_; }
    bool isDirectProbe() const { return directProbe_; }
    bool terminating() const { return terminating_; }
    std::int64_t framesGiven() const { return video_.framesGiven(); }

    // PeerConnectionObserver (engine threads)
    void onSelectedCandidatePairChanged(platform::webrtc::PeerConnection& connection,
                                        const platform::webrtc::IceCandidate& local,
                                        const platform::webrtc::IceCandidate& remote) override;
    void onIceConnectionStateChange(platform::webrtc::PeerConnection& connection,
                                    platform::webrtc::IceConnectionState state) override;
    void onIceGatheringStateChange(platform::webrtc::PeerConnection& connection,
                                   platform::webrtc::IceGatheringState state) override;
    void onIceCandidate(platform::webrtc::PeerConnection& connection,
                        const platform::webrtc::IceCandidate& candidate) override;
    void onDataChannel(platform::webrtc::PeerConnection& connection,
                       std::shared_ptr<platform::webrtc::DataChannel> channel) override;
    // DataChannelObserver (engine threads)
    void onStateChange(platform::webrtc::DataChannel& channel) override;
    void onBufferedAmountChange(platform::webrtc::DataChannel& channel, std::uint64_t previousAmount) override;
    void onMessage(platform::webrtc::DataChannel& channel, const platform::webrtc::DataBuffer& buffer) override;

private:
    struct DeviceSignaling {
        std::shared_ptr<const SignalHTTP> http;
        std::string digest;
        std::string replyBox;
    };
    struct BrowserSignaling {
        std::vector<SignalHTTP::IceServer> ice;
        BrowserAnswer answer;
    };
    // What the viewer's offer fixed when the peer was made.
    struct Setup {
        std::variant<DeviceSignaling, BrowserSignaling> signaling;
        std::string offer;
        std::optional<double> offerTime;
        bool directProbe = false;
        std::optional<std::string> directRouteAttempt;
        bool directOnly = true;
        RTCWorkspaceOffer workspaceOffer;
    };
    using AnswerCheckpoint = AnswerTiming::Checkpoint;

    EngineHostPeer(Dependencies dependencies, Setup setup);

    bool isBrowser() const { return std::holds_alternative<BrowserSignaling>(signaling_); }
    double now() const { return queue_.now(); }
    bool routeAllowsTraffic() const { return route_.allowsTraffic(now()); }
    void negotiate(std::shared_ptr<platform::webrtc::VideoTrack> track);
    Task<void> negotiation(std::shared_ptr<platform::webrtc::VideoTrack> track);
    void failNegotiation();
    void reportAnswerIfReady(AnswerCheckpoint checkpoint);
    void report(Json message, bool final);
    Task<void> deliver(Json message, bool final);
    void openIfReady();
    void startDirectRouteChecks();
    void routeTick();
    void sampleVideoSender();
    void handleSample(const SenderStatistics::Sample& sample);
    void reportVerifiedCandidates();
    void channelStateChanged(platform::webrtc::DataChannel& channel);
    // Posts `step` to the main queue, run only while the peer lives.
    void onMain(std::function<void(EngineHostPeer&)> step);

    MainQueue& queue_;
    std::shared_ptr<platform::webrtc::PeerConnectionFactory> factory_;
    std::shared_ptr<SerialQueue> teardown_;
    const Uuid id_ = Uuid::random();
    std::atomic<bool> closed_{false};
    std::atomic<bool> terminating_{false};
    const std::variant<DeviceSignaling, BrowserSignaling> signaling_;
    const std::string offer_;
    const std::optional<double> offerTime_;
    const bool directProbe_;
    const std::optional<std::string> directRouteAttempt_;
    const bool directOnly_;
    const RTCWorkspaceOffer workspaceOffer_;

    DirectRouteVerification route_;
    AnswerTiming answer_;
    PeerChannels channels_;
    SenderStatistics statistics_;
    mutable std::mutex confirmedMutex_;
    bool workspaceViewerConfirmed_ = false;

    std::shared_ptr<platform::webrtc::PeerConnection> connection_;
    VideoSending video_;
    std::shared_ptr<platform::webrtc::VideoTrack> videoTrack_;
    bool requestsWindowPosition_ = false;
    bool providesWindowPosition_ = false;
    WorkItem timer_;
    RepeatingTimer routeTimer_;
    std::optional<TaskHandle<void>> negotiation_;
    std::function<void()> onOpen_;
    Log directRouteLogger_{"direct-route"};
};

}  // namespace quendrift
