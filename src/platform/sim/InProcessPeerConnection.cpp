/*
 * Plays the answering side of a WebRTC connection in-process: it writes SDP answers, replays
 * scripted ICE candidates on the engine's virtual clock and passes encoded pictures to the
 * matching offerer. An offer enters through setRemoteDescription, createAnswer turns it into an
 * answer, and setLocalDescription starts gathering and creates the encoder. addTrack must come
 * before those last two, since both read the transceiver list to decide whether video is sent.
 * Pictures go from sendFrame to the encoder thread, then through encoded to the offerer on the
 * engine thread. mutex_ guards the state these steps share, such as transceivers, candidates and
 * counters.
 */
#include "platform/sim/InProcessEngine.hpp"

#include "platform/net/Endpoint.hpp"
#include "platform/sim/InProcessSdp.hpp"
#include "platform/sim/InProcessVideo.hpp"
#include "platform/webrtc/SdpText.hpp"

#include <algorithm>

namespace quendrift::sim {

using namespace platform::webrtc;
using namespace inprocess;

namespace {

// Divisor for the packet counts in encoded(), which rounds up, so a picture of 1201 bytes counts
// as two packets.
constexpr std::int64_t packetPayload = 1200;  // bytes of video in one RTP packet

}  // namespace

InProcessPeerConnection::InProcessPeerConnection(std::weak_ptr<InProcessEngine> engine, Configuration configuration,
                                                 FactoryOptions options, std::weak_ptr<PeerConnectionObserver> observer,
                                                 InProcessEngine::Gathering gathering)
    : engine_(std::move(engine)),
      configuration_(std::move(configuration)),
      options_(std::move(options)),
      observer_(std::move(observer)),
      gathering_(std::move(gathering)) {}

// Posts an observer call to the engine thread. The job holds a strong reference to the connection,
// so the object must already be owned by a shared_ptr when this is called.
template <typename Fn>
void InProcessPeerConnection::notify(Fn fn) {
    auto engine = engine_.lock();
    if (!engine || closed_) return;
    engine->onEngineThread([self = shared_from_this(), fn = std::move(fn)] {
        // Checked a second time because close() may have run between the posting and this job; the
        // event is then dropped, as it is when the observer no longer exists.
        if (self->closed_) return;
        if (auto observer = self->observer_.lock()) fn(*observer, *self);
    });
}

// Failures reach done as a text and success as nullopt, from a job on the engine thread. If the
// engine is already gone, the call returns without invoking done.
void InProcessPeerConnection::setRemoteDescription(SessionDescription description, Completion done) {
    auto engine = engine_.lock();
    if (!engine) return;
    engine->onEngineThread([self = shared_from_this(), engine, description = std::move(description),
                            done = std::move(done)] {
        if (self->closed_) return done("closed");
        if (description.type != SdpType::offer) return done("only offers are answered");
        auto parsed = sections(description.sdp);
        if (parsed.empty()) return done("no media section");
        {
            // The offer is stored before the offerer is looked up, so createAnswer works even for
            // an SDP whose session id matches no offerer. In that case offerer_ is left as it was,
            // and sendFrame drops pictures while it is empty.
            std::lock_guard lock(self->mutex_);
            self->remote_ = description.sdp;
        }
        if (auto offerer = engine->offererForSession(sessionIdOf(description.sdp))) {
            // attach() is called before mutex_ is taken, so it may use methods of this connection
            // that lock it.
            offerer->attach(self);
            std::lock_guard lock(self->mutex_);
            self->offerer_ = offerer;
        }
        done(std::nullopt);
    });
}

// Walks the offer section by section and writes one m= line for each in the same order, because
// SDP offer/answer matches sections by position. remote_ must hold a value here; createAnswer
// checks that first.
std::string InProcessPeerConnection::buildAnswer() const {
    // Called with mutex_ held.
    auto offer = sections(*remote_);
    // The sending transceiver's preferences, or every codec when nothing is sent.
    const bool sending = !transceivers_.empty();
    const auto preferences =
        sending ? transceivers_.back()->preferences() : videoCapabilities(*options_.encoderFactory);
    const bool ordered = sending && transceivers_.back()->hasPreferences();
    std::vector<std::string> out{"v=0", "o=- 3141592653589793 2 IN IP4 127.0.0.1", "s=-", "t=0 0"};
    std::string bundle = "a=group:BUNDLE";
    // Only sections the offer left open join the bundle group; offered mids 0 and 1 with 1
    // rejected give "a=group:BUNDLE 0".
    for (const auto& section : offer)
        if (!section.rejected) bundle += " " + section.mid;
    out.push_back(bundle);
    out.push_back("a=msid-semantic: WMS quendrift");
    for (const auto& section : offer) {
        std::vector<int> chosen;
        // Returns the rtpmap text for a payload type, such as "H264/90000", or an empty string
        // when the offer has no rtpmap for it. Such a payload type is left out of the answer.
        auto codecOf = [&](int pt) -> std::string {
            std::string name;
            for (const auto& [p, codec] : section.rtpmaps)
                if (p == pt) name = codec;
            return name;
        };
        // Position of a codec in the preferences, or -1 if it is absent. "H264/90000" is cut at
        // the slash and compared as "video/h264", so clock rate and letter case play no part.
        auto rank = [&](const std::string& codec) -> int {
            const std::string mime = "video/" + asciiLower(codec.substr(0, codec.find('/')));
            for (std::size_t i = 0; i < preferences.size(); ++i)
                if (asciiLower(preferences[i].mimeType) == mime) return int(i);
            return -1;
        };
        if (section.kind == "video" && !section.rejected) {
            for (int pt : section.payloadTypes) {
                auto codec = codecOf(pt);
                if (!codec.empty() && rank(codec) >= 0) chosen.push_back(pt);
            }
            // With preferences the answer lists codecs in their order; otherwise in the offer's.
            if (ordered)
                std::stable_sort(chosen.begin(), chosen.end(),
                                 [&](int a, int b) { return rank(codecOf(a)) < rank(codecOf(b)); });
        }
        if (section.kind == "video") {
            // Port 0 refuses the section in SDP, and an m= line needs at least one format, hence
            // the lone 0 when no codec matched. With 102 and 96 chosen the line ends in "9
            // UDP/TLS/RTP/SAVPF 102 96".
            std::string line = "m=video " + std::string(chosen.empty() ? "0" : "9") + " UDP/TLS/RTP/SAVPF";
            if (chosen.empty()) line += " 0";
            for (int pt : chosen) line += " " + std::to_string(pt);
            out.push_back(line);
        } else if (section.kind == "application" && !section.rejected) {
            out.push_back("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
        } else {
            // Kinds not handled here, such as audio, and rejected data sections are refused with
            // port 0. They still get an m= line and their mid, so the later sections keep their
            // positions.
            out.push_back("m=" + section.kind + " 0 UDP/TLS/RTP/SAVPF 0");
            out.push_back("a=mid:" + section.mid);
            continue;
        }
        out.push_back("c=IN IP4 0.0.0.0");
        out.push_back("a=ice-ufrag:host");
        out.push_back("a=ice-pwd:hostpasswordhostpassword00");
        out.push_back("a=fingerprint:sha-256 FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00:FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00");
        out.push_back("a=setup:active");
        out.push_back("a=mid:" + section.mid);
        if (section.kind == "video") {
            // The direction depends on whether addTrack has run by now, so a track added after the
            // answer was built is not announced in it.
            out.push_back(sending ? "a=sendonly" : "a=inactive");
            if (sending) out.push_back("a=msid:quendrift screen");
            out.push_back("a=rtcp-mux");
            for (int pt : chosen) {
                out.push_back("a=rtpmap:" + std::to_string(pt) + " " + codecOf(pt));
                // The offer's format parameters are echoed under the same payload type, since the
                // answer reuses the offer's numbering.
                if (auto fmtp = section.fmtps.find(pt); fmtp != section.fmtps.end())
                    out.push_back("a=fmtp:" + std::to_string(pt) + " " + fmtp->second);
            }
        } else {
            out.push_back("a=sctp-port:5000");
            out.push_back("a=max-message-size:262144");
        }
    }
    return joinSdp(out);
}

void InProcessPeerConnection::createAnswer(std::function<void(std::optional<SessionDescription>, std::string)> done) {
    auto engine = engine_.lock();
    if (!engine) return;
    engine->onEngineThread([self = shared_from_this(), done = std::move(done)] {
        if (self->closed_) return done(std::nullopt, "closed");
        std::string sdp;
        {
            std::lock_guard lock(self->mutex_);
            if (!self->remote_) return done(std::nullopt, "no remote description");
            // buildAnswer reads remote_ and transceivers_ without locking, so the lock taken here
            // has to span the whole call.
            sdp = self->buildAnswer();
        }
        done(SessionDescription{SdpType::answer, std::move(sdp)}, {});
    });
}

void InProcessPeerConnection::setLocalDescription(SessionDescription description, Completion done) {
    auto engine = engine_.lock();
    if (!engine) return;
    // State and type are checked at once in the caller's thread, but the result still goes through
    // the engine thread like the successful one. A refused description leaves the stored one and
    // the gathering state untouched.
    if (closed_) {
        engine->onEngineThread([done = std::move(done)] { done("closed"); });
        return;
    }
    if (description.type != SdpType::answer) {
        engine->onEngineThread([done = std::move(done)] { done("only answers are set locally"); });
        return;
    }
    // The codec that will be sent is the first payload type of the first usable video section. For
    // "m=video 9 UDP/TLS/RTP/SAVPF 102 96" with 102 mapped to H264/90000 this becomes
    // "h264/90000". It stays empty if no such section exists.
    std::string firstVideoCodec;
    for (const auto& section : sections(description.sdp)) {
        if (section.kind != "video" || section.rejected || section.payloadTypes.empty()) continue;
        for (const auto& [pt, codec] : section.rtpmaps)
            if (pt == section.payloadTypes.front()) firstVideoCodec = asciiLower(codec);
        break;
    }
    {
        std::lock_guard lock(mutex_);
        localBase_ = description.sdp;
        negotiatedVideoCodec_ = firstVideoCodec;
        gatheringState_ = IceGatheringState::gathering;
        // Gathering runs on the virtual clock from here.
        std::weak_ptr<InProcessPeerConnection> weak = weak_from_this();
        for (const auto& timed : gathering_.candidates) {
            // The timer holds only weak references, so a pending candidate keeps neither the
            // connection nor the engine alive. When it fires it moves over to the engine thread,
            // where the observer is called. The handle is kept in timers_ so that close() can
            // cancel it.
            timers_.push_back(engine->clock().after(timed.at, [weak, engine = engine_, candidate = timed.candidate] {
                auto self = weak.lock();
                auto strong = engine.lock();
                if (!self || !strong) return;
                strong->onEngineThread([self, candidate] { self->gathered(candidate); });
            }));
        }
        // Without completeAt no timer is set to end gathering, which allows a script where it
        // stays unfinished.
        if (gathering_.completeAt) {
            timers_.push_back(engine->clock().after(*gathering_.completeAt, [weak, engine = engine_] {
                auto self = weak.lock();
                auto strong = engine.lock();
                if (!self || !strong) return;
                strong->onEngineThread([self] { self->gatheringComplete(); });
            }));
        }
    }
    bool sending;
    {
        std::lock_guard lock(mutex_);
        sending = !transceivers_.empty();
    }
    // An encoder is created only when H264 was negotiated first and a track is present. Otherwise
    // encoder_ is not set here, and sendFrame drops pictures for as long as it is empty.
    if (firstVideoCodec == "h264/90000" && sending) {
        std::shared_ptr<FrameEncoder> encoder;
        for (const auto& codec : options_.encoderFactory->supportedCodecs()) {
            if (codec.name != "H264") continue;
            encoder = options_.encoderFactory->createEncoder(codec);
            break;
        }
        if (encoder) {
            std::weak_ptr<InProcessPeerConnection> weak = weak_from_this();
            // The connection owns the encoder, so a strong reference in its callback would form a
            // cycle and neither would be freed. Each picture is booked with a fixed encode time of
            // 0.004, so 250 pictures add up to 1.0 in totalEncodeTime.
            encoder->setCallback([weak](EncodedImage& image) {
                if (auto self = weak.lock()) self->encoded(image, 0.004);
                return 0;
            });
            std::lock_guard lock(mutex_);
            encoder_ = std::move(encoder);
        }
    }
    // Posted ahead of the completion, so the gathering event is queued before done.
    notify([](PeerConnectionObserver& o, PeerConnection& c) {
        o.onIceGatheringStateChange(c, IceGatheringState::gathering);
    });
    engine->onEngineThread([self = shared_from_this(), done = std::move(done)] {
        done(self->closed_ ? std::optional<std::string>("closed") : std::nullopt);
    });
}

// Whether the engine gathers this candidate at all, given the factory's ignored adapters and the
// connection's configuration; adapters are told apart by their addresses here.
bool InProcessPeerConnection::gathers(const std::string& candidate) const {
    auto fields = sdpWords(candidate);
    if (fields.size() < 8) return true;
    if (configuration_.disableTcpCandidates && asciiLower(fields[2]) == "tcp") return false;
    // A host candidate is on its adapter's address; a reflexive one was learned through its base.
    std::string address = fields[4];
    if (fields[7] != "host") {
        auto raddr = std::find(fields.begin(), fields.end(), "raddr");
        if (raddr != fields.end() && raddr + 1 != fields.end()) address = *(raddr + 1);
    }
    // A zone suffix is cut off before parsing, so "fe80::1%eth0" is read as "fe80::1". Text that
    // is not an IP address, such as an mDNS name, passes the filter.
    auto bytes = platform::parseIpAddress(address.substr(0, address.find('%')));
    if (!bytes) return true;
    const auto& b = *bytes;
    const bool v4 = b.size() == 4;
    const bool loopback = v4 ? b[0] == 127 : std::all_of(b.begin(), b.end() - 1, [](auto x) { return x == 0; }) && b[15] == 1;
    const bool vpn = v4 ? b[0] == 100 && b[1] >= 64 : b[0] == 0xfd && b[1] == 0x7a && b[2] == 0x11 && b[3] == 0x5c;
    // The mask keeps the top two bits of the second byte, which matches fe80::/10: fe9f gives 0x80
    // and counts as link-local, while fec0 gives 0xc0 and does not.
    const bool linkLocal = v4 ? b[0] == 169 && b[1] == 254 : b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    if (options_.ignoreLoopbackNetworks && loopback) return false;
    if (options_.ignoreVpnNetworks && vpn) return false;
    if (configuration_.disableLinkLocalNetworks && linkLocal) return false;
    return true;
}

void InProcessPeerConnection::gathered(std::string candidate) {
    // Filtered candidates are neither stored nor reported, so they don't show up in
    // localDescription() either.
    if (!gathers(candidate)) return;
    {
        std::lock_guard lock(mutex_);
        // Once gathering is complete the set of candidates is final, so one scripted for a later
        // time than completeAt is dropped.
        if (gatheringState_ == IceGatheringState::complete) return;
        candidates_.push_back(candidate);
    }
    if (closed_) return;
    // Called directly rather than through notify(), because the timer has already moved this onto
    // the engine thread. The lock has been released, so the observer can read localDescription()
    // from here, with this candidate in it.
    if (auto observer = observer_.lock()) observer->onIceCandidate(*this, IceCandidate{candidate, "0", 0});
}

void InProcessPeerConnection::gatheringComplete() {
    {
        std::lock_guard lock(mutex_);
        // The state changes before the observer hears of it, so iceGatheringState() read inside
        // the callback already returns complete.
        gatheringState_ = IceGatheringState::complete;
    }
    if (closed_) return;
    if (auto observer = observer_.lock()) observer->onIceGatheringStateChange(*this, IceGatheringState::complete);
}

std::vector<std::shared_ptr<InProcessDataChannel>> InProcessPeerConnection::channels() const {
    std::lock_guard lock(mutex_);
    return channels_;
}

std::vector<std::string> InProcessPeerConnection::localCandidates() const {
    std::lock_guard lock(mutex_);
    return candidates_;
}

std::optional<SessionDescription> InProcessPeerConnection::localDescription() const {
    std::lock_guard lock(mutex_);
    // localBase_ keeps the text as it was set, and the candidates are merged into a fresh copy on
    // each call. Later calls can therefore return more candidates without any line appearing
    // twice.
    if (!localBase_) return std::nullopt;
    // The candidates gathered so far go into the first media section, behind its ICE attributes.
    std::vector<std::string> out;
    bool inserted = false;
    bool inFirst = false;
    for (const auto& line : sdpLines(*localBase_)) {
        if (line.starts_with("m=")) {
            // Reached when the first section had no c= line, as with a refused audio section: the
            // candidates are put at its end, just before the next m= line.
            if (inFirst && !inserted) {
                for (const auto& c : candidates_) out.push_back("a=" + c);
                inserted = true;
            }
            inFirst = !inserted;
        }
        out.push_back(line);
        // The usual place is directly after the first section's c= line. Setting inserted keeps
        // later sections from getting the same candidates again.
        if (inFirst && !inserted && line.starts_with("c=")) {
            for (const auto& c : candidates_) out.push_back("a=" + c);
            inserted = true;
        }
    }
    // Covers a description that ends before either place was found, for example a single section
    // without a c= line.
    if (!inserted)
        for (const auto& c : candidates_) out.push_back("a=" + c);
    return SessionDescription{SdpType::answer, joinSdp(out)};
}

std::shared_ptr<RtpSender> InProcessPeerConnection::addTrack(std::shared_ptr<VideoTrack> track,
                                                             std::vector<std::string> streamIds) {
    // Returns null without changing anything if the track is missing, the connection is closed, no
    // stream is named or the source is not a SimVideoSource.
    if (!track || closed_ || streamIds.empty()) return nullptr;
    auto source = std::dynamic_pointer_cast<SimVideoSource>(track->source());
    if (!source) return nullptr;
    std::lock_guard lock(mutex_);
    // Only one track can be added. That is why front() and back() of transceivers_ mean the same
    // element elsewhere in this class.
    if (!transceivers_.empty()) return nullptr;
    auto sender = std::make_shared<StoredRtpSender>(track->trackId() + "-sender");
    transceivers_.push_back(std::make_shared<StoredRtpTransceiver>(sender, videoCapabilities(*options_.encoderFactory)));
    source->attach(weak_from_this());
    return sender;
}

std::vector<std::shared_ptr<RtpTransceiver>> InProcessPeerConnection::transceivers() const {
    std::lock_guard lock(mutex_);
    return {transceivers_.begin(), transceivers_.end()};
}

// Drops the picture unless ICE is connected or completed, an offerer is attached, the sender is
// active and an encoder exists. Nothing is queued for later, so pictures that arrive before the
// connection is up are lost.
void InProcessPeerConnection::sendFrame(const VideoFrame& frame) {
    if (closed_) return;
    std::shared_ptr<FrameEncoder> encoder;
    {
        std::lock_guard lock(mutex_);
        if (iceState_ != IceConnectionState::connected && iceState_ != IceConnectionState::completed) return;
        if (offerer_.expired() || !sendingVideo()) return;
        encoder = encoder_;
    }
    if (!encoder) return;
    auto engine = engine_.lock();
    if (!engine) return;
    engine->onEncoderThread([self = shared_from_this(), encoder, frame] {
        if (self->closed_) return;
        {
            std::lock_guard lock(self->mutex_);
            if (!self->sendingVideo()) return;  // turned off while the picture waited
        }
        // The encoder is started with the size of the first picture that gets this far. If the
        // start fails, that picture is dropped and the next one tries again, because
        // encoderStarted_ stays false.
        if (!self->encoderStarted_) {
            FrameEncoderSettings settings;
            settings.width = frame.pixels->width();
            settings.height = frame.pixels->height();
            if (encoder->startEncode(settings, 1) != 0) return;
            self->encoderStarted_ = true;
        }
        // The second argument is true only until one picture has been passed on, so the stream
        // opens with a key frame the receiver can start decoding from.
        encoder->encode(frame, !self->keyFrameSent_);
        self->keyFrameSent_ = true;
    });
}

// Must be called with mutex_ held, as it reads transceivers_ without locking. A sender with no
// encodings listed counts as active; otherwise the first encoding's active flag decides.
bool InProcessPeerConnection::sendingVideo() const {
    if (transceivers_.empty()) return false;
    auto parameters = transceivers_.front()->sender()->parameters();
    return parameters.encodings.empty() || parameters.encodings.front().active;
}

void InProcessPeerConnection::encoded(EncodedImage& image, double encodeSeconds) {
    std::shared_ptr<InProcessEngine::Offerer> offerer;
    {
        std::lock_guard lock(mutex_);
        // Checked again after encoding, so a picture finished after the sender was turned off is
        // neither counted nor delivered.
        if (!sendingVideo()) return;
        const auto size = static_cast<std::int64_t>(image.data.size());
        // Adding packetPayload - 1 rounds the division up: 3000 bytes give 4199 / 1200 = 3
        // packets, and 1200 bytes give exactly 1. The send delay below grows by 0.001 per packet,
        // so 0.003 for the 3000 bytes.
        counters_.packetsSent += (size + packetPayload - 1) / packetPayload;
        counters_.bytesSent += size;
        counters_.framesEncoded += 1;
        counters_.totalEncodeTime += encodeSeconds;
        counters_.totalPacketSendDelay += 0.001 * double((size + packetPayload - 1) / packetPayload);
        counters_.frameWidth = image.width;
        counters_.frameHeight = image.height;
        offerer = offerer_.lock();
    }
    auto engine = engine_.lock();
    if (!offerer || !engine || closed_) return;
    // The image is captured by value because the encoder's reference need not outlive the
    // callback.
    engine->onEngineThread([offerer, image] { offerer->receiveVideo(image); });
}

void InProcessPeerConnection::statisticsForSender(std::shared_ptr<RtpSender> sender,
                                                  std::function<void(StatisticsReport)> done) {
    // Counted when the request is made, before the engine is looked up, so a request that gets no
    // answer counts too.
    ++statisticsRequests_;
    auto engine = engine_.lock();
    if (!engine) return;
    engine->onEngineThread([self = shared_from_this(), sender, done = std::move(done)] {
        StatisticsReport report;
        {
            std::lock_guard lock(self->mutex_);
            // A sender that doesn't belong to this connection still gets its callback, with an
            // empty report.
            bool ours = std::any_of(self->transceivers_.begin(), self->transceivers_.end(),
                                    [&](const auto& t) { return t->sender() == sender; });
            if (ours) {
                const auto& c = self->counters_;
                // Scripted packets raise packetsSent only; bytes and frames still come from
                // pictures that were really encoded.
                const std::int64_t sent = c.packetsSent + c.extraSent;
                Statistics outbound{"OT01V", "outbound-rtp", 0, {}};
                outbound.values["kind"] = std::string("video");
                outbound.values["packetsSent"] = sent;
                outbound.values["bytesSent"] = c.bytesSent;
                outbound.values["framesEncoded"] = c.framesEncoded;
                outbound.values["totalEncodeTime"] = c.totalEncodeTime;
                outbound.values["totalPacketSendDelay"] = c.totalPacketSendDelay;
                outbound.values["qualityLimitationReason"] = std::string("none");
                outbound.values["encoderImplementation"] =
                    self->encoder_ ? self->encoder_->implementationName() : std::string("unknown");
                // Size and rate are left out until a picture has been encoded, since there is no
                // frame size to report before that.
                if (c.framesEncoded > 0) {
                    outbound.values["frameWidth"] = std::int64_t(c.frameWidth);
                    outbound.values["frameHeight"] = std::int64_t(c.frameHeight);
                    outbound.values["framesPerSecond"] = 0.0;
                }
                if (self->bounds_ && self->bounds_->current) outbound.values["targetBitrate"] = double(*self->bounds_->current);
                report[outbound.id] = outbound;
                Statistics remote{"RI01V", "remote-inbound-rtp", 0, {}};
                remote.values["kind"] = std::string("video");
                // The loss rate applies to the encoded packets alone, and the scripted losses are
                // added afterwards. 1000 packets at a rate of 0.25 with 5 scripted losses give
                // 255. The conversion cuts off fractions, so 10 packets at 0.25 give 2.
                remote.values["packetsLost"] =
                    std::int64_t(double(c.packetsSent) * self->network_.lossRate) + c.extraLost;
                if (self->network_.roundTripTime) remote.values["roundTripTime"] = *self->network_.roundTripTime;
                report[remote.id] = remote;
                if (self->network_.availableOutgoingBitrate) {
                    Statistics pair{"CP01", "candidate-pair", 0, {}};
                    pair.values["availableOutgoingBitrate"] = double(*self->network_.availableOutgoingBitrate);
                    report[pair.id] = pair;
                }
            }
        }
        done(std::move(report));
    });
}

bool InProcessPeerConnection::setBitrate(std::optional<std::int64_t> minimum, std::optional<std::int64_t> current,
                                         std::optional<std::int64_t> maximum) {
    if (closed_) return false;
    // The order is checked only when both limits are given, and equal limits are accepted. The
    // current value is not compared with either one.
    if (minimum && maximum && *minimum > *maximum) return false;
    std::lock_guard lock(mutex_);
    // Replaces the three values together, so one omitted in this call is cleared rather than kept
    // from an earlier call.
    bounds_ = BitrateBounds{minimum, current, maximum};
    return true;
}

std::optional<InProcessPeerConnection::BitrateBounds> InProcessPeerConnection::bitrateBounds() const {
    std::lock_guard lock(mutex_);
    return bounds_;
}

std::optional<std::string> InProcessPeerConnection::remoteDescription() const {
    std::lock_guard lock(mutex_);
    return remote_;
}

IceConnectionState InProcessPeerConnection::iceConnectionState() const {
    std::lock_guard lock(mutex_);
    return iceState_;
}

IceGatheringState InProcessPeerConnection::iceGatheringState() const {
    std::lock_guard lock(mutex_);
    return gatheringState_;
}

void InProcessPeerConnection::scriptIceState(IceConnectionState state) {
    {
        std::lock_guard lock(mutex_);
        // Stored before the event is posted, so an observer that reacts by reading the state or
        // sending a picture doesn't meet the old one.
        iceState_ = state;
    }
    notify([state](PeerConnectionObserver& o, PeerConnection& c) { o.onIceConnectionStateChange(c, state); });
}

void InProcessPeerConnection::scriptSelectedPair(std::string local, std::string remote) {
    // Only reports the pair to the observer; the ICE state and the stored candidates stay as they
    // are.
    notify([local = std::move(local), remote = std::move(remote)](PeerConnectionObserver& o, PeerConnection& c) {
        o.onSelectedCandidatePairChanged(c, IceCandidate{local, "0", 0}, IceCandidate{remote, "0", 0});
    });
}

void InProcessPeerConnection::scriptNetwork(InProcessEngine::Network network) {
    std::lock_guard lock(mutex_);
    network_ = network;
}

void InProcessPeerConnection::scriptTraffic(std::int64_t packetsSent, std::int64_t packetsLost) {
    std::lock_guard lock(mutex_);
    // Adds to the earlier amounts, unlike scriptNetwork, which replaces its values: two calls with
    // 100 sent packets raise packetsSent by 200.
    counters_.extraSent += packetsSent;
    counters_.extraLost += packetsLost;
}

// Can be called repeatedly with the offerer's full list: channels paired earlier are skipped, and
// only new ones get a counterpart here and an onDataChannel event.
void InProcessPeerConnection::openChannels(const std::vector<std::shared_ptr<InProcessDataChannel>>& offererChannels) {
    std::vector<std::shared_ptr<InProcessDataChannel>> made;
    {
        std::lock_guard lock(mutex_);
        // A channel is known by the viewer's channel it pairs with, not by its label: a viewer may
        // open two of one label, and each reaches the observer.
        for (const auto& theirs : offererChannels) {
            // The paired channels are held weakly, so this list doesn't keep the viewer's channels
            // alive. An expired entry locks to null and so matches no live channel.
            bool known = std::any_of(pairedOfferChannels_.begin(), pairedOfferChannels_.end(),
                                     [&](const auto& paired) { return paired.lock() == theirs; });
            if (known) continue;
            pairedOfferChannels_.push_back(theirs);
            auto ours = std::make_shared<InProcessDataChannel>(engine_, theirs->label(), theirs->init());
            // The two ends are joined before either is set to open, so a channel that reports
            // itself open already has its peer.
            InProcessDataChannel::pair(ours, theirs);
            channels_.push_back(ours);
            made.push_back(ours);
            theirs->setState(DataChannelState::open);
            ours->setState(DataChannelState::open);
        }
    }
    for (auto& channel : made)
        notify([channel](PeerConnectionObserver& o, PeerConnection& c) { o.onDataChannel(c, channel); });
}

void InProcessPeerConnection::close() {
    // The exchange lets only the first call do the work, and setting the flag first makes already
    // posted jobs that test closed_ give up.
    if (closed_.exchange(true)) return;
    std::vector<std::shared_ptr<InProcessDataChannel>> channels;
    std::vector<WorkItem> timers;
    std::shared_ptr<FrameEncoder> encoder;
    {
        // What has to be shut down is collected under the lock but cancelled and closed after it
        // is released, so those calls can reach methods here that lock mutex_. Channels are
        // copied, not moved, so channels() still lists them after closing.
        std::lock_guard lock(mutex_);
        channels = channels_;
        timers = std::move(timers_);
        iceState_ = IceConnectionState::closed;
        encoder = std::move(encoder_);
    }
    for (auto& timer : timers) timer.cancel();
    for (auto& channel : channels) channel->close();
    if (encoder) {
        if (auto engine = engine_.lock()) {
            // The encoder is released on the thread where sendFrame's jobs use it, and the job's
            // own reference keeps it alive until then. Its callback is cleared first, so release()
            // has none left to call.
            engine->onEncoderThread([encoder] {
                encoder->setCallback({});
                encoder->release();
            });
        }
    }
}

}  // namespace quendrift::sim
