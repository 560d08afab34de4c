#include "webrtc/EngineHostPeer.hpp"

#include "transport/Peer.hpp"
#include "webrtc/RTCAppAudioWire.hpp"
#include "webrtc/RTCDescriptionRules.hpp"
#include "webrtc/RTCProbeDescription.hpp"
#include "webrtc/Texts.hpp"

#include <climits>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace quendrift {

namespace rtc = platform::webrtc;

namespace {

// The serial queue the engine's objects are released on, one per main queue's life in practice.
std::shared_ptr<SerialQueue> teardownQueue(MainQueue& queue) {
    static std::mutex mutex;
    static std::weak_ptr<SerialQueue> shared;
    static MainQueue* owner = nullptr;
    std::lock_guard lock(mutex);
    auto existing = shared.lock();
    if (existing && owner == &queue) return existing;
    auto made = queue.makeSerialQueue("dev.quendrift.rtc-teardown");
    shared = made;
    owner = &queue;
    return made;
}

bool isReflexive(const RTCDescriptionRules::Fields& fields) {
    return fields.size() > 7 && (fields[7] == "srflx" || fields[7] == "prflx");
}

// H.264 payload types first on the video m-line of `sdp`, the others after them in their order.
std::string preferH264(const std::string& sdp) {
    auto lines = RTCDescriptionRules::lines(sdp);
    auto media = RTCDescriptionRules::videoMedia(lines);
    if (!media) return sdp;
    std::vector<std::string> first, rest;
    for (std::size_t i = 3; i < media->fields.size(); ++i) {
        std::string pt(media->fields[i]);
        auto codec = media->codecs.find(pt);
        (codec != media->codecs.end() && codec->second == "h264/90000" ? first : rest).push_back(pt);
    }
    if (first.empty()) return sdp;
    const std::string& old = lines[media->line];
    std::string line = std::string(media->fields[0]) + " " + std::string(media->fields[1]) + " " +
                       std::string(media->fields[2]);
    for (const auto& pt : first) line += " " + pt;
    for (const auto& pt : rest) line += " " + pt;
    if (!old.empty() && old.back() == '\r') line += "\r";
    lines[media->line] = line;
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) joined += "\n";
        joined += lines[i];
    }
    return joined;
}

int checkedInt(std::int64_t value) {
    if (value < INT_MIN || value > INT_MAX) throw std::logic_error("a video dimension outside 32-bit range");
    return int(value);
}

}  // namespace

bool DirectRTCRoute::iceChanged(rtc::IceConnectionState state) {
    if (revoked) return false;
    using S = rtc::IceConnectionState;
    switch (state) {
        case S::failed:
        case S::disconnected:
        case S::closed:
            revoke();
            return true;
        case S::connected:
        case S::completed:
            iceLive = true;
            return false;
        case S::fresh:
        case S::checking:
            if (!iceLive) return false;
            revoke();
            return true;
    }
    return false;
}

EngineHostPeer::EngineHostPeer(Dependencies dependencies)
    : queue_(*dependencies.queue),
      factory_(std::move(dependencies.factory)),
      teardown_(dependencies.teardown ? std::move(dependencies.teardown) : teardownQueue(*dependencies.queue)),
      interfaces_(std::move(dependencies.interfaces)) {}

EngineHostPeer::~EngineHostPeer() { timer_.cancel(); }

std::shared_ptr<EngineHostPeer> EngineHostPeer::relay(Dependencies dependencies, std::shared_ptr<const SignalHTTP> http,
                                                      const RelayProfile& profile, std::string digest,
                                                      const std::string& request, std::string offer, bool directOnly,
                                                      RTCWorkspaceOffer workspace, std::optional<double> offerTime,
                                                      bool directProbe, std::optional<Uuid> authenticatedRequestID) {
    std::shared_ptr<EngineHostPeer> peer(new EngineHostPeer(std::move(dependencies)));
    peer->signaling_ = DeviceSignaling{std::move(http), std::move(digest), "answer/" + request};
    peer->relayOnly_ = profile.relayOnly;
    peer->offer_ = std::move(offer);
    peer->offerTime_ = offerTime;
    peer->directProbe_ = directProbe;
    peer->directOnly_ = directOnly;
    peer->workspaceOffer_ = std::move(workspace);
    if (directOnly && !directProbe && authenticatedRequestID)
        peer->directRouteAttempt_ = RTCDescriptionRules::routeAttemptDigest(*authenticatedRequestID);
    return peer;
}

std::shared_ptr<EngineHostPeer> EngineHostPeer::browser(Dependencies dependencies, std::string browserOffer,
                                                        std::vector<SignalHTTP::IceServer> ice, BrowserAnswer answer) {
    std::shared_ptr<EngineHostPeer> peer(new EngineHostPeer(std::move(dependencies)));
    peer->signaling_ = BrowserSignaling{std::move(ice), std::move(answer)};
    peer->offer_ = std::move(browserOffer);
    peer->directOnly_ = true;
    auto parsed = RTCWorkspaceOffer::parse(Json::object(), true);
    if (!parsed) throw std::logic_error("an empty workspace offer must parse");
    peer->workspaceOffer_ = std::move(*parsed);
    return peer;
}

void EngineHostPeer::onMain(std::function<void(EngineHostPeer&)> step) {
    std::weak_ptr<EngineHostPeer> weak = weak_from_this();
    queue_.post([weak, step = std::move(step)] {
        if (auto peer = weak.lock()) step(*peer);
    });
}

// ---- deadline and queries ----

void EngineHostPeer::deadline(double seconds) {
    timer_.cancel();
    std::weak_ptr<EngineHostPeer> weak = weak_from_this();
    timer_ = queue_.after(seconds, [weak] {
        if (auto peer = weak.lock()) peer->close();
    });
}

bool EngineHostPeer::routeAllowsTraffic() const {
    std::lock_guard lock(route_->mutex);
    return route_->route.allowsTraffic(now());
}

RTCHostPeer::DirectRouteAvailability EngineHostPeer::directRouteAvailability() const {
    if (!directOnly_ || closed_ || terminating_) return DirectRouteAvailability::unavailable;
    std::lock_guard lock(route_->mutex);
    const auto& route = route_->route;
    if (route.revoked || !route.iceLive) return DirectRouteAvailability::unavailable;
    // An unjudged new pair is still being proven.
    return route.allowsTraffic(now()) ? DirectRouteAvailability::verified : DirectRouteAvailability::checking;
}

bool EngineHostPeer::workspaceAwaitingViewer() const {
    if (!directOnly_ || !workspaceOffer_.supportsReadyRequest) return false;
    std::lock_guard lock(confirmedMutex_);
    return !workspaceViewerConfirmed_;
}

bool EngineHostPeer::confirmWorkspaceViewerHeartbeat() {
    if (!directOnly_ || !workspaceOffer_.supportsReadyRequest) return false;
    std::lock_guard lock(confirmedMutex_);
    if (workspaceViewerConfirmed_) return false;
    workspaceViewerConfirmed_ = true;
    return true;
}

bool EngineHostPeer::supportsAppAudio() const {
    return workspaceOffer_.supportsAppAudio && !isBrowser() && !directProbe_;
}

bool EngineHostPeer::canYieldPendingPrimary(const RTCHostPeer& newerPeer) const {
    auto* newer = dynamic_cast<const EngineHostPeer*>(&newerPeer);
    if (!newer) return false;
    if (!directOnly_ || !newer->directOnly_) return false;
    if (workspaceOffer_.panel != WorkspacePanel::primary || newer->workspaceOffer_.panel != WorkspacePanel::primary)
        return false;
    if (closed_ || terminating_ || !onOpen_) return false;
    if (channel_ && channel_->readyState() == rtc::DataChannelState::open) return false;
    if (routeAllowsTraffic()) return false;
    if (!offerTime_ || !newer->offerTime_ || !(*offerTime_ < *newer->offerTime_)) return false;
    return answerPostedAt_ && now() - *answerPostedAt_ >= 12;
}

bool EngineHostPeer::bindWorkspacePrimary(const RTCHostPeer& primaryPeer) {
    auto* primary = dynamic_cast<const EngineHostPeer*>(&primaryPeer);
    if (!primary) return false;
    if (workspaceOffer_.panel == WorkspacePanel::primary || primary->workspaceOffer_.panel != WorkspacePanel::primary)
        return false;
    std::lock_guard lock(primaryMutex_);
    if (!workspacePrimary_) {
        workspacePrimary_ = WorkspacePrimaryProof{primary->id_, primary->route_};
        return true;
    }
    return workspacePrimary_->peerID == primary->id_;
}

std::optional<EngineHostPeer::ControlReceipt> EngineHostPeer::controlReceipt(double at) const {
    std::optional<DirectRTCRoute::Receipt> own;
    {
        std::lock_guard lock(route_->mutex);
        own = route_->route.trafficReceipt(at);
    }
    if (!own) return std::nullopt;
    if (workspaceOffer_.panel == WorkspacePanel::primary) return ControlReceipt{*own, std::nullopt};
    std::shared_ptr<DirectRouteBox> box;
    {
        std::lock_guard lock(primaryMutex_);
        if (!workspacePrimary_) return std::nullopt;
        box = workspacePrimary_->route;
    }
    std::lock_guard lock(box->mutex);
    auto primary = box->route.trafficReceipt(at);
    if (!primary) return std::nullopt;
    return ControlReceipt{*own, *primary};
}

bool EngineHostPeer::allowsControl(const ControlReceipt& receipt, double at) const {
    {
        std::lock_guard lock(route_->mutex);
        if (!route_->route.allowsTraffic(receipt.own, at)) return false;
    }
    if (workspaceOffer_.panel == WorkspacePanel::primary) return !receipt.primary;
    if (!receipt.primary) return false;
    std::shared_ptr<DirectRouteBox> box;
    {
        std::lock_guard lock(primaryMutex_);
        if (!workspacePrimary_) return false;
        box = workspacePrimary_->route;
    }
    std::lock_guard lock(box->mutex);
    return box->route.allowsTraffic(*receipt.primary, at);
}

// ---- video source and negotiation ----

RTCHostPeer::VideoSink EngineHostPeer::prepare(int width, int height, bool windowPosition,
                                               std::function<void()> opened) {
    if (directProbe_) return [](const platform::PixelBufferRef&, std::int64_t, std::optional<std::uint64_t>) {};
    onOpen_ = std::move(opened);
    requestsWindowPosition_ = windowPosition && workspaceOffer_.supportsH264WindowPosition;
    videoSource_ = factory_->makeScreenCastVideoSource();
    originalWidth_ = width;
    originalHeight_ = height;
    videoSource_->adaptOutputFormat(checkedInt(width), checkedInt(height), checkedInt(workspaceOffer_.framesPerSecond));
    videoTrack_ = factory_->makeVideoTrack(videoSource_, "screen");
    deadline(setupDeadline);
    negotiate(videoTrack_);

    std::weak_ptr<EngineHostPeer> weak = weak_from_this();
    std::shared_ptr<rtc::VideoSource> source = videoSource_;
    return [weak, source](const platform::PixelBufferRef& pixels, std::int64_t time,
                          std::optional<std::uint64_t> token) {
        auto peer = weak.lock();
        if (!peer || peer->closed_ || peer->terminating_) return;
        if (peer->directOnly_ && !peer->routeAllowsTraffic()) return;
        rtc::VideoFrame frame;
        frame.pixels = pixels;
        frame.timestampNs = time;
        frame.rtpTimestamp = rtc::rtpTimestamp(time);
        frame.frameToken = token;
        source->capture(std::move(frame));
        peer->onMain([](EngineHostPeer& self) { ++self.framesGiven_; });
    };
}

void EngineHostPeer::prepareDirectProbe() {
    if (!directProbe_ || !directOnly_) return;
    deadline(probeDeadline);
    negotiate(nullptr);
}

void EngineHostPeer::adaptVideoSize(int width, int height) {
    if (width == originalWidth_ && height == originalHeight_) return;
    originalWidth_ = width;
    originalHeight_ = height;
    if (!videoSource_) return;
    int d = currentVideoDownscale_ < 2 ? 1 : currentVideoDownscale_;
    auto scaled = [d](int value) {
        int s = value / d;
        return s < 16 ? 16 : s & ~1;
    };
    // At the quality profile's rate: a limited picture stays slow when the capture size changes.
    videoSource_->adaptOutputFormat(
        scaled(width), scaled(height),
        WebRTCQuality::framesPerSecond(quality_.profile(), checkedInt(workspaceOffer_.framesPerSecond)));
}

void EngineHostPeer::negotiate(std::shared_ptr<rtc::VideoTrack> track) {
    negotiation_ = spawn(queue_, negotiation(std::move(track)));
}

namespace {

struct NegotiationFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Awaits an engine completion; the engine calls back on its own thread, the task resumes on the queue.
// Plain functions returning the awaiter: the arguments are named values of the awaiting coroutine.
detail::SuspendAwaiter<void> completion(std::function<void(rtc::Completion)> start) {
    return suspendUntil<void>([start = std::move(start)](Continuation<void> resume) {
        start([resume](std::optional<std::string> error) {
            if (error)
                resume.fail(std::make_exception_ptr(NegotiationFailed(*error)));
            else
                resume.resume();
        });
    });
}

detail::SuspendAwaiter<rtc::SessionDescription> answerOf(std::shared_ptr<rtc::PeerConnection> connection) {
    return suspendUntil<rtc::SessionDescription>([connection](Continuation<rtc::SessionDescription> resume) {
        connection->createAnswer([resume](std::optional<rtc::SessionDescription> answer, std::string error) {
            if (answer)
                resume.resume(std::move(*answer));
            else
                resume.fail(std::make_exception_ptr(NegotiationFailed(error)));
        });
    });
}

}  // namespace

Task<void> EngineHostPeer::negotiation(std::shared_ptr<rtc::VideoTrack> track) {
    std::weak_ptr<EngineHostPeer> weak = weak_from_this();
    auto ended = [weak] {
        auto peer = weak.lock();
        return !peer || peer->closed_ || peer->terminating_;
    };
    try {
        std::vector<SignalHTTP::IceServer> servers;
        std::shared_ptr<const SignalHTTP> http;
        bool directOnly = false;
        {
            auto peer = weak.lock();
            if (!peer) co_return;
            directOnly = peer->directOnly_;
            if (auto* device = std::get_if<DeviceSignaling>(&peer->signaling_))
                http = device->http;
            else
                servers = std::get<BrowserSignaling>(peer->signaling_).ice;
        }
        if (http) servers = co_await http->ice(directOnly);
        if (ended()) co_return;

        auto peer = weak.lock();
        rtc::Configuration configuration;
        configuration.iceTransportPolicy = rtc::Configuration::IceTransportPolicy::all;
        configuration.disableLinkLocalNetworks = peer->workspaceOffer_.supportsReadyRequest;
        configuration.disableTcpCandidates = peer->isBrowser();
        for (const auto& server : servers) configuration.iceServers.push_back({server.urls, server.username, server.credential});
        auto connection = peer->factory_->makePeerConnection(configuration, peer->weak_from_this());
        if (!connection) throw NegotiationFailed(webrtc_texts::connectionNotMade);
        peer->connection_ = connection;
        if (peer->directOnly_) peer->startDirectRouteChecks();
        std::shared_ptr<rtc::RtpSender> sender;
        if (track) {
            sender = connection->addTrack(track, {"quendrift"});
            if (!sender) throw NegotiationFailed(webrtc_texts::trackNotMade);
        }
        std::string remote = peer->offer_;
        if (peer->directOnly_) remote = RTCDescriptionRules::directDescription(remote, peer->isBrowser());
        if (peer->requestsWindowPosition_) remote = preferH264(remote);
        peer.reset();

        std::function<void(rtc::Completion)> setRemote = [connection, remote](rtc::Completion done) {
            connection->setRemoteDescription({rtc::SdpType::offer, remote}, std::move(done));
        };
        co_await completion(std::move(setRemote));
        if (ended()) co_return;

        peer = weak.lock();
        bool preferred = false;
        if (peer->requestsWindowPosition_ && sender) {
            auto codecs = RTCDescriptionRules::videoCodecs(remote);
            if (std::find(codecs.begin(), codecs.end(), "h264/90000") != codecs.end()) {
                for (const auto& transceiver : connection->transceivers()) {
                    auto own = transceiver->sender();
                    if (!own || own->senderId() != sender->senderId()) continue;
                    std::vector<rtc::CodecCapability> h264;
                    for (const auto& capability : peer->factory_->senderCapabilities(rtc::MediaKind::video)) {
                        std::string mime = capability.mimeType;
                        for (auto& c : mime) c = char(std::tolower(static_cast<unsigned char>(c)));
                        if (mime == "video/h264") h264.push_back(capability);
                    }
                    if (!h264.empty()) preferred = !transceiver->setCodecPreferences(h264).has_value();
                    break;
                }
            }
        }
        peer.reset();

        auto answer = co_await answerOf(connection);
        if (ended()) co_return;
        std::function<void(rtc::Completion)> setLocal = [connection, answer](rtc::Completion done) {
            connection->setLocalDescription(answer, std::move(done));
        };
        co_await completion(std::move(setLocal));
        if (ended()) co_return;

        peer = weak.lock();
        auto answerCodecs = RTCDescriptionRules::videoCodecs(answer.sdp);
        peer->providesWindowPosition_ = preferred && !answerCodecs.empty() && answerCodecs.front() == "h264/90000";
        if (sender) {
            if (!peer->bitrateFloor_) peer->bitrateFloor_.emplace(int(peer->workspaceOffer_.framesPerSecond));
            auto parameters = sender->parameters();
            parameters.degradationPreference = rtc::DegradationPreference::maintainResolution;
            for (auto& encoding : parameters.encodings) {
                encoding.maxBitrateBps = peer->bitrateFloor_->encoderLimit();
                encoding.maxFramerate = double(peer->workspaceOffer_.framesPerSecond);
            }
            sender->setParameters(parameters);
            peer->videoSender_ = sender;
            connection->setBitrate(peer->bitrateFloor_->minimum(), peer->bitrateFloor_->minimum(), std::nullopt);
        }
        peer->localDescriptionSet_ = true;
        peer->canExtendAnswerGathering_ = peer->workspaceOffer_.extendedDirectGathering && !servers.empty();

        peer->reportAnswerIfReady(AnswerCheckpoint::gatheringUpdate);
        if (!peer->answerSent_) {
            auto later = [weak](AnswerCheckpoint checkpoint) {
                return [weak, checkpoint] {
                    if (auto p = weak.lock()) p->reportAnswerIfReady(checkpoint);
                };
            };
            peer->queue_.after(standardAnswerDelay, later(AnswerCheckpoint::standardDeadline));
            if (peer->canExtendAnswerGathering_)
                peer->queue_.after(extendedAnswerDelay, later(AnswerCheckpoint::extendedDeadline));
        }
    } catch (const CancellationError&) {
        co_return;
    } catch (...) {
        if (auto peer = weak.lock(); peer && !peer->closed_) peer->failNegotiation();
    }
}

void EngineHostPeer::failNegotiation() {
    finish(Json{{"type", "error"}, {"code", "transport"}, {"message", webrtc_texts::preparationFailed}});
}

// ---- the answer ----

void EngineHostPeer::reportAnswerIfReady(AnswerCheckpoint checkpoint) {
    if (closed_ || terminating_ || answerSent_ || reportScheduled_ || !localDescriptionSet_) return;
    if (!connection_) return;
    auto local = connection_->localDescription();
    if (!local || local->sdp.empty()) return;
    if (connection_->iceGatheringState() != rtc::IceGatheringState::complete) {
        bool reflexive = RTCDescriptionRules::hasDirectReflexiveCandidate(local->sdp);
        switch (checkpoint) {
            case AnswerCheckpoint::gatheringUpdate:
                if (!(waitingForReflexiveCandidate_ && reflexive)) return;
                break;
            case AnswerCheckpoint::reflexiveGraceElapsed:
                if (!(directOnly_ && reflexive)) return;
                break;
            case AnswerCheckpoint::standardDeadline:
                if (canExtendAnswerGathering_ && !reflexive) {
                    waitingForReflexiveCandidate_ = true;
                    return;
                }
                break;
            case AnswerCheckpoint::extendedDeadline:
                break;
        }
    }
    reportScheduled_ = true;
    answerSent_ = true;
    std::string sdp = RTCDescriptionRules::directDescription(local->sdp, isBrowser());
    if (directProbe_) {
        if (!RTCProbeDescription::isDataOnly(sdp)) {
            finish(Json{{"type", "error"}, {"code", "probeInvalid"}});
            return;
        }
        report(Json{{"type", "answer"}, {"sdp", sdp}, {"directOnly", true}, {"direct", true}}, false);
        return;
    }
    Json message{{"type", "answer"}, {"sdp", sdp}, {"directOnly", directOnly_}};
    if (!isBrowser() && workspaceOffer_.supportsReadyRequest) message["workspaceReadyRequest"] = true;
    report(std::move(message), false);
}

void EngineHostPeer::report(Json message, bool final) { spawn(queue_, deliver(std::move(message), final)); }

Task<void> EngineHostPeer::deliver(Json message, bool final) {
    auto peer = shared_from_this();
    if (peer->closed_) co_return;
    bool failed = false;
    try {
        if (auto* device = std::get_if<DeviceSignaling>(&peer->signaling_)) {
            auto http = device->http;
            co_await http->send(message, device->digest, device->replyBox);
        } else {
            const auto* type = message.contains("type") ? &message["type"] : nullptr;
            const auto* sdp = message.contains("sdp") ? &message["sdp"] : nullptr;
            if (!(type && type->is_string() && *type == "answer" && sdp && sdp->is_string())) {
                peer->close();
                co_return;
            }
            auto answer = std::get<BrowserSignaling>(peer->signaling_).answer;
            co_await answer(sdp->get<std::string>());
        }
    } catch (...) {
        failed = true;
    }
    if (failed) {
        peer->close();
        co_return;
    }
    if (final)
        peer->close();
    else if (message.value("type", Json()) == "answer")
        peer->answerPostedAt_ = peer->now();
}

// ---- sending and ending ----

bool EngineHostPeer::enqueueControl(const Json& message) {
    if (closed_ || terminating_) return false;
    if (!routeAllowsTraffic()) return false;
    if (!channel_ || channel_->readyState() != rtc::DataChannelState::open) return false;
    std::string text;
    try {
        text = compactJson(message);
    } catch (...) {
        return false;
    }
    return channel_->send(rtc::DataBuffer{Bytes(text.begin(), text.end()), false});
}

void EngineHostPeer::json(const Json& message) {
    if (closed_ || terminating_) return;
    if (enqueueControl(message)) return;
    if (message.is_null() || message.empty()) return;
    if (message.is_object() && message.value("type", Json()) == "pending") report(message, false);
}

// The last message: the video track stops first, so that no picture leaves after it.
void EngineHostPeer::finish(const Json& message) {
    if (closed_ || terminating_) return;
    routeTimer_ = RepeatingTimer();
    if (negotiation_) negotiation_->cancel();
    stopVideo();
    double delay = 0;
    if (enqueueControl(message)) {
        terminating_ = true;
        delay = 0.25;
    } else if (isBrowser()) {
        close();
        return;
    } else {
        terminating_ = true;
        report(message, true);
        delay = 6;
    }
    if (!directProbe_) deadline(delay);
}

void EngineHostPeer::stopVideo() {
    if (!videoSender_) return;
    auto parameters = videoSender_->parameters();
    for (auto& encoding : parameters.encodings) encoding.active = false;
    videoSender_->setParameters(parameters);
}

void EngineHostPeer::close(bool) {
    if (closed_) return;
    closed_ = true;
    {
        std::lock_guard lock(route_->mutex);
        route_->route.revoke();
    }
    timer_.cancel();
    routeTimer_ = RepeatingTimer();
    if (negotiation_) negotiation_->cancel();
    onOpen_ = nullptr;
    if (isBrowser() && channel_) channel_->close();
    auto connection = std::move(connection_);
    auto channel = std::move(channel_);
    auto appAudio = std::move(appAudioChannel_);
    auto sender = std::move(videoSender_);
    auto source = std::move(videoSource_);
    auto track = std::move(videoTrack_);
    if (connection || source) {
        // The engine's objects die on the teardown queue: closing a connection waits for its threads.
        teardown_->async([connection = std::move(connection), channel = std::move(channel),
                          appAudio = std::move(appAudio), sender = std::move(sender), source = std::move(source),
                          track = std::move(track)]() mutable {
            if (connection) connection->close();
            channel.reset();
            appAudio.reset();
            sender.reset();
            track.reset();
            source.reset();
            connection.reset();
        });
    }
    if (auto told = onClose) told(*this);
}

// ---- engine callbacks ----

void EngineHostPeer::onIceGatheringStateChange(rtc::PeerConnection&, rtc::IceGatheringState state) {
    if (state != rtc::IceGatheringState::complete) return;
    onMain([](EngineHostPeer& self) { self.reportAnswerIfReady(AnswerCheckpoint::gatheringUpdate); });
}

void EngineHostPeer::onIceCandidate(rtc::PeerConnection& connection, const rtc::IceCandidate& candidate) {
    auto fields = RTCDescriptionRules::fields(candidate.sdp);
    if (!fields || !isReflexive(*fields)) return;
    rtc::PeerConnection* reporting = &connection;
    onMain([reporting](EngineHostPeer& self) {
        if (self.connection_.get() != reporting) return;
        if (self.directOnly_ && !self.reflexiveGraceScheduled_) {
            self.reflexiveGraceScheduled_ = true;
            std::weak_ptr<EngineHostPeer> weak = self.weak_from_this();
            self.queue_.after(reflexiveGrace, [weak, reporting] {
                auto peer = weak.lock();
                if (peer && peer->connection_.get() == reporting)
                    peer->reportAnswerIfReady(AnswerCheckpoint::reflexiveGraceElapsed);
            });
        }
        if (self.workspaceOffer_.extendedDirectGathering && self.waitingForReflexiveCandidate_)
            self.reportAnswerIfReady(AnswerCheckpoint::gatheringUpdate);
    });
}

void EngineHostPeer::onIceConnectionStateChange(rtc::PeerConnection& connection, rtc::IceConnectionState state) {
    if (!directOnly_) return;
    bool invalidated = false;
    {
        std::lock_guard lock(route_->mutex);
        invalidated = route_->route.iceChanged(state);
    }
    rtc::PeerConnection* reporting = &connection;
    onMain([reporting, invalidated](EngineHostPeer& self) {
        if (self.connection_.get() != reporting || self.closed_) return;
        if (invalidated) {
            self.close();
        } else {
            self.openIfReady();
        }
    });
}

bool EngineHostPeer::isPhysical(const std::string& candidate) const {
    auto fields = RTCDescriptionRules::fields(candidate);
    return fields && interfaces_ && RTCDescriptionRules::physicalInterface(*fields, *interfaces_);
}

namespace {
std::string lowered(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}
}  // namespace

void EngineHostPeer::onSelectedCandidatePairChanged(rtc::PeerConnection& connection, const rtc::IceCandidate& local,
                                                    const rtc::IceCandidate& remote) {
    std::uint64_t revision = 0;
    bool wasVerified = false;
    {
        std::lock_guard lock(route_->mutex);
        wasVerified = route_->route.allowsTraffic(now());
        auto begun = route_->route.beginSelection();
        if (!begun) return;
        revision = *begun;
    }
    // Judged here, on the engine's thread, outside the lock.
    auto localFields = RTCDescriptionRules::fields(local.sdp);
    auto remoteFields = RTCDescriptionRules::fields(remote.sdp);
    bool accepted = localFields && remoteFields && interfaces_ &&
                    RTCDescriptionRules::physicalInterface(*localFields, *interfaces_);
    if (accepted && isBrowser())
        accepted = lowered((*localFields)[2]) == "udp" && lowered((*remoteFields)[2]) == "udp";
    std::optional<SelectedPairEvidence> evidence;
    if (accepted) {
        auto localTransport = lowered((*localFields)[2]), remoteTransport = lowered((*remoteFields)[2]);
        evidence = SelectedPairEvidence{revision, std::string((*localFields)[7]), std::string((*remoteFields)[7]),
                                        localTransport == remoteTransport &&
                                                (localTransport == "udp" || localTransport == "tcp")
                                            ? localTransport
                                            : "unknown"};
    }
    bool invalidated = false;
    {
        std::lock_guard lock(route_->mutex);
        invalidated = route_->route.selected(accepted ? std::optional<std::string>(local.sdp) : std::nullopt,
                                             revision, now());
    }
    rtc::PeerConnection* reporting = &connection;
    onMain([reporting, revision, invalidated, wasVerified, evidence](EngineHostPeer& self) {
        if (self.connection_.get() != reporting || self.closed_ || self.terminating_) return;
        {
            std::lock_guard lock(self.route_->mutex);
            if (self.route_->route.revision != revision) return;
        }
        if (invalidated) {
            // A real break: the owner withdraws what needs the route before the peer ends.
            if (auto told = self.onRouteInvalidated) told(self);
            self.finish(Json{{"type", "error"}, {"code", "transport"}, {"message", webrtc_texts::directRouteUnverifiable}});
            return;
        }
        // A first pair, or one that replaced an unproven pair, tells the owner as a route change; a switch
        // from one verified direct pair to another keeps the session and its sound.
        if (!wasVerified && revision > 1)
            if (auto told = self.onRouteInvalidated) told(self);
        if (evidence) self.selectedPairEvidence_ = evidence;
        self.openIfReady();
    });
}

void EngineHostPeer::startDirectRouteChecks() {
    std::weak_ptr<EngineHostPeer> weak = weak_from_this();
    routeTimer_ = RepeatingTimer(queue_, 1.0, [weak] {
        if (auto peer = weak.lock()) peer->routeTick();
    });
}

void EngineHostPeer::routeTick() {
    if (closed_ || terminating_) return;
    std::optional<DirectRTCRoute::Selection> held;
    {
        std::lock_guard lock(route_->mutex);
        held = route_->route.selection;
    }
    if (held) {
        bool physical = isPhysical(held->candidate);
        bool revoked = false;
        {
            std::lock_guard lock(route_->mutex);
            revoked = route_->route.rechecked(*held, physical, now());
        }
        if (revoked) {
            close();
            return;
        }
    }
    openIfReady();
    if (closed_ || terminating_) return;
    ++videoStatsTick_;
    if (videoStatsTick_ % 3 == 0) sampleVideoSender();
}

void EngineHostPeer::reportVerifiedCandidates() {
    if (!selectedPairEvidence_ || reportedPairRevision_ == selectedPairEvidence_->revision) return;
    double verifiedAt = 0;
    {
        std::lock_guard lock(route_->mutex);
        const auto& route = route_->route;
        if (!route.selection || route.selection->revision != selectedPairEvidence_->revision || route.revoked ||
            !route.iceLive)
            return;
        verifiedAt = route.verifiedAt;
    }
    if (!(now() < verifiedAt + DirectRTCRoute::freshness)) return;
    reportedPairRevision_ = selectedPairEvidence_->revision;
    const auto& e = *selectedPairEvidence_;
    if (directProbe_)
        directRouteLogger_.info("WebRTC verified readiness ICE local=", e.localKind, " remote=", e.remoteKind,
                                " protocol=", e.transport);
    else if (isBrowser())
        directRouteLogger_.info("WebRTC verified browser ICE local=", e.localKind, " remote=", e.remoteKind,
                                " protocol=", e.transport);
    else
        directRouteLogger_.info("WebRTC verified ICE slot=", workspaceOffer_.panel.rawValue(), " local=", e.localKind,
                                " remote=", e.remoteKind, " protocol=", e.transport,
                                directRouteAttempt_ ? " attempt=" + *directRouteAttempt_ : std::string());
}

void EngineHostPeer::openIfReady() {
    if (closed_ || terminating_) return;
    if (!routeAllowsTraffic()) return;
    if (!(channel_ && channel_->readyState() == rtc::DataChannelState::open)) return;
    reportVerifiedCandidates();
    if (!onOpen_) return;
    auto opened = std::move(onOpen_);
    onOpen_ = nullptr;
    if (isBrowser()) {
        timer_.cancel();
        timer_ = WorkItem();
    } else {
        bool awaiting = false;
        if (workspaceOffer_.supportsReadyRequest) {
            std::lock_guard lock(confirmedMutex_);
            awaiting = !workspaceViewerConfirmed_;
        }
        deadline(awaiting ? 18 : 12);
    }
    opened();
}

std::string EngineHostPeer::controlLabel() const {
    if (directProbe_) return "quendrift-readiness";
    if (isBrowser()) return "quendrift-guest";
    return "quendrift-control";
}

void EngineHostPeer::onDataChannel(rtc::PeerConnection& connection, std::shared_ptr<rtc::DataChannel> channel) {
    rtc::PeerConnection* reporting = &connection;
    onMain([reporting, channel](EngineHostPeer& self) {
        if (self.connection_.get() != reporting || self.closed_ || self.terminating_) return;
        if (channel->label() == RTCAppAudioWire::label) {
            // The engine reports no retransmission limit as none at all.
            bool fits = self.supportsAppAudio() && !self.appAudioChannel_ && !channel->ordered() &&
                        !channel->negotiated() && channel->maxPacketLifeTime() == RTCAppAudioWire::lifeTimeMilliseconds &&
                        (!channel->maxRetransmits() || *channel->maxRetransmits() == 65535);
            if (!fits) {
                channel->close();
                return;
            }
            self.appAudioChannel_ = channel;
        } else {
            if (self.channel_ || channel->label() != self.controlLabel()) {
                channel->close();
                return;
            }
            self.channel_ = channel;
        }
        channel->setObserver(self.weak_from_this());
        self.channelStateChanged(*channel);
    });
}

void EngineHostPeer::channelStateChanged(rtc::DataChannel& channel) {
    if (closed_ || terminating_) return;
    if (appAudioChannel_.get() == &channel) {
        if (channel.readyState() == rtc::DataChannelState::closed)
            if (auto told = onAppAudioUnavailable) told(*this);
    } else if (channel_.get() == &channel) {
        if (channel.readyState() == rtc::DataChannelState::closed)
            close();
        else
            openIfReady();
    }
}

void EngineHostPeer::onStateChange(rtc::DataChannel& channel) {
    rtc::DataChannel* raw = &channel;
    onMain([raw](EngineHostPeer& self) {
        if (self.channel_.get() == raw || self.appAudioChannel_.get() == raw) self.channelStateChanged(*raw);
    });
}

void EngineHostPeer::onBufferedAmountChange(rtc::DataChannel& channel, std::uint64_t) {
    if (channel.label() != RTCAppAudioWire::label) return;
    rtc::DataChannel* reporting = &channel;
    onMain([reporting](EngineHostPeer& self) {
        if (self.appAudioChannel_.get() == reporting && self.appAudioWritable())
            if (auto told = self.onAppAudioWritable) told(self);
    });
}

void EngineHostPeer::onMessage(rtc::DataChannel& channel, const rtc::DataBuffer& buffer) {
    if (buffer.binary) return;
    const std::size_t limit = (isBrowser() || directProbe_) ? 1024 : 16384;
    if (buffer.data.size() > limit) return;
    auto receipt = controlReceipt(now());
    if (!receipt) return;
    // The LAN road's rules: an object, nested no deeper than its limit, so that copying or comparing it
    // never recurses without bound.
    auto parsed = Peer::controlMessage(ByteView(buffer.data));
    if (!parsed) return;
    Json object = std::move(*parsed);
    rtc::DataChannel* reporting = &channel;
    onMain([reporting, receipt = *receipt, object = std::move(object)](EngineHostPeer& self) {
        if (self.closed_ || self.terminating_ || self.channel_.get() != reporting) return;
        if (!self.allowsControl(receipt, self.now())) return;
        if (auto told = self.onControlMessage) told(self, object);
    });
}

struct EngineHostPeer::SenderSample {
    std::optional<std::int64_t> packetsSent, packetsLost, rtt;
    SendTotals totals;
    double fps = 0;
    std::string state, detail, encoder;
};

namespace {

std::optional<double> number(const std::map<std::string, rtc::StatisticValue>& values, const std::string& key) {
    auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    if (auto* i = std::get_if<std::int64_t>(&found->second)) return double(*i);
    if (auto* d = std::get_if<double>(&found->second)) return *d;
    return std::nullopt;
}

std::string described(const rtc::StatisticValue& value) {
    std::ostringstream out;
    std::visit(
        [&](const auto& v) {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, bool>)
                out << (v ? "true" : "false");
            else
                out << v;
        },
        value);
    return out.str();
}

std::string text(const std::map<std::string, rtc::StatisticValue>& values, const std::string& key) {
    auto found = values.find(key);
    return found == values.end() ? "-" : described(found->second);
}

}  // namespace

void EngineHostPeer::sampleVideoSender() {
    if (closed_ || terminating_ || !connection_ || !videoSender_) return;
    std::weak_ptr<EngineHostPeer> weak = weak_from_this();
    MainQueue* queue = &queue_;
    connection_->statisticsForSender(videoSender_, [weak, queue](rtc::StatisticsReport report) {
        // Engine thread: read the report only.
        const std::map<std::string, rtc::StatisticValue>* outbound = nullptr;
        const std::map<std::string, rtc::StatisticValue>* remote = nullptr;
        std::optional<rtc::StatisticValue> available;
        for (const auto& [id, entry] : report) {
            if (entry.type == "outbound-rtp" && entry.values.count("frameWidth")) outbound = &entry.values;
            if (entry.type == "remote-inbound-rtp") {
                auto kind = entry.values.find("kind");
                if (kind != entry.values.end() && std::holds_alternative<std::string>(kind->second) &&
                    std::get<std::string>(kind->second) == "video")
                    remote = &entry.values;
            }
            if (entry.type == "candidate-pair") {
                auto found = entry.values.find("availableOutgoingBitrate");
                if (found != entry.values.end()) available = found->second;
            }
        }
        if (!outbound) return;
        SenderSample sample;
        if (auto v = number(*outbound, "packetsSent")) sample.packetsSent = std::int64_t(*v);
        if (remote) {
            if (auto v = number(*remote, "packetsLost")) sample.packetsLost = std::int64_t(*v);
            if (auto v = number(*remote, "roundTripTime")) sample.rtt = std::int64_t(*v * 1000);
        }
        sample.totals = {number(*outbound, "totalEncodeTime").value_or(0), number(*outbound, "framesEncoded").value_or(0),
                         number(*outbound, "totalPacketSendDelay").value_or(0), number(*outbound, "packetsSent").value_or(0)};
        sample.fps = number(*outbound, "framesPerSecond").value_or(0);
        int rateBucket = 0;
        if (available) {
            double mbit = 0;
            if (auto* i = std::get_if<std::int64_t>(&*available)) mbit = double(*i) / 1e6;
            if (auto* d = std::get_if<double>(&*available)) mbit = *d / 1e6;
            rateBucket = mbit < 1 ? 0 : mbit < 2 ? 1 : mbit < 4 ? 2 : mbit < 8 ? 4 : 8;
        }
        int fpsBucket = sample.fps < 7 ? 0 : sample.fps < 20 ? 7 : sample.fps < 45 ? 20 : 45;
        sample.state = text(*outbound, "frameWidth") + "x" + text(*outbound, "frameHeight") +
                       " limit=" + text(*outbound, "qualityLimitationReason") + " rate>=" + std::to_string(rateBucket) +
                       "M fps>=" + std::to_string(fpsBucket);
        sample.detail = "target=" + text(*outbound, "targetBitrate") +
                        " available=" + (available ? described(*available) : std::string("-")) +
                        " fps=" + text(*outbound, "framesPerSecond");
        sample.encoder = text(*outbound, "encoderImplementation");
        queue->post([weak, sample = std::move(sample)] {
            if (auto peer = weak.lock()) peer->handleSample(sample);
        });
    });
}

void EngineHostPeer::handleSample(const SenderSample& sample) {
    if (closed_ || terminating_) return;
    std::int64_t sent = 0, lost = 0;
    if (sample.packetsSent && sample.packetsLost) {
        sent = std::max<std::int64_t>(0, *sample.packetsSent - lastPacketsSent_.value_or(*sample.packetsSent));
        lost = std::max<std::int64_t>(0, *sample.packetsLost - lastPacketsLost_.value_or(*sample.packetsLost));
        lastPacketsSent_ = sample.packetsSent;
        lastPacketsLost_ = sample.packetsLost;
    }
    std::string timing = "encode=-ms wait=-ms";
    if (lastSendTotals_ && lastSendTotals_->frames < sample.totals.frames &&
        lastSendTotals_->packets < sample.totals.packets) {
        auto encode = std::llround((sample.totals.encode - lastSendTotals_->encode) /
                                   (sample.totals.frames - lastSendTotals_->frames) * 1000);
        auto wait = std::llround((sample.totals.wait - lastSendTotals_->wait) /
                                 (sample.totals.packets - lastSendTotals_->packets) * 1000);
        timing = "encode=" + std::to_string(encode) + "ms wait=" + std::to_string(wait) + "ms";
    }
    lastSendTotals_ = sample.totals;
    const bool lossy = VideoBitrateFloor::isLossy(sent, lost);
    if (!bitrateFloor_) bitrateFloor_.emplace(int(workspaceOffer_.framesPerSecond));
    const auto panel = workspaceOffer_.panel.rawValue();
    if (auto floor = bitrateFloor_->update(sent, lost, now())) {
        if (connection_) connection_->setBitrate(bitrateFloor_->minimum(), std::nullopt, std::nullopt);
        if (videoSender_ && currentVideoDownscale_ == 1) {
            auto parameters = videoSender_->parameters();
            for (auto& encoding : parameters.encodings) encoding.maxBitrateBps = bitrateFloor_->encoderLimit();
            videoSender_->setParameters(parameters);
        }
        qualityLogger_.info("WebRTC floor panel=", panel, " now=", *floor, " encoder=", bitrateFloor_->encoderLimit(),
                            " lost=", lost, "/", sent);
    }
    std::string state = sample.state + (lossy ? " lossy" : "");
    if (state != lastVideoState_ || sample.fps >= 20 || videoStatsTick_ - lastVideoLogTick_ >= 30) {
        lastVideoState_ = state;
        lastVideoLogTick_ = videoStatsTick_;
        std::string loss = "lost=" + std::to_string(lost) + "/" + std::to_string(sent) +
                           " rtt=" + (sample.rtt ? std::to_string(*sample.rtt) : std::string("-")) + "ms " + timing +
                           " floor=" + std::to_string(bitrateFloor_->bitrate());
        qualityLogger_.info("WebRTC sender panel=", panel, " ", state, " ", sample.detail, " ", loss,
                            " encoder=", sample.encoder);
    }
}

bool EngineHostPeer::adaptVideo(const Json& feedback, bool allowInitialLimit) {
    if (!videoSource_ || !videoSender_) return false;
    std::optional<std::int64_t> sentFrames;
    if (framesGivenAtFeedback_) sentFrames = framesGiven_ - *framesGivenAtFeedback_;
    framesGivenAtFeedback_ = framesGiven_;
    const auto previousSample = quality_.lastSample();
    auto profile = quality_.update(feedback, now(), allowInitialLimit, sentFrames);
    const bool result = quality_.lastSample() != previousSample && quality_.lastWorkspacePressure();
    if (!profile) return result;
    const int fps = WebRTCQuality::framesPerSecond(*profile, int(workspaceOffer_.framesPerSecond));
    if (!bitrateFloor_) bitrateFloor_.emplace(int(workspaceOffer_.framesPerSecond));
    auto parameters = videoSender_->parameters();
    for (auto& encoding : parameters.encodings) {
        encoding.maxBitrateBps = WebRTCQuality::bitrateLimit(*profile).value_or(bitrateFloor_->encoderLimit());
        encoding.maxFramerate = double(fps);
    }
    videoSender_->setParameters(parameters);
    const int downscale = WebRTCQuality::downscale(*profile);
    auto scaled = [downscale](int value) {
        int s = value / downscale;
        return s < 16 ? 16 : s & ~1;
    };
    const int width = scaled(originalWidth_), height = scaled(originalHeight_);
    if (currentVideoDownscale_ != downscale) {
        videoSource_->adaptOutputFormat(width, height, fps);
        currentVideoDownscale_ = downscale;
    }
    qualityLogger_.info("WebRTC video profile: ", WebRTCQuality::rawValue(*profile), " (", width, " × ", height, ")");
    return result;
}

bool EngineHostPeer::enqueueWorkspaceReady(const Json& message) {
    if (!workspaceOffer_.supportsReadyRequest) return false;
    auto receipt = controlReceipt(now());
    if (!receipt || !allowsControl(*receipt, now())) return false;
    return enqueueControl(message);
}

bool EngineHostPeer::appAudioChannelOpen() const {
    return appAudioChannel_ && appAudioChannel_->readyState() == rtc::DataChannelState::open;
}

void EngineHostPeer::closeAppAudioChannel() {
    if (appAudioChannel_) appAudioChannel_->close();
}

bool EngineHostPeer::appAudioWritable() const {
    if (!supportsAppAudio() || closed_ || terminating_) return false;
    if (directOnly_ && !routeAllowsTraffic()) return false;
    if (!channel_ || channel_->readyState() != rtc::DataChannelState::open) return false;
    return appAudioChannel_ && appAudioChannel_->readyState() == rtc::DataChannelState::open &&
           appAudioChannel_->bufferedAmount() == 0;
}

bool EngineHostPeer::sendAppAudio(ByteView pcm, const Uuid& epoch, std::uint64_t sequence) {
    if (!appAudioWritable()) return false;
    auto receipt = controlReceipt(now());
    if (!receipt) return false;
    auto frame = RTCAppAudioWire::encode(pcm, epoch, sequence);
    if (!frame) return false;
    if (!allowsControl(*receipt, now())) return false;
    return appAudioChannel_->send(rtc::DataBuffer{std::move(*frame), true});
}

}  // namespace quendrift
