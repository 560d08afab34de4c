/*
 * Answers a viewer's offer through webrtcbin. The calls that take or make a description are posted
 * to the engine's loop, checked there and emitted to the element with a promise, whose reply is
 * posted back to the loop for the caller's completion. The order is build(),
 * setRemoteDescription(), createAnswer(), setLocalDescription(), with addTrack() before the answer
 * if video is to be sent. mutex_ guards the stored description, candidates, track and bit rate
 * bounds, while gate_ guards the closed flag.
 */
#include "platform/webrtc/gst/GstConnection.hpp"

#include "platform/webrtc/SdpText.hpp"
#include "platform/webrtc/gst/GstStatistics.hpp"
#include "platform/webrtc/gst/ReplyPromise.hpp"

namespace quendrift::platform::webrtc::gst {

GstConnection::GstConnection(std::shared_ptr<GlibLoop> loop, Configuration configuration, FactoryOptions options,
                             std::vector<std::string> addresses, std::vector<std::string> sameComputer,
                             std::weak_ptr<PeerConnectionObserver> observer)
    : loop_(std::move(loop)),
      configuration_(std::move(configuration)),
      options_(std::move(options)),
      addresses_(std::move(addresses)),
      sameComputer_(std::move(sameComputer)),
      observer_(std::move(observer)),
      core_(std::make_shared<ConnectionCore>()) {
    core_->loop = loop_;
}

GstConnection::~GstConnection() {
    close();
    // Members are destroyed in reverse order, so encoder_ would go before the queue whose jobs use
    // it. Resetting the queue here puts it first.
    encoderQueue_.reset();
}

bool GstConnection::build() {
    // Not possible in the constructor: weak_from_this() is empty until a shared_ptr owns the
    // object.
    core_->connection = weak_from_this();
    if (!pipeline_.build(configuration_, addresses_)) return false;
    // After the elements exist but before they play, so that their first reports are not missed.
    connectSignals();
    return pipeline_.play();
}

void GstConnection::setRemoteDescription(SessionDescription description, Completion done) {
    post([description = std::move(description), done = std::move(done)](GstConnection& self) mutable {
        if (self.closed()) return done("closed");
        if (description.type != SdpType::offer) return done("only offers are answered");
        // Candidates that name this computer, loopback, broadcast or multicast, or a name to look up,
        // would let any peer that gets this far aim our packets; they are dropped before ICE sees them.
        std::vector<std::string> own;
        for (const auto& adapter : systemAdapters()) own.push_back(adapter.address);
        description.sdp = withUsableRemoteCandidates(description.sdp, own, self.sameComputer_);
        auto expected = fingerprints(description.sdp);
        // Without a fingerprint there would be nothing to compare the viewer's certificate with,
        // so the offer is refused before the element sees it.
        if (expected.empty()) return done("the offer has no certificate fingerprint");
        GstSdpMessageOwned message;
        const auto parsed = gst_sdp_message_new_from_text(description.sdp.c_str(), outParam(message));
        if (parsed != GST_SDP_OK || !message) return done("the offer is not a session description");
        {
            // Stored before the description is emitted below, because the handshake that needs the
            // list runs on the element's threads and can start only after that. Hence the core's
            // mutex, too.
            std::lock_guard lock(self.core_->mutex);
            self.core_->expected = std::move(expected);
        }
        self.media_ = offeredMedia(description.sdp);
        if (self.media_.empty()) return done("the offer has no media section");
        // The description takes the message over.
        SessionDescriptionOwned offer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message.release()));
        // The reply may come on one of the element's threads, so it holds the core instead of the
        // connection. It posts to the loop directly, and `done` therefore runs even if the
        // connection has gone meanwhile.
        auto core = self.core_;
        GstPromiseOwned promise(promiseFor([core, done](const GstStructure*, std::optional<std::string> error) mutable {
            core->loop->post([done = std::move(done), error = std::move(error)] { done(error); });
        }));
        g_signal_emit_by_name(self.pipeline_.webrtc(), "set-remote-description", offer.get(), promise.get());
    });
}

void GstConnection::createAnswer(std::function<void(std::optional<SessionDescription>, std::string)> done) {
    post([done = std::move(done)](GstConnection& self) mutable {
        if (self.closed()) return done(std::nullopt, "closed");
        // The video branch must be in place before the answer is asked for, since the answer
        // describes the transceivers the element has by then. The chosen codec is read only after
        // this call.
        self.wireVideo();
        auto core = self.core_;
        auto videoCodec = self.videoCodec_;
        GstPromiseOwned promise(
            promiseFor([core, done, videoCodec](const GstStructure* reply, std::optional<std::string> error) mutable {
                std::optional<SessionDescription> answer;
                GstWebRTCSessionDescription* copied = nullptr;
                // gst_structure_get returns a copy of the boxed description, which the holder
                // below frees. On an error or a missing reply it stays null and no answer is made.
                if (!error && reply)
                    gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &copied, nullptr);
                if (SessionDescriptionOwned described(copied); described) {
                    GCharOwned text(gst_sdp_message_as_text(described->sdp));
                    answer = SessionDescription{SdpType::answer, text.get()};
                    // The pipeline's caps leave out the offer's profile-level-id, so the offer's
                    // parameters are put into the answer's text here.
                    if (videoCodec) answer->sdp = withOfferedFormat(answer->sdp, *videoCodec);
                }
                // The element's error comes first; with an answer the text is empty, and with
                // neither it is "no answer".
                std::string failure = error.value_or(answer ? "" : "no answer");
                core->loop->post([done = std::move(done), answer = std::move(answer), failure = std::move(failure)] {
                    done(answer, failure);
                });
            }));
        g_signal_emit_by_name(self.pipeline_.webrtc(), "create-answer", nullptr, promise.get());
    });
}

void GstConnection::setLocalDescription(SessionDescription description, Completion done) {
    post([description = std::move(description), done = std::move(done)](GstConnection& self) mutable {
        if (self.closed()) return done("closed");
        if (description.type != SdpType::answer) return done("only answers are set here");
        GstSdpMessageOwned message;
        const auto parsed = gst_sdp_message_new_from_text(description.sdp.c_str(), outParam(message));
        if (parsed != GST_SDP_OK || !message) return done("the answer is not a session description");
        SessionDescriptionOwned answer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message.release()));
        auto core = self.core_;
        std::string sdp = description.sdp;
        GstPromiseOwned promise(promiseFor([core, done, sdp](const GstStructure*, std::optional<std::string> error) mutable {
            // Goes through the core's post, unlike the two calls above, because it writes to the
            // connection: if that is gone by then, nothing is stored and `done` is not called.
            core->post([done = std::move(done), error = std::move(error), sdp = std::move(sdp)](GstConnection& self) {
                if (!error) {
                    // The text is stored only on success, and the lock ends before `done`, which
                    // can therefore call localDescription() at once and find it.
                    std::lock_guard lock(self.mutex_);
                    self.local_ = sdp;
                }
                done(error);
            });
        }));
        g_signal_emit_by_name(self.pipeline_.webrtc(), "set-local-description", answer.get(), promise.get());
    });
}

std::optional<SessionDescription> GstConnection::localDescription() const {
    std::lock_guard lock(mutex_);
    if (!local_) return std::nullopt;
    // Put together anew on each call, so asking again while gathering goes on includes the
    // candidates that have arrived since.
    return SessionDescription{SdpType::answer, withCandidates(*local_, candidates_, gathering_ == IceGatheringState::complete)};
}

std::shared_ptr<RtpSender> GstConnection::addTrack(std::shared_ptr<VideoTrack> track, std::vector<std::string> streamIds) {
    auto ours = std::dynamic_pointer_cast<GstVideoTrack>(track);
    if (!ours || closed() || streamIds.empty()) return nullptr;
    std::lock_guard lock(mutex_);
    // One track per connection: a second addTrack() returns null and leaves the first in place.
    if (transceiver_) return nullptr;
    std::weak_ptr<GstConnection> weak = weak_from_this();
    // The connection owns the sender and the sender owns this callback; a strong reference here
    // would keep all of them alive forever.
    auto sender = std::make_shared<StoredRtpSender>(track->trackId() + "-sender", [weak] {
        if (auto self = weak.lock()) self->updateRates();
    });
    transceiver_ = std::make_shared<StoredRtpTransceiver>(sender, encoderCapabilities(*options_.encoderFactory));
    sender_ = sender;
    // The source gets a weak reference as well, so a running capture does not keep the connection
    // alive.
    ours->ownSource()->attach(std::weak_ptr<VideoSink>(shared_from_this()));
    return sender;
}

std::vector<std::shared_ptr<RtpTransceiver>> GstConnection::transceivers() const {
    std::lock_guard lock(mutex_);
    if (!transceiver_) return {};
    return {transceiver_};
}

void GstConnection::statisticsForSender(std::shared_ptr<RtpSender>, std::function<void(StatisticsReport)> done) {
    if (closed()) {
        // Posted rather than called here, so the caller gets its empty report on the loop like a
        // full one, not from within its own call.
        loop_->post([done = std::move(done)] { done({}); });
        return;
    }
    // The connection is reached on the loop only: a last reference dropped on the element's own
    // thread would stop the element from inside it.
    std::weak_ptr<GstConnection> weak = weak_from_this();
    auto loop = loop_;
    GstPromiseOwned promise(promiseFor([weak, loop, done](const GstStructure* reply, std::optional<std::string>) mutable {
        // The reply is turned into a report in the capture list, while the callback still has it;
        // the job on the loop carries only the result. videoReady_ is checked before videoOut_ is
        // touched.
        loop->post([weak, done = std::move(done), report = statisticsOf(reply)]() mutable {
            if (auto self = weak.lock(); self && self->videoReady_)
                addSenderStatistics(report, *self->videoOut_, double(self->bitrate_.load()));
            done(report);
        });
    }));
    g_signal_emit_by_name(pipeline_.webrtc(), "get-stats", nullptr, promise.get());
}

bool GstConnection::setBitrate(std::optional<std::int64_t> minimum, std::optional<std::int64_t> current,
                               std::optional<std::int64_t> maximum) {
    // Zero is accepted for the minimum and the current rate but not for the maximum. A minimum of
    // 500000 with a maximum of 300000 is refused below; the current rate is not compared with
    // either bound.
    if ((minimum && *minimum < 0) || (current && *current < 0) || (maximum && *maximum <= 0)) return false;
    if (minimum && maximum && *minimum > *maximum) return false;
    {
        std::lock_guard lock(mutex_);
        minimum_ = minimum;
        // An absent bound clears the old one, while an absent current rate keeps it. After
        // (100000, 1000000, 2000000), a call with only a maximum of 3000000 leaves no minimum,
        // 1000000 as current and 3000000 as maximum.
        if (current) current_ = current;
        maximum_ = maximum;
    }
    updateRates();
    return true;
}

IceGatheringState GstConnection::iceGatheringState() const {
    std::lock_guard lock(mutex_);
    return gathering_;
}

void GstConnection::close() {
    {
        // The gate is recursive so that an observer called from notify(), which holds it, may
        // close the connection itself. Only the first call gets past the flag.
        std::lock_guard gate(gate_);
        if (closed_) return;
        closed_ = true;
    }
    connected_ = false;
    // Before this flag is set the encoder queue may not exist yet.
    if (videoReady_) {
        // The encoder is released on its own thread, after the frames already handed to it.
        std::weak_ptr<GstConnection> weak = weak_from_this();
        encoderQueue_->async([weak] {
            if (auto self = weak.lock(); self && self->encoder_) self->encoder_->release();
        });
    }
    // No lock is held here: going to the NULL state waits for the streaming threads, and one of
    // them waiting for our lock would never finish.
    pipeline_.stop();
    std::vector<std::shared_ptr<GstDataChannel>> channels;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock and told after it, so that a channel's handler may call back
        // into the connection.
        channels.swap(channels_);
    }
    for (auto& channel : channels) channel->closedByConnection();
}

bool GstConnection::closed() const {
    std::lock_guard gate(gate_);
    return closed_;
}

std::string GstConnection::midOf(int mline) const {
    for (const auto& media : media_)
        if (media.mline == mline) return media.mid;
    // An index the offer's sections do not list stands in as its own name: 2 gives "2".
    return std::to_string(mline);
}

}  // namespace quendrift::platform::webrtc::gst
