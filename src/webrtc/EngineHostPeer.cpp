/*
 * Runs one host-side WebRTC peer from the viewer's offer to teardown. The negotiation coroutine
 * applies the offer and makes the answer, which reportAnswerIfReady sends through the signaling
 * once answer_ lets it leave. openIfReady tells the owner when the control channel is open and the
 * route allows traffic. Engine callbacks update or query route_ directly under its locks, then
 * post to the main queue, where steps check again that the peer and its connection still stand.
 * finish sends a last message and leaves a deadline running; close ends the peer once and hands
 * the engine's objects to the teardown queue.
 */
#include "webrtc/EngineHostPeer.hpp"

#include "webrtc/RTCAppAudioWire.hpp"
#include "webrtc/RTCDescriptionRules.hpp"
#include "webrtc/RTCProbeDescription.hpp"
#include "webrtc/Texts.hpp"
#include "webrtc/limits.hpp"

#include <climits>
#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quendrift {

namespace rtc = platform::webrtc;

namespace {

// The serial queue the engine's objects are released on, one per main queue's life in practice.
std::shared_ptr<SerialQueue> teardownQueue(MainQueue& queue) {
    static std::mutex mutex;
    // Held weakly: the peers own the queue, and after the last of them lets go the next call makes
    // a new one. The owner is compared too, so a queue made by one MainQueue is not handed to
    // peers of another.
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
    // The size is checked first because a short candidate line has no type field at index 7.
    return fields.size() > 7 && (fields[7] == "srflx" || fields[7] == "prflx");
}

// H.264 payload types first on the video m-line of `sdp`, the others after them in their order.
std::string preferH264(const std::string& sdp) {
    auto lines = RTCDescriptionRules::lines(sdp);
    auto media = RTCDescriptionRules::videoMedia(lines);
    if (!media) return sdp;
    std::vector<std::string> first, rest;
    // The fields before index 3 stay as they are and the payload types follow. With 102 as H.264,
    // a list of 96 97 102 becomes 102 96 97.
    for (std::size_t i = 3; i < media->fields.size(); ++i) {
        std::string pt(media->fields[i]);
        auto codec = media->codecs.find(pt);
        (codec != media->codecs.end() && codec->second == "h264/90000" ? first : rest).push_back(pt);
    }
    // Without an H.264 payload type the description goes back untouched.
    if (first.empty()) return sdp;
    const std::string& old = lines[media->line];
    std::string line = std::string(media->fields[0]) + " " + std::string(media->fields[1]) + " " +
                       std::string(media->fields[2]);
    for (const auto& pt : first) line += " " + pt;
    for (const auto& pt : rest) line += " " + pt;
    // Lines are joined with a bare newline below, so a carriage return that ended the old line has
    // to be put back to keep its CRLF ending.
    if (!old.empty() && old.back() == '\r') line += "\r";
    lines[media->line] = line;
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) joined += "\n";
        joined += lines[i];
    }
    return joined;
}

PeerChannels::Kind channelKind(bool browser, bool directProbe) {
    // The probe is tested first, so it wins even when the browser flag is set as well.
    if (directProbe) return PeerChannels::Kind::directProbe;
    return browser ? PeerChannels::Kind::browserGuest : PeerChannels::Kind::phone;
}

}  // namespace

// Members are initialised in the order of their declaration, so directOnly_, directProbe_ and
// workspaceOffer_ must be declared ahead of route_, answer_, channels_ and video_, whose
// initialisers read them.
EngineHostPeer::EngineHostPeer(Dependencies dependencies, Setup setup)
    : queue_(*dependencies.queue),
      factory_(std::move(dependencies.factory)),
      teardown_(dependencies.teardown ? std::move(dependencies.teardown) : teardownQueue(*dependencies.queue)),
      signaling_(std::move(setup.signaling)),
      offer_(std::move(setup.offer)),
      offerTime_(setup.offerTime),
      directProbe_(setup.directProbe),
      directRouteAttempt_(std::move(setup.directRouteAttempt)),
      directOnly_(setup.directOnly),
      workspaceOffer_(std::move(setup.workspaceOffer)),
      route_(std::move(dependencies.interfaces), isBrowser(), workspaceOffer_.panel == WorkspacePanel::primary),
      answer_(directOnly_),
      channels_(channelKind(isBrowser(), directProbe_)),
      video_(workspaceOffer_.framesPerSecond, workspaceOffer_.panel.rawValue()) {}

EngineHostPeer::~EngineHostPeer() { timer_.cancel(); }

std::shared_ptr<EngineHostPeer> EngineHostPeer::relay(Dependencies dependencies, std::shared_ptr<const SignalHTTP> http,
                                                      const RelayProfile&, std::string digest,
                                                      const std::string& request, std::string offer, bool directOnly,
                                                      RTCWorkspaceOffer workspace, std::optional<double> offerTime,
                                                      bool directProbe, std::optional<Uuid> authenticatedRequestID) {
    Setup setup;
    setup.signaling = DeviceSignaling{std::move(http), std::move(digest), "answer/" + request};
    setup.offer = std::move(offer);
    setup.offerTime = offerTime;
    setup.directProbe = directProbe;
    setup.directOnly = directOnly;
    setup.workspaceOffer = std::move(workspace);
    // The digest only ends up in the log line of a verified pair. A probe, a peer that is not
    // direct-only and a request without an authenticated id go without it.
    if (directOnly && !directProbe && authenticatedRequestID)
        setup.directRouteAttempt = RTCDescriptionRules::routeAttemptDigest(*authenticatedRequestID);
    return std::shared_ptr<EngineHostPeer>(new EngineHostPeer(std::move(dependencies), std::move(setup)));
}

std::shared_ptr<EngineHostPeer> EngineHostPeer::browser(Dependencies dependencies, std::string browserOffer,
                                                        std::vector<SignalHTTP::IceServer> ice, BrowserAnswer answer) {
    Setup setup;
    setup.signaling = BrowserSignaling{std::move(ice), std::move(answer)};
    setup.offer = std::move(browserOffer);
    setup.directOnly = true;
    // A browser offer brings no workspace fields, so an empty object is parsed to get the
    // defaults; a failure there is a programming error and not bad input, hence the logic_error.
    auto parsed = RTCWorkspaceOffer::parse(Json::object(), true);
    if (!parsed) throw std::logic_error("an empty workspace offer must parse");
    setup.workspaceOffer = std::move(*parsed);
    return std::shared_ptr<EngineHostPeer>(new EngineHostPeer(std::move(dependencies), std::move(setup)));
}

// Posts a step that holds the peer weakly while it waits and strongly while it runs, so a step may
// close the peer without the object vanishing under it. The peer can have closed between posting
// and running, so steps have to check the state they rely on.
void EngineHostPeer::onMain(std::function<void(EngineHostPeer&)> step) {
    std::weak_ptr<EngineHostPeer> weak = weak_from_this();
    queue_.post([weak, step = std::move(step)] {
        if (auto peer = weak.lock()) step(*peer);
    });
}

// ---- deadline and queries ----

void EngineHostPeer::deadline(double seconds) {
    // One timer serves setup, the opened session and the last message: each call replaces the
    // deadline before it, so two limits cannot run side by side.
    timer_.cancel();
    std::weak_ptr<EngineHostPeer> weak = weak_from_this();
    timer_ = queue_.after(seconds, [weak] {
        if (auto peer = weak.lock()) peer->close();
    });
}

RTCHostPeer::DirectRouteAvailability EngineHostPeer::directRouteAvailability() const {
    if (!directOnly_ || closed_ || terminating_) return DirectRouteAvailability::unavailable;
    return route_.availability(now());
}

bool EngineHostPeer::workspaceAwaitingViewer() const {
    if (!directOnly_ || !workspaceOffer_.supportsReadyRequest) return false;
    std::lock_guard lock(confirmedMutex_);
    return !workspaceViewerConfirmed_;
}

// Returns true for the first heartbeat only, and just for a direct-only peer whose offer supports
// the ready request. From then on workspaceAwaitingViewer is false.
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

// Tells whether this first panel, still not open, may give way to a newer one. Both must be
// direct-only first panels with known offer times, and the comparison is strict, so two offers of
// the same time do not displace each other.
bool EngineHostPeer::canYieldPendingPrimary(const RTCHostPeer& newerPeer) const {
    auto* newer = dynamic_cast<const EngineHostPeer*>(&newerPeer);
    if (!newer) return false;
    if (!directOnly_ || !newer->directOnly_) return false;
    if (workspaceOffer_.panel != WorkspacePanel::primary || newer->workspaceOffer_.panel != WorkspacePanel::primary)
        return false;
    // openIfReady and close both empty onOpen_, so a set one means that prepare ran and the
    // session has not opened yet.
    if (closed_ || terminating_ || !onOpen_) return false;
    if (channels_.controlOpen()) return false;
    if (routeAllowsTraffic()) return false;
    if (!offerTime_ || !newer->offerTime_ || !(*offerTime_ < *newer->offerTime_)) return false;
    // The wait counts from the answer's delivery, not from the offer; a peer whose answer was not
    // delivered does not yield.
    auto posted = answer_.postedAt();
    return posted && now() - *posted >= webrtcLimits::pendingPrimaryYieldAfter;
}

bool EngineHostPeer::bindWorkspacePrimary(const RTCHostPeer& primaryPeer) {
    auto* primary = dynamic_cast<const EngineHostPeer*>(&primaryPeer);
    if (!primary) return false;
    if (workspaceOffer_.panel == WorkspacePanel::primary || primary->workspaceOffer_.panel != WorkspacePanel::primary)
        return false;
    // The first panel's box is shared, not copied, so when that panel revokes its route this
    // peer's control receipts fail at once.
    return route_.bindPrimary(primary->id_, primary->route_.box());
}

// ---- video source and negotiation ----

RTCHostPeer::VideoSink EngineHostPeer::prepare(int width, int height, bool windowPosition,
                                               std::function<void()> opened) {
    // A probe has no picture: it gets a sink that drops the frames, and its negotiation starts in
    // prepareDirectProbe instead.
    if (directProbe_) return [](const platform::PixelBufferRef&, std::int64_t, std::optional<std::uint64_t>) {};
    // The callback and the deadline are set before the negotiation starts, so openIfReady finds
    // the callback and a negotiation that hangs still ends in close.
    onOpen_ = std::move(opened);
    requestsWindowPosition_ = windowPosition && workspaceOffer_.supportsH264WindowPosition;
    video_.start(factory_->makeScreenCastVideoSource(), width, height);
    videoTrack_ = factory_->makeVideoTrack(video_.source(), "screen");
    deadline(webrtcLimits::setupDeadline);
    negotiate(videoTrack_);

    std::weak_ptr<EngineHostPeer> weak = weak_from_this();
    // The sink owns a reference to the source, so it can deliver frames without reading video_,
    // which close empties.
    std::shared_ptr<rtc::VideoSource> source = video_.source();
    return [weak, source](const platform::PixelBufferRef& pixels, std::int64_t time,
                          std::optional<std::uint64_t> token) {
        auto peer = weak.lock();
        if (!peer || peer->closed_ || peer->terminating_) return;
        // Frames of a direct-only peer are dropped, not queued, until the route is proven, and
        // again whenever its proof lapses.
        if (peer->directOnly_ && !peer->routeAllowsTraffic()) return;
        rtc::VideoFrame frame;
        frame.pixels = pixels;
        frame.timestampNs = time;
        frame.rtpTimestamp = rtc::rtpTimestamp(time);
        frame.frameToken = token;
        source->capture(std::move(frame));
        peer->onMain([](EngineHostPeer& self) { self.video_.given(); });
    };
}

void EngineHostPeer::prepareDirectProbe() {
    if (!directProbe_ || !directOnly_) return;
    deadline(webrtcLimits::probeDeadline);
    negotiate(nullptr);
}

void EngineHostPeer::adaptVideoSize(int width, int height) { video_.adaptSize(width, height); }

void EngineHostPeer::negotiate(std::shared_ptr<rtc::VideoTrack> track) {
    // The task is kept so that finish and close can cancel it at whatever point it waits.
    negotiation_ = spawn(queue_, negotiation(std::move(track)));
}

namespace {

// Carries the engine's error text into the awaiting coroutine. negotiation catches it like other
// failures, and the viewer gets a fixed text instead of the engine's.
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
        // A missing answer counts as the failure whatever the error text holds; exactly one of
        // resume and fail is called.
        connection->createAnswer([resume](std::optional<rtc::SessionDescription> answer, std::string error) {
            if (answer)
                resume.resume(std::move(*answer));
            else
                resume.fail(std::make_exception_ptr(NegotiationFailed(error)));
        });
    });
}

}  // namespace

// Works through ICE servers, connection, remote description, answer and local description, then
// starts the answer's checkpoints. The coroutine keeps only a weak reference across its waits so
// that a pending negotiation does not keep the peer alive. After each wait ended() must be asked
// before the peer is locked and used again.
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
            // This scope ends before the wait below, so the strong reference is gone by then; the
            // HTTP client is copied out because the request has to outlive the peer if need be.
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
        // A browser's route is accepted only when both candidates are UDP, and a refused pair
        // revokes the route for good, so TCP candidates are kept from being gathered at all.
        configuration.disableTcpCandidates = peer->isBrowser();
        for (const auto& server : servers) configuration.iceServers.push_back({server.urls, server.username, server.credential});
        auto connection = peer->factory_->makePeerConnection(configuration, peer->weak_from_this());
        if (!connection) throw NegotiationFailed(webrtc_texts::connectionNotMade);
        // Engine callbacks post steps that compare their connection with connection_. Those steps
        // run on this queue after the assignment, so even a callback raised while the connection
        // was being made finds it in place.
        peer->connection_ = connection;
        if (peer->directOnly_) peer->startDirectRouteChecks();
        std::shared_ptr<rtc::RtpSender> sender;
        if (track) {
            sender = connection->addTrack(track, {"quendrift"});
            if (!sender) throw NegotiationFailed(webrtc_texts::trackNotMade);
        }
        std::string remote = peer->offer_;
        if (peer->directOnly_) remote = RTCDescriptionRules::directDescription(remote, peer->isBrowser());
        // The window position is provided only when H.264 comes first in the answer, so the
        // offer's payload types are reordered before the engine reads them.
        if (peer->requestsWindowPosition_) remote = preferH264(remote);
        // Dropped before the wait, as is done again further down; connection and remote are all
        // the next step needs.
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
            // H.264 is preferred only if the viewer offered it; otherwise the engine's own choice
            // stands and preferred stays false.
            if (std::find(codecs.begin(), codecs.end(), "h264/90000") != codecs.end()) {
                for (const auto& transceiver : connection->transceivers()) {
                    auto own = transceiver->sender();
                    // The connection can have several transceivers, so the one carrying this track
                    // is found by its sender's id.
                    if (!own || own->senderId() != sender->senderId()) continue;
                    std::vector<rtc::CodecCapability> h264;
                    for (const auto& capability : peer->factory_->senderCapabilities(rtc::MediaKind::video)) {
                        std::string mime = capability.mimeType;
                        for (auto& c : mime) c = char(std::tolower(static_cast<unsigned char>(c)));
                        if (mime == "video/h264") h264.push_back(capability);
                    }
                    // setCodecPreferences returns an error or nothing, so an empty result is what
                    // counts as success.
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
        // The engine's answer has the last word: with the preference set, h264/90000 followed by
        // another codec gives true, and H.264 in second place gives false.
        peer->providesWindowPosition_ = preferred && !answerCodecs.empty() && answerCodecs.front() == "h264/90000";
        if (sender) {
            // The floor is passed for the first two values here; handleSample later passes a
            // changed floor as the first value alone.
            const auto minimum = peer->video_.attach(sender);
            connection->setBitrate(minimum, minimum, std::nullopt);
        }
        // Server-reflexive candidates come from STUN, so without ICE servers the longer wait would
        // have little to wait for.
        peer->answer_.described(peer->workspaceOffer_.extendedDirectGathering && !servers.empty());

        // Gathering may have completed before described() was called, when mayLeave still refused,
        // and that callback does not come again. Asking once here sends such an answer at once.
        peer->reportAnswerIfReady(AnswerCheckpoint::gatheringUpdate);
        if (!peer->answer_.composed()) {
            auto later = [weak](AnswerCheckpoint checkpoint) {
                return [weak, checkpoint] {
                    if (auto p = weak.lock()) p->reportAnswerIfReady(checkpoint);
                };
            };
            // The timers are not cancelled when the answer leaves earlier; mayLeave refuses them
            // once the answer is composed.
            peer->queue_.after(webrtcLimits::standardAnswerDelay, later(AnswerCheckpoint::standardDeadline));
            if (peer->answer_.canExtend())
                peer->queue_.after(webrtcLimits::extendedAnswerDelay, later(AnswerCheckpoint::extendedDeadline));
        }
    } catch (const CancellationError&) {
        // finish and close cancel the task themselves, so there is no failure to report to the
        // viewer.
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
    // The state is tested before mayLeave, because a true result uses up the one answer: a return
    // added after it for some passing condition would leave the viewer without any.
    if (closed_ || terminating_ || answer_.composed() || !connection_) return;
    auto local = connection_->localDescription();
    if (!local || local->sdp.empty()) return;
    const bool complete = connection_->iceGatheringState() == rtc::IceGatheringState::complete;
    // With gathering complete the answer leaves regardless of its candidates, so the search
    // through the description is skipped.
    const bool reflexive = !complete && RTCDescriptionRules::hasDirectReflexiveCandidate(local->sdp);
    if (!answer_.mayLeave(checkpoint, complete, reflexive)) return;
    std::string sdp = RTCDescriptionRules::directDescription(local->sdp, isBrowser());
    if (directProbe_) {
        // A probe may carry data channels only; a description with anything else ends the peer
        // with an error instead of going out as an answer.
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
    // A strong reference is held while sending, so the peer stays until the result is handled even
    // if its owner lets go of it.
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
            // A browser's signaling takes nothing but an answer with its SDP text; any other
            // message closes the peer.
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
    // A failed delivery closes the peer whatever the message was, since the viewer cannot be
    // reached that way.
    if (failed) {
        peer->close();
        co_return;
    }
    // A final message closes the peer as soon as it is delivered, ahead of the deadline finish has
    // set. For an answer, the delivery time starts the wait that canYieldPendingPrimary measures.
    if (final)
        peer->close();
    else if (message.value("type", Json()) == "answer")
        peer->answer_.posted(peer->now());
}

// ---- sending and ending ----

bool EngineHostPeer::enqueueControl(const Json& message) {
    if (closed_ || terminating_) return false;
    // False tells the caller that nothing was sent: json and finish then decide whether the
    // message goes another way.
    if (!routeAllowsTraffic()) return false;
    return channels_.sendControl(message);
}

void EngineHostPeer::json(const Json& message) {
    if (closed_ || terminating_) return;
    if (enqueueControl(message)) return;
    if (message.is_null() || message.empty()) return;
    // Without a usable channel only a pending message takes the signaling path; other messages are
    // dropped without a word to the caller.
    if (message.is_object() && message.value("type", Json()) == "pending") report(message, false);
}

// The last message: the video track stops first, so that no picture leaves after it.
void EngineHostPeer::finish(const Json& message) {
    if (closed_ || terminating_) return;
    routeTimer_ = RepeatingTimer();
    if (negotiation_) negotiation_->cancel();
    video_.stop();
    double delay = 0;
    // enqueueControl refuses once terminating_ is set, so the flag follows the attempt. A message
    // on the channel gets a short deadline of its own, a browser without a channel closes at once,
    // and other viewers get the message through the mailbox.
    if (enqueueControl(message)) {
        terminating_ = true;
        delay = webrtcLimits::lastMessageOnChannel;
    } else if (isBrowser()) {
        close();
        return;
    } else {
        terminating_ = true;
        // deliver checks closed_ and not terminating_, so this message still goes out after the
        // flag is set.
        report(message, true);
        delay = webrtcLimits::lastMessageThroughMailbox;
    }
    // A probe keeps the deadline prepareDirectProbe has set, which still ends the peer; calling
    // deadline here would replace it.
    if (!directProbe_) deadline(delay);
}

// Ends the peer once, whatever state it is in. closed_ is set before anything else, so a call that
// comes back in through a callback returns at once.
void EngineHostPeer::close(bool) {
    if (closed_) return;
    closed_ = true;
    // Additional panels bound to this peer share the route's box, so revoking it also ends their
    // control.
    route_.revoke();
    timer_.cancel();
    routeTimer_ = RepeatingTimer();
    if (negotiation_) negotiation_->cancel();
    onOpen_ = nullptr;
    if (isBrowser()) channels_.closeControl();
    // Everything is moved out of the members first. Steps already posted by engine callbacks then
    // find connection_ empty and drop out at their comparison.
    auto connection = std::move(connection_);
    auto [channel, appAudio] = channels_.release();
    auto [sender, source] = video_.release();
    auto track = std::move(videoTrack_);
    if (connection || source) {
        // The engine's objects die on the teardown queue: closing a connection waits for its threads.
        teardown_->async([connection = std::move(connection), channel = std::move(channel),
                          appAudio = std::move(appAudio), sender = std::move(sender), source = std::move(source),
                          track = std::move(track)]() mutable {
            // The connection is closed while the channels, track and source still exist, and its
            // own reference goes last.
            if (connection) connection->close();
            channel.reset();
            appAudio.reset();
            sender.reset();
            track.reset();
            source.reset();
            connection.reset();
        });
    }
    // The callback is copied so that the owner may replace or clear onClose from inside it, and it
    // runs last, when the peer has already given up its objects.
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
    // The pointer is only compared, not dereferenced, so it may outlive the connection it came
    // from.
    rtc::PeerConnection* reporting = &connection;
    onMain([reporting](EngineHostPeer& self) {
        if (self.connection_.get() != reporting) return;
        if (self.answer_.startsReflexiveGrace()) {
            std::weak_ptr<EngineHostPeer> weak = self.weak_from_this();
            self.queue_.after(webrtcLimits::reflexiveGrace, [weak, reporting] {
                auto peer = weak.lock();
                // The peer may have closed during the grace time, so the connection is compared
                // once more before the checkpoint counts.
                if (peer && peer->connection_.get() == reporting)
                    peer->reportAnswerIfReady(AnswerCheckpoint::reflexiveGraceElapsed);
            });
        }
        // Past the standard deadline this candidate was the only thing missing, so the answer is
        // tried now and does not wait for gathering to complete.
        if (self.workspaceOffer_.extendedDirectGathering && self.answer_.waitingForReflexive())
            self.reportAnswerIfReady(AnswerCheckpoint::gatheringUpdate);
    });
}

void EngineHostPeer::onIceConnectionStateChange(rtc::PeerConnection& connection, rtc::IceConnectionState state) {
    if (!directOnly_) return;
    // Applied on the engine's thread at once, so frames and control messages are refused before
    // the posted step gets its turn to close the peer.
    const bool invalidated = route_.iceChanged(state);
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

void EngineHostPeer::onSelectedCandidatePairChanged(rtc::PeerConnection& connection, const rtc::IceCandidate& local,
                                                    const rtc::IceCandidate& remote) {
    auto judgement = route_.judgePair(local, remote, now());
    if (!judgement) return;
    rtc::PeerConnection* reporting = &connection;
    onMain([reporting, judgement = std::move(*judgement)](EngineHostPeer& self) {
        if (self.connection_.get() != reporting || self.closed_ || self.terminating_) return;
        // A later pair may have been selected before this step ran, and its own step follows. A
        // revoked route keeps its revision, so the judgement that revoked it still passes this
        // test.
        if (!self.route_.isLatest(judgement.revision)) return;
        if (judgement.invalidated) {
            // A real break: the owner withdraws what needs the route before the peer ends.
            if (auto told = self.onRouteInvalidated) told(self);
            // The route is already revoked here, so finish cannot use the channel: a browser peer
            // closes at once and another viewer gets the error through the mailbox.
            self.finish(Json{{"type", "error"}, {"code", "transport"}, {"message", webrtc_texts::directRouteUnverifiable}});
            return;
        }
        // A first pair, or one that replaced an unproven pair, tells the owner as a route change; a switch
        // from one verified direct pair to another keeps the session and its sound.
        if (!judgement.wasVerified && judgement.revision > 1)
            if (auto told = self.onRouteInvalidated) told(self);
        // Kept before openIfReady, which logs the evidence on its way.
        if (judgement.evidence) self.route_.keepEvidence(*judgement.evidence);
        self.openIfReady();
    });
}

void EngineHostPeer::startDirectRouteChecks() {
    std::weak_ptr<EngineHostPeer> weak = weak_from_this();
    routeTimer_ = RepeatingTimer(queue_, webrtcLimits::routeCheckInterval, [weak] {
        if (auto peer = weak.lock()) peer->routeTick();
    });
}

void EngineHostPeer::routeTick() {
    if (closed_ || terminating_) return;
    // A passed recheck moves the proof's time forward. Without these ticks the proof would run out
    // and traffic would stop although nothing had changed.
    if (route_.recheck(now())) {
        close();
        return;
    }
    openIfReady();
    // openIfReady can run the owner's callback, which may close or finish this peer, so the state
    // is tested again.
    if (closed_ || terminating_) return;
    if (statistics_.checked()) sampleVideoSender();
}

void EngineHostPeer::reportVerifiedCandidates() {
    auto evidence = route_.unreportedEvidence(now());
    if (!evidence) return;
    const auto& e = *evidence;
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

// The ICE state, the selected pair, the channel's state and the route timer all lead here, in no
// fixed order; whichever meets the last condition opens the session.
void EngineHostPeer::openIfReady() {
    if (closed_ || terminating_) return;
    if (!routeAllowsTraffic()) return;
    if (!channels_.controlOpen()) return;
    // Placed ahead of the onOpen_ test so that a pair selected after the session opened is logged
    // as well.
    reportVerifiedCandidates();
    if (!onOpen_) return;
    // Moved out before the call, so that an event arriving from within the callback cannot open
    // the session a second time.
    auto opened = std::move(onOpen_);
    onOpen_ = nullptr;
    // An open browser session has no deadline from here on; other peers get a new one, chosen by
    // whether the viewer's workspace heartbeat is still awaited.
    if (isBrowser()) {
        timer_.cancel();
        timer_ = WorkItem();
    } else {
        bool awaiting = false;
        if (workspaceOffer_.supportsReadyRequest) {
            std::lock_guard lock(confirmedMutex_);
            awaiting = !workspaceViewerConfirmed_;
        }
        deadline(awaiting ? webrtcLimits::workspaceViewerSetupTimeout : webrtcLimits::openedDeadline);
    }
    // Called last, because the owner may close the peer in it and a deadline set afterwards would
    // run on a closed one.
    opened();
}

void EngineHostPeer::onDataChannel(rtc::PeerConnection& connection, std::shared_ptr<rtc::DataChannel> channel) {
    rtc::PeerConnection* reporting = &connection;
    onMain([reporting, channel](EngineHostPeer& self) {
        if (self.connection_.get() != reporting || self.closed_ || self.terminating_) return;
        // A refused channel gets no observer, so its messages and state changes do not reach this
        // peer.
        if (self.channels_.take(channel, self.supportsAppAudio()) == PeerChannels::Taken::refused) return;
        channel->setObserver(self.weak_from_this());
        // The channel may have opened before the observer was set, and that change would go
        // unnoticed, so its present state is handled once here.
        self.channelStateChanged(*channel);
    });
}

void EngineHostPeer::channelStateChanged(rtc::DataChannel& channel) {
    if (closed_ || terminating_) return;
    if (channels_.isAppAudio(&channel)) {
        // Losing the sound channel is only reported and the session goes on; losing the control
        // channel below ends the peer.
        if (channel.readyState() == rtc::DataChannelState::closed)
            if (auto told = onAppAudioUnavailable) told(*this);
    } else if (channels_.isControl(&channel)) {
        if (channel.readyState() == rtc::DataChannelState::closed)
            close();
        else
            openIfReady();
    }
}

void EngineHostPeer::onStateChange(rtc::DataChannel& channel) {
    rtc::DataChannel* raw = &channel;
    onMain([raw](EngineHostPeer& self) {
        // The pointer is used only after channels_ has recognised it as a channel it holds, since
        // a released one may be gone by now.
        if (self.channels_.isControl(raw) || self.channels_.isAppAudio(raw)) self.channelStateChanged(*raw);
    });
}

void EngineHostPeer::onBufferedAmountChange(rtc::DataChannel& channel, std::uint64_t) {
    // Other channels are filtered out by label here, so their buffer changes do not cost a step on
    // the main queue.
    if (channel.label() != RTCAppAudioWire::label) return;
    rtc::DataChannel* reporting = &channel;
    onMain([reporting](EngineHostPeer& self) {
        if (self.channels_.isAppAudio(reporting) && self.appAudioWritable())
            if (auto told = self.onAppAudioWritable) told(self);
    });
}

void EngineHostPeer::onMessage(rtc::DataChannel& channel, const rtc::DataBuffer& buffer) {
    if (!channels_.fits(buffer)) return;
    // The receipt records the routes at arrival, before parsing, and the step below compares it
    // again. A message taken under revision 2 is dropped if revision 3 is selected before the step
    // runs.
    auto receipt = route_.controlReceipt(now());
    if (!receipt) return;
    auto parsed = PeerChannels::read(buffer);
    if (!parsed) return;
    rtc::DataChannel* reporting = &channel;
    onMain([reporting, receipt = *receipt, object = std::move(*parsed)](EngineHostPeer& self) {
        // Which channel sent the message is settled on the main queue, so one from the sound
        // channel or from a replaced channel goes no further.
        if (self.closed_ || self.terminating_ || !self.channels_.isControl(reporting)) return;
        if (!self.route_.allowsControl(receipt, self.now())) return;
        if (auto told = self.onControlMessage) told(self, object);
    });
}

// ---- video quality ----

void EngineHostPeer::sampleVideoSender() {
    if (closed_ || terminating_ || !connection_ || !video_.attached()) return;
    std::weak_ptr<EngineHostPeer> weak = weak_from_this();
    // The queue is captured apart from the peer, because the report may arrive when the peer is
    // gone and must not need it to post.
    MainQueue* queue = &queue_;
    connection_->statisticsForSender(video_.sender(), [weak, queue](rtc::StatisticsReport report) {
        // Engine thread: read the report only.
        auto sample = SenderStatistics::read(report);
        if (!sample) return;
        queue->post([weak, sample = std::move(*sample)] {
            if (auto peer = weak.lock()) peer->handleSample(sample);
        });
    });
}

void EngineHostPeer::handleSample(const SenderStatistics::Sample& sample) {
    if (closed_ || terminating_) return;
    const auto change = statistics_.take(sample);
    // Nothing comes back when the floor needs no change, and the engine's bitrate is then left
    // alone.
    if (auto minimum = video_.sampled(change, now()))
        if (connection_) connection_->setBitrate(*minimum, std::nullopt, std::nullopt);
    statistics_.log(sample, change, VideoBitrateFloor::isLossy(change.sent, change.lost), video_.floorBitrate(),
                    workspaceOffer_.panel.rawValue());
}

bool EngineHostPeer::adaptVideo(const Json& feedback, bool allowInitialLimit) {
    return video_.adapt(feedback, allowInitialLimit, now());
}

// ---- workspace readiness and sound ----

bool EngineHostPeer::enqueueWorkspaceReady(const Json& message) {
    if (!workspaceOffer_.supportsReadyRequest) return false;
    // enqueueControl tests this peer's own route; the receipt adds the first panel's route for an
    // additional panel, so readiness is not announced while that one is unproven.
    auto receipt = route_.controlReceipt(now());
    if (!receipt || !route_.allowsControl(*receipt, now())) return false;
    return enqueueControl(message);
}

bool EngineHostPeer::appAudioChannelOpen() const { return channels_.appAudioOpen(); }

void EngineHostPeer::closeAppAudioChannel() { channels_.closeAppAudio(); }

// Sound is sent only while this holds; when the channel drains, onBufferedAmountChange asks again
// and tells the owner that it may go on.
bool EngineHostPeer::appAudioWritable() const {
    if (!supportsAppAudio() || closed_ || terminating_) return false;
    if (directOnly_ && !routeAllowsTraffic()) return false;
    return channels_.controlOpen() && channels_.appAudioIdle();
}

bool EngineHostPeer::sendAppAudio(ByteView pcm, const Uuid& epoch, std::uint64_t sequence) {
    if (!appAudioWritable()) return false;
    auto receipt = route_.controlReceipt(now());
    if (!receipt) return false;
    auto frame = RTCAppAudioWire::encode(pcm, epoch, sequence);
    if (!frame) return false;
    // The receipt is taken before encoding and compared after it, because an engine thread can
    // revoke or change the route in between.
    if (!route_.allowsControl(*receipt, now())) return false;
    return channels_.sendAppAudio(std::move(*frame));
}

}  // namespace quendrift
