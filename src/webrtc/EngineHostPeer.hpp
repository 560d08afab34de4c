#pragma once

// The WebRTC host peer over the engine layer: the viewer offers, this end answers once (no trickling),
// and everything it carries waits for a verified direct route.
//
// Threads: every public operation runs on the main queue. The engine calls the observer methods on its
// own threads; they touch only the route box (under its lock) and the atomic flags, and post the rest
// to the main queue holding the peer weakly. The frame sink runs on the capture's thread. The engine's
// objects are closed and released on a serial teardown queue, never on the main queue.

#include "core/RelayProfile.hpp"
#include "platform/MainQueue.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/Log.hpp"
#include "platform/net/Interfaces.hpp"
#include "platform/Task.hpp"
#include "platform/webrtc/Engine.hpp"
#include "transport/SignalHTTP.hpp"
#include "webrtc/RTCHostPeer.hpp"
#include "webrtc/VideoBitrateFloor.hpp"
#include "webrtc/WebRTCQuality.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quendrift {

// The verdict on the candidate pair the engine selected, and when it was last proven direct. Every
// read and write happens under its box's lock.
struct DirectRTCRoute {
    struct Selection {
        std::string candidate;  // the accepted local candidate's SDP text
        std::uint64_t revision = 0;
        bool operator==(const Selection&) const = default;
    };
    // Proof that a message was taken under this very selection, valid until `expiresAt`.
    struct Receipt {
        Selection selection;
        double expiresAt = 0;
    };
    std::optional<Selection> selection;
    std::uint64_t revision = 0;
    bool iceLive = false;
    bool revoked = false;
    double verifiedAt = 0;

    static constexpr double freshness = 3.0;

    bool allowsTraffic(double now) const {
        return !revoked && iceLive && selection.has_value() && now < verifiedAt + freshness;
    }
    std::optional<Receipt> trafficReceipt(double now) const {
        if (now < verifiedAt || !allowsTraffic(now)) return std::nullopt;
        return Receipt{*selection, verifiedAt + freshness};
    }
    bool allowsTraffic(const Receipt& receipt, double now) const {
        return now < receipt.expiresAt && allowsTraffic(now) && *selection == receipt.selection;
    }
    // Drops the route for good: ICE is not live and nothing is selected; the revision stays.
    void revoke() {
        iceLive = false;
        revoked = true;
        selection.reset();
    }
    // A new selected pair: nothing is selected until it is judged. nullopt once revoked.
    std::optional<std::uint64_t> beginSelection() {
        if (revoked) return std::nullopt;
        ++revision;
        selection.reset();
        return revision;
    }
    // The judgement of revision `judged`; true when it revoked the route.
    bool selected(std::optional<std::string> candidate, std::uint64_t judged, double now) {
        if (revoked || judged != revision) return false;
        if (!candidate) {
            revoke();
            return true;
        }
        selection = Selection{std::move(*candidate), judged};
        verifiedAt = now;
        return false;
    }
    // A re-verification of `held`; true when it revoked the route.
    bool rechecked(const Selection& held, bool physical, double now) {
        if (revoked || !selection || !(*selection == held)) return false;
        if (physical) {
            verifiedAt = now;
            return false;
        }
        revoke();
        return true;
    }
    // Applies an ICE connection state; true when it revoked the route.
    bool iceChanged(platform::webrtc::IceConnectionState state);
};

// The route and its lock, shared by reference with the peers of a viewer's additional panels.
struct DirectRouteBox {
    mutable std::mutex mutex;
    DirectRTCRoute route;
};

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
    // answer goes to the device's mailbox under "answer/" + `request`. Starts nothing.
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
    bool answerSent() const { return answerSent_; }
    std::optional<double> answerPostedAt() const { return answerPostedAt_; }
    const std::optional<std::string>& directRouteAttempt() const { return directRouteAttempt_; }
    std::optional<double> offerTime() const { return offerTime_; }
    bool isDirectProbe() const { return directProbe_; }
    bool terminating() const { return terminating_; }
    int currentVideoDownscale() const { return currentVideoDownscale_; }
    void setCurrentVideoDownscale(int divisor) { currentVideoDownscale_ = divisor; }
    std::int64_t framesGiven() const { return framesGiven_; }

    static constexpr double reflexiveGrace = 0.5;
    static constexpr double standardAnswerDelay = 7;
    static constexpr double extendedAnswerDelay = 9.5;
    static constexpr double setupDeadline = 50;
    static constexpr double probeDeadline = 20;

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
    struct SelectedPairEvidence {
        std::uint64_t revision = 0;
        std::string localKind, remoteKind, transport;
    };
    struct ControlReceipt {
        DirectRTCRoute::Receipt own;
        std::optional<DirectRTCRoute::Receipt> primary;
    };
    struct WorkspacePrimaryProof {
        Uuid peerID;
        std::shared_ptr<DirectRouteBox> route;
    };
    enum class AnswerCheckpoint { gatheringUpdate, reflexiveGraceElapsed, standardDeadline, extendedDeadline };

    explicit EngineHostPeer(Dependencies dependencies);

    bool isBrowser() const { return std::holds_alternative<BrowserSignaling>(signaling_); }
    double now() const { return queue_.now(); }
    bool routeAllowsTraffic() const;
    void negotiate(std::shared_ptr<platform::webrtc::VideoTrack> track);
    Task<void> negotiation(std::shared_ptr<platform::webrtc::VideoTrack> track);
    void failNegotiation();
    // Turns the video sender off: pictures already handed to the engine go no further.
    void stopVideo();
    void reportAnswerIfReady(AnswerCheckpoint checkpoint);
    void report(Json message, bool final);
    Task<void> deliver(Json message, bool final);
    void openIfReady();
    void startDirectRouteChecks();
    void routeTick();
    void sampleVideoSender();
    struct SenderSample;
    void handleSample(const SenderSample& sample);
    void reportVerifiedCandidates();
    bool isPhysical(const std::string& candidate) const;
    std::optional<ControlReceipt> controlReceipt(double now) const;
    bool allowsControl(const ControlReceipt& receipt, double now) const;
    std::string controlLabel() const;
    void channelStateChanged(platform::webrtc::DataChannel& channel);
    // Posts `step` to the main queue, run only while the peer lives.
    void onMain(std::function<void(EngineHostPeer&)> step);

    MainQueue& queue_;
    std::shared_ptr<platform::webrtc::PeerConnectionFactory> factory_;
    std::shared_ptr<SerialQueue> teardown_;
    Uuid id_ = Uuid::random();
    std::atomic<bool> closed_{false};
    std::atomic<bool> terminating_{false};
    std::variant<DeviceSignaling, BrowserSignaling> signaling_;
    bool relayOnly_ = false;
    std::string offer_;
    std::optional<double> offerTime_;
    bool directProbe_ = false;
    std::optional<std::string> directRouteAttempt_;
    bool directOnly_ = true;
    RTCWorkspaceOffer workspaceOffer_;
    std::shared_ptr<DirectRouteBox> route_ = std::make_shared<DirectRouteBox>();
    mutable std::mutex confirmedMutex_;
    bool workspaceViewerConfirmed_ = false;

    std::shared_ptr<platform::webrtc::PeerConnection> connection_;
    std::shared_ptr<platform::webrtc::RtpSender> videoSender_;
    std::shared_ptr<platform::webrtc::VideoSource> videoSource_;
    std::shared_ptr<platform::webrtc::VideoTrack> videoTrack_;
    std::shared_ptr<platform::webrtc::DataChannel> channel_;
    std::shared_ptr<platform::webrtc::DataChannel> appAudioChannel_;
    bool requestsWindowPosition_ = false;
    bool providesWindowPosition_ = false;
    int originalWidth_ = 0, originalHeight_ = 0;
    WebRTCQuality quality_;
    int currentVideoDownscale_ = 1;
    std::optional<VideoBitrateFloor> bitrateFloor_;
    std::int64_t framesGiven_ = 0;
    WorkItem timer_;
    RepeatingTimer routeTimer_;
    std::optional<TaskHandle<void>> negotiation_;
    std::function<void()> onOpen_;
    bool answerSent_ = false;
    std::optional<double> answerPostedAt_;
    bool localDescriptionSet_ = false;
    bool reportScheduled_ = false;
    bool canExtendAnswerGathering_ = false;
    bool waitingForReflexiveCandidate_ = false;
    bool reflexiveGraceScheduled_ = false;
    std::shared_ptr<const platform::Interfaces> interfaces_;
    std::optional<SelectedPairEvidence> selectedPairEvidence_;
    std::optional<std::uint64_t> reportedPairRevision_;
    mutable std::mutex primaryMutex_;
    std::optional<WorkspacePrimaryProof> workspacePrimary_;
    int videoStatsTick_ = 0;
    std::optional<std::int64_t> framesGivenAtFeedback_;
    std::string lastVideoState_;
    int lastVideoLogTick_ = 0;
    std::optional<std::int64_t> lastPacketsSent_;
    std::optional<std::int64_t> lastPacketsLost_;
    struct SendTotals {
        double encode = 0, frames = 0, wait = 0, packets = 0;
    };
    std::optional<SendTotals> lastSendTotals_;
    Log qualityLogger_{"video-quality"};
    Log directRouteLogger_{"direct-route"};
};

}  // namespace quendrift
