#include "platform/webrtc/gst/GstEngine.hpp"

#include "platform/Log.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/ffmpeg/FfmpegVideoEncoder.hpp"
#include "platform/webrtc/FanOutVideoSource.hpp"
#include "platform/webrtc/H264FrameEncoderFactory.hpp"
#include "platform/webrtc/SdpText.hpp"
#include "platform/webrtc/StoredRtp.hpp"
#include "platform/webrtc/gst/GlibLoop.hpp"
#include "platform/webrtc/gst/GstEngineRules.hpp"
#include "platform/webrtc/gst/GstHolders.hpp"
#include "platform/webrtc/gst/Handoff.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>

namespace quendrift::platform::webrtc::gst {

namespace {

void ensureGstreamer() {
    static const bool initialized = [] {
        gst_init(nullptr, nullptr);
        return true;
    }();
    (void)initialized;
}

// Data for a callback the library runs on its own threads: handed over with everything this thread
// did before, read there through signalData, and freed through releaseData on whichever thread the
// library lets it go.
template <typename Data>
gpointer callbackData(Data data) {
    auto* owned = new Data(std::move(data));
    handOver(owned);
    return owned;
}

template <typename Data>
Data& signalData(gpointer data) {
    takeOver(data);
    return *static_cast<Data*>(data);
}

template <typename Data>
void releaseData(gpointer data) {
    takeOver(data);
    delete static_cast<Data*>(data);
}

// Signal data owned by the signal's closure: released when the handler is disconnected or the
// object dies.
template <typename Data>
gulong connectSignal(gpointer instance, const char* name, GCallback callback, Data data) {
    return g_signal_connect_data(
        instance, name, callback, callbackData(std::move(data)),
        [](gpointer owned, GClosure*) { releaseData<Data>(owned); }, GConnectFlags(0));
}

// A promise whose reply (or error text) reaches `handler` on the thread that answers it.
using ReplyHandler = std::function<void(const GstStructure* reply, std::optional<std::string> error)>;

GstPromise* promiseFor(ReplyHandler handler) {
    return gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
            auto& handler = signalData<ReplyHandler>(data);
            const GstStructure* reply = nullptr;
            std::optional<std::string> error;
            if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
                reply = gst_promise_get_reply(promise);
                GError* failure = nullptr;
                if (reply && gst_structure_has_field(reply, "error") &&
                    gst_structure_get(reply, "error", G_TYPE_ERROR, &failure, nullptr) && failure) {
                    const GErrorOwned owned(failure);
                    error = owned->message ? owned->message : "failed";
                }
            } else {
                error = "the engine dropped the request";
            }
            handler(reply, std::move(error));
            // The handler (and what it captured) is freed with the promise's last reference, which
            // another thread may drop.
            handOver(&handler);
        },
        callbackData(std::move(handler)), &releaseData<ReplyHandler>);
}

// "packets-sent" → "packetsSent": the engine's statistics keys in the W3C spelling.
std::string camel(const char* key) {
    std::string out;
    bool upper = false;
    for (const char* c = key; *c; ++c) {
        if (*c == '-') {
            upper = true;
            continue;
        }
        out += upper ? char(std::toupper(static_cast<unsigned char>(*c))) : *c;
        upper = false;
    }
    return out;
}

std::string statsTypeName(GstWebRTCStatsType type) {
    switch (type) {
        case GST_WEBRTC_STATS_CODEC: return "codec";
        case GST_WEBRTC_STATS_INBOUND_RTP: return "inbound-rtp";
        case GST_WEBRTC_STATS_OUTBOUND_RTP: return "outbound-rtp";
        case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP: return "remote-inbound-rtp";
        case GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP: return "remote-outbound-rtp";
        case GST_WEBRTC_STATS_CSRC: return "csrc";
        case GST_WEBRTC_STATS_PEER_CONNECTION: return "peer-connection";
        case GST_WEBRTC_STATS_DATA_CHANNEL: return "data-channel";
        case GST_WEBRTC_STATS_STREAM: return "stream";
        case GST_WEBRTC_STATS_TRANSPORT: return "transport";
        case GST_WEBRTC_STATS_CANDIDATE_PAIR: return "candidate-pair";
        case GST_WEBRTC_STATS_LOCAL_CANDIDATE: return "local-candidate";
        case GST_WEBRTC_STATS_REMOTE_CANDIDATE: return "remote-candidate";
        case GST_WEBRTC_STATS_CERTIFICATE: return "certificate";
    }
    return "unknown";
}

std::optional<StatisticValue> statisticValue(const GValue* value) {
    switch (G_VALUE_TYPE(value)) {
        case G_TYPE_INT: return std::int64_t(g_value_get_int(value));
        case G_TYPE_UINT: return std::int64_t(g_value_get_uint(value));
        case G_TYPE_INT64: return std::int64_t(g_value_get_int64(value));
        case G_TYPE_UINT64: return std::int64_t(g_value_get_uint64(value));
        case G_TYPE_DOUBLE: return g_value_get_double(value);
        case G_TYPE_FLOAT: return double(g_value_get_float(value));
        case G_TYPE_BOOLEAN: return bool(g_value_get_boolean(value));
        case G_TYPE_STRING: {
            const char* text = g_value_get_string(value);
            return std::string(text ? text : "");
        }
        default: return std::nullopt;
    }
}

StatisticsReport statisticsOf(const GstStructure* reply) {
    StatisticsReport report;
    if (!reply) return report;
    gst_structure_foreach(
        reply,
        [](GQuark field, const GValue* value, gpointer data) -> gboolean {
            if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
            const GstStructure* stats = gst_value_get_structure(value);
            Statistics entry;
            entry.id = g_quark_to_string(field);
            GstWebRTCStatsType type{};
            if (!gst_structure_get(stats, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) return TRUE;
            entry.type = statsTypeName(type);
            double timestamp = 0;
            if (gst_structure_get_double(stats, "timestamp", &timestamp)) entry.timestampUs = timestamp * 1000;
            gst_structure_foreach(
                stats,
                [](GQuark key, const GValue* item, gpointer target) -> gboolean {
                    const char* name = g_quark_to_string(key);
                    if (std::string_view(name) == "type" || std::string_view(name) == "timestamp") return TRUE;
                    if (auto converted = statisticValue(item))
                        static_cast<Statistics*>(target)->values[camel(name)] = *converted;
                    return TRUE;
                },
                &entry);
            (*static_cast<StatisticsReport*>(data))[entry.id] = std::move(entry);
            return TRUE;
        },
        &report);
    return report;
}

// ---- video source ------------------------------------------------------------------------------------

class VideoSink {
public:
    virtual ~VideoSink() = default;
    virtual void sendFrame(const VideoFrame& frame) = 0;
};

using GstVideoSource = FanOutVideoSource<VideoSink>;
using GstVideoTrack = SourceVideoTrack<GstVideoSource>;

// ---- sender and transceiver --------------------------------------------------------------------------

// ---- data channel ------------------------------------------------------------------------------------

class GstDataChannel final : public DataChannel, public std::enable_shared_from_this<GstDataChannel> {
public:
    GstDataChannel(std::shared_ptr<GlibLoop> loop, GstWebRTCDataChannel* channel)
        : loop_(std::move(loop)), channel_(static_cast<GstWebRTCDataChannel*>(g_object_ref(channel))) {
        gchar* copied = nullptr;
        gboolean ordered = TRUE, negotiated = FALSE;
        gint lifetime = -1, retransmits = -1;
        g_object_get(channel_.get(), "label", &copied, "ordered", &ordered, "negotiated", &negotiated,
                     "max-packet-lifetime", &lifetime, "max-retransmits", &retransmits, nullptr);
        GCharOwned label(copied);
        label_ = label ? label.get() : "";
        ordered_ = ordered;
        negotiated_ = negotiated;
        if (lifetime >= 0) lifetime_ = lifetime;
        if (retransmits >= 0) retransmits_ = retransmits;
    }

    ~GstDataChannel() override {
        for (auto id : handlers_) g_signal_handler_disconnect(channel_.get(), id);
    }

    // Connects the channel's signals; until an observer is set, messages wait for it.
    void start() {
        g_object_set(channel_.get(), "buffered-amount-low-threshold", guint64(0), nullptr);
        Link link{weak_from_this(), loop_};
        handlers_.push_back(connectSignal(channel_.get(), "notify::ready-state", G_CALLBACK(&GstDataChannel::stateChanged), link));
        handlers_.push_back(connectSignal(channel_.get(), "on-message-string", G_CALLBACK(&GstDataChannel::textReceived), link));
        handlers_.push_back(connectSignal(channel_.get(), "on-message-data", G_CALLBACK(&GstDataChannel::dataReceived), link));
        handlers_.push_back(
            connectSignal(channel_.get(), "on-buffered-amount-low", G_CALLBACK(&GstDataChannel::bufferedLow), link));
    }

    std::string label() const override { return label_; }
    bool ordered() const override { return ordered_; }
    bool negotiated() const override { return negotiated_; }
    std::optional<int> maxPacketLifeTime() const override { return lifetime_; }
    std::optional<int> maxRetransmits() const override { return retransmits_; }

    DataChannelState readyState() const override {
        if (forcedClosed_) return DataChannelState::closed;
        return engineState();
    }

    std::uint64_t bufferedAmount() const override {
        guint64 amount = 0;
        g_object_get(channel_.get(), "buffered-amount", &amount, nullptr);
        return amount;
    }

    bool send(const DataBuffer& buffer) override {
        if (readyState() != DataChannelState::open) return false;
        const auto previous = bufferedAmount();
        GErrorOwned error;
        gboolean sent = FALSE;
        if (buffer.binary) {
            GBytesOwned bytes(g_bytes_new(buffer.data.data(), buffer.data.size()));
            sent = gst_webrtc_data_channel_send_data_full(channel_.get(), bytes.get(), outParam(error));
        } else {
            const std::string text(buffer.data.begin(), buffer.data.end());
            sent = gst_webrtc_data_channel_send_string_full(channel_.get(), text.c_str(), outParam(error));
        }
        if (!sent) return false;
        post([previous](GstDataChannel& self) { self.reportBuffered(previous); });
        return true;
    }

    void close() override { gst_webrtc_data_channel_close(channel_.get()); }

    void setObserver(std::weak_ptr<DataChannelObserver> observer) override {
        post([observer = std::move(observer)](GstDataChannel& self) {
            self.observer_ = observer;
            auto held = std::move(self.waiting_);
            self.waiting_.clear();
            if (auto o = self.observer_.lock())
                for (const auto& message : held) o->onMessage(self, message);
        });
    }

    // The connection closed: the channel reports closed, whatever the element still says.
    void closedByConnection() {
        forcedClosed_ = true;
        post([](GstDataChannel& self) { self.reportState(); });
    }

private:
    struct Link {
        std::weak_ptr<GstDataChannel> channel;
        std::shared_ptr<GlibLoop> loop;
        template <typename Fn>
        void post(Fn fn) const {
            loop->post([weak = channel, fn = std::move(fn)]() mutable {
                if (auto self = weak.lock()) fn(*self);
            });
        }
    };

    template <typename Fn>
    void post(Fn fn) {
        Link{weak_from_this(), loop_}.post(std::move(fn));
    }

    DataChannelState engineState() const {
        GstWebRTCDataChannelState state{};
        g_object_get(channel_.get(), "ready-state", &state, nullptr);
        switch (state) {
            case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return DataChannelState::open;
            case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return DataChannelState::closing;
            case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return DataChannelState::closed;
            default: return DataChannelState::connecting;
        }
    }

    // On the loop: reports the state when it differs from the one reported last.
    void reportState() {
        const auto state = readyState();
        if (reported_ == state) return;
        reported_ = state;
        if (auto o = observer_.lock()) o->onStateChange(*this);
    }

    void reportBuffered(std::uint64_t previous) {
        if (auto o = observer_.lock()) o->onBufferedAmountChange(*this, previous);
    }

    void received(DataBuffer message) {
        if (forcedClosed_) return;
        if (auto o = observer_.lock()) {
            o->onMessage(*this, message);
        } else if (waiting_.size() < maxWaiting) {
            waiting_.push_back(std::move(message));
        }
    }

    static void stateChanged(GstWebRTCDataChannel*, GParamSpec*, gpointer data) {
        signalData<Link>(data).post([](GstDataChannel& self) { self.reportState(); });
    }
    static void textReceived(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
        DataBuffer message;
        if (text) message.data.assign(text, text + std::char_traits<char>::length(text));
        signalData<Link>(data).post([message = std::move(message)](GstDataChannel& self) mutable {
            self.received(std::move(message));
        });
    }
    static void dataReceived(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
        DataBuffer message;
        message.binary = true;
        if (bytes) {
            gsize size = 0;
            auto* raw = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
            if (raw) message.data.assign(raw, raw + size);
        }
        signalData<Link>(data).post([message = std::move(message)](GstDataChannel& self) mutable {
            self.received(std::move(message));
        });
    }
    static void bufferedLow(GstWebRTCDataChannel*, gpointer data) {
        signalData<Link>(data).post([](GstDataChannel& self) { self.reportBuffered(self.lastBuffered_); });
    }

    // Messages that arrive before the observer is set wait for it, up to this many.
    static constexpr std::size_t maxWaiting = 256;

    std::shared_ptr<GlibLoop> loop_;
    GObjectRef<GstWebRTCDataChannel> channel_;
    std::vector<gulong> handlers_;
    std::string label_;
    bool ordered_ = true;
    bool negotiated_ = false;
    std::optional<int> lifetime_;
    std::optional<int> retransmits_;
    std::atomic<bool> forcedClosed_{false};
    // On the loop only.
    std::weak_ptr<DataChannelObserver> observer_;
    std::optional<DataChannelState> reported_;
    std::deque<DataBuffer> waiting_;
    std::uint64_t lastBuffered_ = 0;
};

// ---- the connection ----------------------------------------------------------------------------------

class GstConnection;

// What webrtcbin's threads reach: the loop to hand work to, the connection (weakly), and the
// certificate check that runs inside the DTLS handshake.
struct ConnectionCore {
    std::shared_ptr<GlibLoop> loop;
    std::weak_ptr<GstConnection> connection;
    std::mutex mutex;
    std::vector<Fingerprint> expected;
    std::atomic<bool> verified{false};
    std::atomic<bool> refused{false};

    template <typename Fn>
    void post(Fn fn) {
        loop->post([weak = connection, fn = std::move(fn)]() mutable {
            if (auto self = weak.lock()) fn(*self);
        });
    }
    bool passes() const { return verified && !refused; }
};
using CoreRef = std::shared_ptr<ConnectionCore>;

// The encoded video's way into the pipeline, shared with the encoder's callback.
struct VideoOut {
    GstRef<GstElement> appsrc;
    std::shared_ptr<ConnectionCore> core;
    std::atomic<bool> keyFrameRequested{true};
    std::atomic<bool> sending{true};  // the sender's encoding is active: a stopped track sends nothing more
    std::mutex mutex;
    std::map<std::uint32_t, std::chrono::steady_clock::time_point> started;  // by RTP timestamp
    std::int64_t framesEncoded = 0;
    std::int64_t bytesEncoded = 0;
    double totalEncodeTime = 0;
    int frameWidth = 0;
    int frameHeight = 0;
    std::deque<std::chrono::steady_clock::time_point> recentFrames;
    // The RTP timestamps of the frames handed to the encoder and not out of it yet, oldest first (the
    // encoder keeps their order; one it dropped goes when a later one comes out).
    std::deque<std::uint32_t> inEncoder;

    // Whether one more picture may go towards the encoder, counted in `onItsWay` when it may: at most
    // two are in the encoder or on their way to it. Read under the mutex that also covers a picture's
    // hand-over from one count to the other, so that a picture is never counted twice or not at all.
    bool admit(std::atomic<int>& onItsWay) {
        std::lock_guard lock(mutex);
        if (std::size_t(onItsWay.load()) + inEncoder.size() >= 2) return false;
        ++onItsWay;
        return true;
    }
    // A picture on its way is now in the encoder.
    void handedToEncoder(std::uint32_t rtpTimestamp, std::atomic<int>& onItsWay) {
        std::lock_guard lock(mutex);
        inEncoder.push_back(rtpTimestamp);
        while (inEncoder.size() > 16) inEncoder.pop_front();
        --onItsWay;
    }
    void notInEncoder(std::uint32_t rtpTimestamp) {
        std::lock_guard lock(mutex);
        if (auto at = std::find(inEncoder.begin(), inEncoder.end(), rtpTimestamp); at != inEncoder.end()) inEncoder.erase(at);
    }

    int push(EncodedImage& image) {
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(mutex);
            if (auto out = std::find(inEncoder.begin(), inEncoder.end(), image.rtpTimestamp); out != inEncoder.end())
                inEncoder.erase(inEncoder.begin(), std::next(out));
            auto found = started.find(image.rtpTimestamp);
            if (found != started.end()) {
                totalEncodeTime += std::chrono::duration<double>(now - found->second).count();
                started.erase(started.begin(), std::next(found));
            }
            ++framesEncoded;
            bytesEncoded += std::int64_t(image.data.size());
            frameWidth = image.width;
            frameHeight = image.height;
            recentFrames.push_back(now);
            while (!recentFrames.empty() && now - recentFrames.front() > std::chrono::seconds(1)) recentFrames.pop_front();
        }
        if (!core->passes() || !sending) return 0;
        // The pipeline takes the encoded bytes over instead of a copy: the image ends here.
        // The buffer's last reference may go on any of the pipeline's threads.
        auto* bytes = new Bytes(std::move(image.data));
        handOver(bytes);
        GstBuffer* buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, bytes->data(), bytes->size(), 0,
                                                        bytes->size(), bytes, [](gpointer held) {
                                                            takeOver(held);
                                                            delete static_cast<Bytes*>(held);
                                                        });
        if (!image.keyFrame) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        gst_app_src_push_buffer(GST_APP_SRC(appsrc.get()), buffer);
        return 0;
    }
};

class GstConnection final : public PeerConnection,
                            public VideoSink,
                            public std::enable_shared_from_this<GstConnection> {
public:
    GstConnection(std::shared_ptr<GlibLoop> loop, Configuration configuration, FactoryOptions options,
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

    ~GstConnection() override {
        close();
        encoderQueue_.reset();
    }

    bool build() {
        core_->connection = weak_from_this();
        GstElement* pipeline = gst_pipeline_new(nullptr);
        if (!pipeline) return false;
        pipeline_.reset(static_cast<GstElement*>(gst_object_ref_sink(pipeline)));
        webrtc_ = gst_element_factory_make("webrtcbin", "webrtc");
        if (!webrtc_) return false;
        gst_bin_add(GST_BIN(pipeline_.get()), webrtc_);
        gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
        if (configuration_.iceTransportPolicy == Configuration::IceTransportPolicy::relay)
            gst_util_set_object_arg(G_OBJECT(webrtc_), "ice-transport-policy", "relay");
        bool stunSet = false;
        std::string overTls;
        for (const auto& server : configuration_.iceServers) {
            for (const auto& url : server.urls) {
                if (auto stun = stunUri(url); stun && !stunSet) {
                    g_object_set(webrtc_, "stun-server", stun->c_str(), nullptr);
                    stunSet = true;
                } else if (auto turn = turnUri(url, server.username, server.credential)) {
                    gboolean added = FALSE;
                    g_signal_emit_by_name(webrtc_, "add-turn-server", turn->c_str(), &added);
                } else if (stunOverTls(url)) {
                    overTls += (overTls.empty() ? "" : ", ") + url;
                }
            }
        }
        // The element asks STUN servers over UDP only; one that wants TLS is left out, and said so.
        if (!overTls.empty()) Log("webrtc").info("engine: STUN over TLS is not supported; left out: ", overTls);

        GstWebRTCICE* ice = nullptr;
        g_object_get(webrtc_, "ice-agent", &ice, nullptr);
        ice_.reset(ice);
        if (!ice_) return false;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice_.get()), "ice-tcp"))
            g_object_set(ice_.get(), "ice-tcp", gboolean(!configuration_.disableTcpCandidates), nullptr);
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice_.get()), "agent")) {
            NiceAgent* agent = nullptr;
            g_object_get(ice_.get(), "agent", &agent, nullptr);
            agent_.reset(agent);
        }
        if (!agent_) return false;
        // Routes are direct or relayed, never through a port a router opened for us: no UPnP search, no
        // port mapping (which routers keep after we are gone), no router's public address in the answer.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent_.get()), "upnp"))
            g_object_set(agent_.get(), "upnp", FALSE, nullptr);
        // Host candidates only on the adapters the rules allow, as literal addresses.
        for (const auto& text : addresses_) {
            NiceAddress address;
            nice_address_init(&address);
            if (nice_address_set_from_string(&address, text.c_str())) nice_agent_add_local_address(agent_.get(), &address);
        }
        connectSignal(agent_.get(), "new-selected-pair-full", G_CALLBACK(&GstConnection::selectedPair), core_);

        connectSignal(webrtc_, "on-ice-candidate", G_CALLBACK(&GstConnection::iceCandidate), core_);
        connectSignal(webrtc_, "notify::ice-gathering-state", G_CALLBACK(&GstConnection::gatheringChanged), core_);
        connectSignal(webrtc_, "notify::ice-connection-state", G_CALLBACK(&GstConnection::iceChanged), core_);
        connectSignal(webrtc_, "on-data-channel", G_CALLBACK(&GstConnection::dataChannel), core_);
        connectSignal(pipeline_.get(), "deep-element-added", G_CALLBACK(&GstConnection::elementAdded), core_);
        // Errors reach the log; elements added while playing ask the pipeline to compute its latency again.
        GstRef<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline_.get())));
        gst_bus_set_sync_handler(
            bus.get(),
            [](GstBus*, GstMessage* handed, gpointer data) -> GstBusSyncReply {
                // Dropped messages are the handler's to release.
                GstMessageOwned message(handed);
                auto& core = signalData<CoreRef>(data);
                if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_LATENCY) {
                    core->post([](GstConnection& self) {
                        if (!self.closed()) gst_bin_recalculate_latency(GST_BIN(self.pipeline_.get()));
                    });
                } else if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
                    GErrorOwned error;
                    gst_message_parse_error(message.get(), outParam(error), nullptr);
                    Log("webrtc").error("engine: ", error && error->message ? error->message : "error");
                }
                return GST_BUS_DROP;
            },
            callbackData(core_), &releaseData<CoreRef>);
        return gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    }

    void setRemoteDescription(SessionDescription description, Completion done) override {
        post([description = std::move(description), done = std::move(done)](GstConnection& self) mutable {
            if (self.closed()) return done("closed");
            if (description.type != SdpType::offer) return done("only offers are answered");
            // Candidates that name this computer, loopback, broadcast or multicast, or a name to look up,
            // would let any peer that gets this far aim our packets; they are dropped before ICE sees them.
            std::vector<std::string> own;
            for (const auto& adapter : systemAdapters()) own.push_back(adapter.address);
            description.sdp = withUsableRemoteCandidates(description.sdp, own, self.sameComputer_);
            auto expected = fingerprints(description.sdp);
            if (expected.empty()) return done("the offer has no certificate fingerprint");
            GstSdpMessageOwned message;
            const auto parsed = gst_sdp_message_new_from_text(description.sdp.c_str(), outParam(message));
            if (parsed != GST_SDP_OK || !message) return done("the offer is not a session description");
            {
                std::lock_guard lock(self.core_->mutex);
                self.core_->expected = std::move(expected);
            }
            self.media_ = offeredMedia(description.sdp);
            if (self.media_.empty()) return done("the offer has no media section");
            // The description takes the message over.
            SessionDescriptionOwned offer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message.release()));
            auto core = self.core_;
            GstPromiseOwned promise(promiseFor([core, done](const GstStructure*, std::optional<std::string> error) mutable {
                core->loop->post([done = std::move(done), error = std::move(error)] { done(error); });
            }));
            g_signal_emit_by_name(self.webrtc_, "set-remote-description", offer.get(), promise.get());
        });
    }

    void createAnswer(std::function<void(std::optional<SessionDescription>, std::string)> done) override {
        post([done = std::move(done)](GstConnection& self) mutable {
            if (self.closed()) return done(std::nullopt, "closed");
            self.wireVideo();
            auto core = self.core_;
            auto videoCodec = self.videoCodec_;
            GstPromiseOwned promise(
                promiseFor([core, done, videoCodec](const GstStructure* reply, std::optional<std::string> error) mutable {
                    std::optional<SessionDescription> answer;
                    GstWebRTCSessionDescription* copied = nullptr;
                    if (!error && reply)
                        gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &copied, nullptr);
                    if (SessionDescriptionOwned described(copied); described) {
                        GCharOwned text(gst_sdp_message_as_text(described->sdp));
                        answer = SessionDescription{SdpType::answer, text.get()};
                        if (videoCodec) answer->sdp = withOfferedFormat(answer->sdp, *videoCodec);
                    }
                    std::string failure = error.value_or(answer ? "" : "no answer");
                    core->loop->post([done = std::move(done), answer = std::move(answer), failure = std::move(failure)] {
                        done(answer, failure);
                    });
                }));
            g_signal_emit_by_name(self.webrtc_, "create-answer", nullptr, promise.get());
        });
    }

    void setLocalDescription(SessionDescription description, Completion done) override {
        post([description = std::move(description), done = std::move(done)](GstConnection& self) mutable {
            if (self.closed()) return done("closed");
            if (description.type != SdpType::answer) return done("only answers are set here");
            GstSdpMessageOwned message;
            const auto parsed = gst_sdp_message_new_from_text(description.sdp.c_str(), outParam(message));
            if (parsed != GST_SDP_OK || !message) return done("the answer is not a session description");
            SessionDescriptionOwned answer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message.release()));
            auto core = self.core_;
            std::string sdp = description.sdp;
            GstPromiseOwned promise(
                promiseFor([core, done, sdp](const GstStructure*, std::optional<std::string> error) mutable {
                    core->post([done = std::move(done), error = std::move(error), sdp = std::move(sdp)](GstConnection& self) {
                        if (!error) {
                            std::lock_guard lock(self.mutex_);
                            self.local_ = sdp;
                        }
                        done(error);
                    });
                }));
            g_signal_emit_by_name(self.webrtc_, "set-local-description", answer.get(), promise.get());
        });
    }

    std::optional<SessionDescription> localDescription() const override {
        std::lock_guard lock(mutex_);
        if (!local_) return std::nullopt;
        return SessionDescription{SdpType::answer,
                                  withCandidates(*local_, candidates_, gathering_ == IceGatheringState::complete)};
    }

    std::shared_ptr<RtpSender> addTrack(std::shared_ptr<VideoTrack> track, std::vector<std::string> streamIds) override {
        auto ours = std::dynamic_pointer_cast<GstVideoTrack>(track);
        if (!ours || closed() || streamIds.empty()) return nullptr;
        std::lock_guard lock(mutex_);
        if (transceiver_) return nullptr;
        std::weak_ptr<GstConnection> weak = weak_from_this();
        auto sender = std::make_shared<StoredRtpSender>(track->trackId() + "-sender", [weak] {
            if (auto self = weak.lock()) self->updateRates();
        });
        transceiver_ = std::make_shared<StoredRtpTransceiver>(sender, encoderCapabilities(*options_.encoderFactory));
        sender_ = sender;
        ours->ownSource()->attach(std::weak_ptr<VideoSink>(shared_from_this()));
        return sender;
    }

    std::vector<std::shared_ptr<RtpTransceiver>> transceivers() const override {
        std::lock_guard lock(mutex_);
        if (!transceiver_) return {};
        return {transceiver_};
    }

    void statisticsForSender(std::shared_ptr<RtpSender>, std::function<void(StatisticsReport)> done) override {
        if (closed()) {
            loop_->post([done = std::move(done)] { done({}); });
            return;
        }
        // The connection is reached on the loop only: a last reference dropped on the element's own
        // thread would stop the element from inside it.
        std::weak_ptr<GstConnection> weak = weak_from_this();
        auto loop = loop_;
        GstPromiseOwned promise(promiseFor([weak, loop, done](const GstStructure* reply, std::optional<std::string>) mutable {
            loop->post([weak, done = std::move(done), report = statisticsOf(reply)]() mutable {
                if (auto self = weak.lock()) self->addSenderStatistics(report);
                done(report);
            });
        }));
        g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise.get());
    }

    bool setBitrate(std::optional<std::int64_t> minimum, std::optional<std::int64_t> current,
                    std::optional<std::int64_t> maximum) override {
        if ((minimum && *minimum < 0) || (current && *current < 0) || (maximum && *maximum <= 0)) return false;
        if (minimum && maximum && *minimum > *maximum) return false;
        {
            std::lock_guard lock(mutex_);
            minimum_ = minimum;
            if (current) current_ = current;
            maximum_ = maximum;
        }
        updateRates();
        return true;
    }

    IceConnectionState iceConnectionState() const override { return iceState_; }
    IceGatheringState iceGatheringState() const override {
        std::lock_guard lock(mutex_);
        return gathering_;
    }

    void close() override {
        {
            std::lock_guard gate(gate_);
            if (closed_) return;
            closed_ = true;
        }
        connected_ = false;
        if (videoReady_) {
            // The encoder is released on its own thread, after the frames already handed to it.
            std::weak_ptr<GstConnection> weak = weak_from_this();
            encoderQueue_->async([weak] {
                if (auto self = weak.lock(); self && self->encoder_) self->encoder_->release();
            });
        }
        if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
        std::vector<std::shared_ptr<GstDataChannel>> channels;
        {
            std::lock_guard lock(mutex_);
            channels.swap(channels_);
        }
        for (auto& channel : channels) channel->closedByConnection();
    }

    // The capture's thread: the picture goes to the encoder unless two are already there or on their
    // way (one being encoded, one waiting). An encoder that falls behind loses pictures instead of
    // queueing them: each would come out later than the one before.
    void sendFrame(const VideoFrame& frame) override {
        if (!videoReady_ || closed() || !connected_ || !core_->passes() || !active_) return;
        if (!videoOut_->admit(pendingFrames_)) return;
        std::weak_ptr<GstConnection> weak = weak_from_this();
        encoderQueue_->async([weak, frame] {
            if (auto self = weak.lock()) self->encode(frame);
        });
    }

private:
    template <typename Fn>
    void post(Fn fn) {
        std::weak_ptr<GstConnection> weak = weak_from_this();
        loop_->post([weak, fn = std::move(fn)]() mutable {
            if (auto self = weak.lock()) fn(*self);
        });
    }

    bool closed() const {
        std::lock_guard gate(gate_);
        return closed_;
    }

    // On the loop: calls the observer unless the connection closed. Held across the call, the gate
    // makes close() wait for a report already under way, so none starts after close() returns.
    template <typename Fn>
    void notify(Fn fn) {
        std::lock_guard gate(gate_);
        if (closed_) return;
        if (auto observer = observer_.lock()) fn(*observer);
    }

    std::string midOf(int mline) const {
        for (const auto& media : media_)
            if (media.mline == mline) return media.mid;
        return std::to_string(mline);
    }

    // On the loop, before the answer: our video goes out on the offer's video section, with the
    // offered payload type of the first codec preference the offer has.
    void wireVideo() {
        std::shared_ptr<StoredRtpTransceiver> transceiver;
        {
            std::lock_guard lock(mutex_);
            transceiver = transceiver_;
        }
        if (!transceiver || videoOut_) return;
        auto video = std::find_if(media_.begin(), media_.end(), [](const OfferedMedia& m) { return m.kind == "video"; });
        if (video == media_.end() || video->direction == "sendonly" || video->direction == "inactive") return;
        auto codec = chooseVideoCodec(video->codecs, transceiver->preferences());
        if (!codec || asciiLower(codec->name) != "h264") return;
        CodecInfo info;
        for (const auto& supported : options_.encoderFactory->supportedCodecs())
            if (asciiLower(supported.name) == "h264") info = supported;
        if (info.name.empty()) return;

        // The encoder's access units go straight to the packetizer, which reads the parameter sets
        // itself: a parser in between costs every frame a second scan of its bytes on the way out.
        GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
        GstElement* payloader = gst_element_factory_make("rtph264pay", nullptr);
        if (!appsrc || !payloader) {
            // Still floating: sunk into an owner, each goes with it.
            for (GstElement* made : {appsrc, payloader})
                if (made) GstRef<GstElement> discarded(static_cast<GstElement*>(gst_object_ref_sink(made)));
            return;
        }
        GstCapsOwned h264(gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                                              G_TYPE_STRING, "au", nullptr));
        g_object_set(appsrc, "is-live", TRUE, "do-timestamp", TRUE, "format", GST_FORMAT_TIME, "caps", h264.get(), nullptr);
        gst_util_set_object_arg(G_OBJECT(appsrc), "leaky-type", "downstream");
        // The encoder writes the parameter sets once before the first slice of every key picture; the
        // packetizer adds none of its own. (Told to repeat them, it writes them before every slice of a
        // key picture, and a receiver that starts a picture at each parameter set cuts it apart.)
        g_object_set(payloader, "pt", guint(codec->payloadType), "mtu", guint(1200), "config-interval", gint(0), nullptr);
        gst_util_set_object_arg(G_OBJECT(payloader), "aggregate-mode", "zero-latency");
        gst_bin_add_many(GST_BIN(pipeline_.get()), appsrc, payloader, nullptr);
        // The element matches the offer's video section with an unassociated transceiver of its kind
        // whose codecs it shares: the one of this pad, sending only, with the chosen codec.
        GstRef<GstPad> sinkPad(gst_element_request_pad_simple(webrtc_, "sink_%u"));
        if (!sinkPad) return;
        GstCapsOwned caps(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                              G_TYPE_STRING, "H264", "payload", G_TYPE_INT, codec->payloadType,
                                              "clock-rate", G_TYPE_INT, 90000, "packetization-mode", G_TYPE_STRING, "1",
                                              nullptr));
        // Without the offer's profile-level-id: the packetizer writes the stream's own (its level
        // follows the picture size), which the element would otherwise refuse. The answer carries the
        // offer's parameters instead (see createAnswer).
        GstWebRTCRTPTransceiver* copied = nullptr;
        g_object_get(sinkPad.get(), "transceiver", &copied, nullptr);
        GstRef<GstWebRTCRTPTransceiver> target(copied);
        if (!target) return;
        g_object_set(target.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                     caps.get(), nullptr);
        GstRef<GstPad> sourcePad(gst_element_get_static_pad(payloader, "src"));
        if (!gst_element_link(appsrc, payloader) ||
            gst_pad_link(sourcePad.get(), sinkPad.get()) != GST_PAD_LINK_OK) {
            Log("webrtc").error("the video branch could not be linked");
            return;
        }
        gst_element_sync_state_with_parent(payloader);
        gst_element_sync_state_with_parent(appsrc);

        auto out = std::make_shared<VideoOut>();
        out->appsrc = borrowed(appsrc);
        out->core = core_;
        // A viewer's picture-loss report reaches the source as a request for a key frame.
        GstRef<GstPad> appsrcPad(gst_element_get_static_pad(appsrc, "src"));
        gst_pad_add_probe(
            appsrcPad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
            [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
                GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
                const GstStructure* structure = event ? gst_event_get_structure(event) : nullptr;
                if (structure && gst_structure_has_name(structure, "GstForceKeyUnit"))
                    signalData<std::shared_ptr<VideoOut>>(data)->keyFrameRequested = true;
                return GST_PAD_PROBE_OK;
            },
            callbackData(out), &releaseData<std::shared_ptr<VideoOut>>);
        codecInfo_ = info;
        videoCodec_ = codec;
        encoderQueue_ = std::make_unique<ThreadSerialQueue>("dev.quendrift.webrtc.encoder");
        videoOut_ = out;
        updateRates();
        out->sending = active_.load();
        videoReady_ = true;
    }

    // The encoder's thread: the picture stops counting as on its way once it is in the encoder.
    void encode(const VideoFrame& frame) {
        // A picture that does not reach the encoder is no longer on its way.
        struct OnItsWay {
            std::atomic<int>& count;
            bool counted = true;
            ~OnItsWay() {
                if (counted) --count;
            }
        } onItsWay{pendingFrames_};
        if (closed() || !active_) return;
        if (!encoder_) {
            auto encoder = options_.encoderFactory->createEncoder(codecInfo_);
            if (!encoder) return;
            auto out = videoOut_;
            encoder->setCallback([out](EncodedImage& image) { return out->push(image); });
            FrameEncoderSettings settings;
            settings.width = frame.pixels->width();
            settings.height = frame.pixels->height();
            settings.maxFramerate = framerate_.load();
            settings.startBitrateBps = bitrate_.load();
            if (encoder->startEncode(settings, 1) != 0) return;
            {
                std::lock_guard lock(videoOut_->mutex);
                implementation_ = encoder->implementationName();
            }
            encoder_ = std::move(encoder);
            ratesChanged_ = false;
        }
        if (ratesChanged_.exchange(false)) encoder_->setRates(bitrate_.load(), framerate_.load());
        {
            std::lock_guard lock(videoOut_->mutex);
            videoOut_->started[frame.rtpTimestamp] = std::chrono::steady_clock::now();
            while (videoOut_->started.size() > 64) videoOut_->started.erase(videoOut_->started.begin());
        }
        videoOut_->handedToEncoder(frame.rtpTimestamp, pendingFrames_);
        onItsWay.counted = false;
        if (encoder_->encode(frame, videoOut_->keyFrameRequested.exchange(false)) != 0)
            videoOut_->notInEncoder(frame.rtpTimestamp);
    }

    // Without a bandwidth estimator of its own, the engine sends at the highest rate it was allowed:
    // the sender's limit, else the estimate's upper bound, else the current estimate, never below the
    // lower bound. The sender's limit is a cap the estimate's bounds never lift.
    void updateRates() {
        std::int64_t bitrate = 0;
        double framerate = 30;
        bool active = true;
        {
            std::lock_guard lock(mutex_);
            std::optional<std::int64_t> limit;
            if (sender_) {
                auto parameters = sender_->parameters();
                if (!parameters.encodings.empty()) {
                    const auto& encoding = parameters.encodings.front();
                    limit = encoding.maxBitrateBps;
                    if (encoding.maxFramerate) framerate = *encoding.maxFramerate;
                    active = encoding.active;
                }
            }
            bitrate = limit.value_or(maximum_.value_or(current_.value_or(defaultBitrate)));
            if (maximum_) bitrate = std::min(bitrate, *maximum_);
            if (minimum_) bitrate = std::max(bitrate, *minimum_);
            if (limit) bitrate = std::min(bitrate, *limit);
        }
        bitrate_ = bitrate;
        framerate_ = framerate;
        active_ = active;
        if (videoReady_) videoOut_->sending = active;
        ratesChanged_ = true;
    }

    void addSenderStatistics(StatisticsReport& report) {
        if (!videoReady_) return;
        auto out = videoOut_;
        std::lock_guard lock(out->mutex);
        bool outbound = false;
        for (auto& [id, entry] : report) {
            if (entry.type == "remote-inbound-rtp") entry.values["kind"] = std::string("video");
            if (entry.type != "outbound-rtp") continue;
            outbound = true;
        }
        if (!outbound && out->framesEncoded > 0) report["outbound-video"] = Statistics{"outbound-video", "outbound-rtp", 0, {}};
        for (auto& [id, entry] : report) {
            if (entry.type != "outbound-rtp") continue;
            auto& values = entry.values;
            values["kind"] = std::string("video");
            values["framesEncoded"] = out->framesEncoded;
            values["totalEncodeTime"] = out->totalEncodeTime;
            values["targetBitrate"] = double(bitrate_.load());
            values["encoderImplementation"] = implementation_;
            if (!values.count("packetsSent")) values["packetsSent"] = std::int64_t(0);
            if (!values.count("bytesSent")) values["bytesSent"] = out->bytesEncoded;
            if (out->framesEncoded > 0) {
                values["frameWidth"] = std::int64_t(out->frameWidth);
                values["frameHeight"] = std::int64_t(out->frameHeight);
                values["framesPerSecond"] = double(out->recentFrames.size());
            }
        }
    }

    // ---- webrtcbin's threads ----

    static void iceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
        auto text = candidateText(candidate ? candidate : "");
        if (text.empty()) return;
        signalData<CoreRef>(data)->post([mline, text](GstConnection& self) {
            IceCandidate found{text, self.midOf(int(mline)), int(mline)};
            {
                std::lock_guard lock(self.mutex_);
                self.candidates_.push_back(found);
            }
            self.notify([&](PeerConnectionObserver& o) { o.onIceCandidate(self, found); });
        });
    }

    static void gatheringChanged(GstElement* webrtc, GParamSpec*, gpointer data) {
        GstWebRTCICEGatheringState state{};
        g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
        signalData<CoreRef>(data)->post([state](GstConnection& self) {
            IceGatheringState ours = state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE    ? IceGatheringState::complete
                                     : state == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING ? IceGatheringState::gathering
                                                                                         : IceGatheringState::fresh;
            {
                std::lock_guard lock(self.mutex_);
                if (self.gathering_ == ours) return;
                self.gathering_ = ours;
            }
            self.notify([&](PeerConnectionObserver& o) { o.onIceGatheringStateChange(self, ours); });
        });
    }

    static void iceChanged(GstElement* webrtc, GParamSpec*, gpointer data) {
        GstWebRTCICEConnectionState state{};
        g_object_get(webrtc, "ice-connection-state", &state, nullptr);
        signalData<CoreRef>(data)->post([state](GstConnection& self) {
            if (self.core_->refused) return;
            self.reportIce(static_cast<IceConnectionState>(std::clamp(int(state), 0, int(IceConnectionState::closed))));
        });
    }

    void reportIce(IceConnectionState state) {
        if (iceState_.exchange(state) == state) return;
        connected_ = state == IceConnectionState::connected || state == IceConnectionState::completed;
        if (connected_ && videoReady_) videoOut_->keyFrameRequested = true;
        notify([&](PeerConnectionObserver& o) { o.onIceConnectionStateChange(*this, state); });
    }

    static void selectedPair(NiceAgent* agent, guint, guint component, NiceCandidate* local, NiceCandidate* remote,
                             gpointer data) {
        if (component != 1 || !local || !remote) return;
        GCharOwned localText(nice_agent_generate_local_candidate_sdp(agent, local));
        GCharOwned remoteText(nice_agent_generate_local_candidate_sdp(agent, remote));
        auto l = candidateText(localText ? localText.get() : "");
        auto r = candidateText(remoteText ? remoteText.get() : "");
        if (l.empty() || r.empty()) return;
        signalData<CoreRef>(data)->post([l, r](GstConnection& self) {
            IceCandidate localCandidate{l, self.midOf(0), 0};
            IceCandidate remoteCandidate{r, self.midOf(0), 0};
            self.notify([&](PeerConnectionObserver& o) {
                o.onSelectedCandidatePairChanged(self, localCandidate, remoteCandidate);
            });
        });
    }

    static void dataChannel(GstElement*, GObject* object, gpointer data) {
        auto& core = signalData<CoreRef>(data);
        if (!core->passes() || !object) return;
        auto channel = std::make_shared<GstDataChannel>(core->loop, GST_WEBRTC_DATA_CHANNEL(object));
        channel->start();
        core->post([channel](GstConnection& self) {
            if (self.closed()) {
                channel->closedByConnection();
                return;
            }
            {
                std::lock_guard lock(self.mutex_);
                self.channels_.push_back(channel);
            }
            self.notify([&](PeerConnectionObserver& o) { o.onDataChannel(self, channel); });
        });
    }

    // The DTLS decoder of each transport: its peer certificate is checked against the offer, and
    // nothing it decrypts passes on before the check succeeded.
    static void elementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
        GstElementFactory* factory = gst_element_get_factory(element);
        if (!factory || std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) != "dtlsdec") return;
        auto& core = signalData<CoreRef>(data);
        connectSignal(element, "notify::peer-pem", G_CALLBACK(&GstConnection::peerCertificate), core);
        connectSignal(element, "pad-added", G_CALLBACK(&GstConnection::decoderPadAdded), core);
        gst_element_foreach_src_pad(
            element,
            [](GstElement*, GstPad* pad, gpointer user) -> gboolean {
                guardPad(pad, signalData<CoreRef>(user));
                return TRUE;
            },
            data);
    }

    static void decoderPadAdded(GstElement*, GstPad* pad, gpointer data) {
        if (GST_PAD_IS_SRC(pad)) guardPad(pad, signalData<CoreRef>(data));
    }

    static void guardPad(GstPad* pad, const CoreRef& core) {
        gst_pad_add_probe(
            pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            [](GstPad*, GstPadProbeInfo*, gpointer user) -> GstPadProbeReturn {
                return signalData<CoreRef>(user)->passes() ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
            },
            callbackData(core), &releaseData<CoreRef>);
    }

    // Inside the DTLS handshake, before it completes.
    static void peerCertificate(GstElement* decoder, GParamSpec*, gpointer data) {
        auto& core = signalData<CoreRef>(data);
        gchar* pem = nullptr;
        g_object_get(decoder, "peer-pem", &pem, nullptr);
        GCharOwned owned(pem);
        if (!pem) return;
        std::vector<Fingerprint> expected;
        {
            std::lock_guard lock(core->mutex);
            expected = core->expected;
        }
        if (certificateMatches(pem, expected)) {
            core->verified = true;
            return;
        }
        if (core->refused.exchange(true)) return;
        core->post([](GstConnection& self) { self.refuse(); });
    }

    // The viewer's certificate is not the one its offer named: nothing passes, and the connection
    // reports ICE failed so its owner ends it.
    void refuse() {
        Log("webrtc").error("the viewer's DTLS certificate does not match its offer's fingerprint; refused");
        connected_ = false;
        if (iceState_.exchange(IceConnectionState::failed) == IceConnectionState::failed) return;
        notify([&](PeerConnectionObserver& o) { o.onIceConnectionStateChange(*this, IceConnectionState::failed); });
    }

    static constexpr std::int64_t defaultBitrate = 2'500'000;

    std::shared_ptr<GlibLoop> loop_;
    const Configuration configuration_;
    const FactoryOptions options_;
    const std::vector<std::string> addresses_;
    const std::vector<std::string> sameComputer_;
    std::weak_ptr<PeerConnectionObserver> observer_;
    CoreRef core_;

    GstRef<GstElement> pipeline_;
    GstElement* webrtc_ = nullptr;  // owned by the pipeline
    GstRef<GstWebRTCICE> ice_;
    GObjectRef<NiceAgent> agent_;

    mutable std::recursive_mutex gate_;
    bool closed_ = false;

    mutable std::mutex mutex_;
    std::optional<std::string> local_;
    std::vector<IceCandidate> candidates_;
    IceGatheringState gathering_ = IceGatheringState::fresh;
    std::shared_ptr<StoredRtpTransceiver> transceiver_;
    std::shared_ptr<StoredRtpSender> sender_;
    std::vector<std::shared_ptr<GstDataChannel>> channels_;
    std::optional<std::int64_t> minimum_, current_, maximum_;

    std::atomic<IceConnectionState> iceState_{IceConnectionState::fresh};
    std::atomic<bool> connected_{false};
    std::atomic<bool> active_{true};
    std::atomic<std::int64_t> bitrate_{defaultBitrate};
    std::atomic<double> framerate_{30};
    std::atomic<bool> ratesChanged_{false};
    std::atomic<int> pendingFrames_{0};
    // Set on the loop once the members below are: only then do other threads read them.
    std::atomic<bool> videoReady_{false};

    // On the loop only (set before the answer; read afterwards on the capture and encoder threads,
    // which only see them once the video is wired).
    std::vector<OfferedMedia> media_;
    std::shared_ptr<VideoOut> videoOut_;
    CodecInfo codecInfo_;
    std::optional<OfferedCodec> videoCodec_;
    std::unique_ptr<ThreadSerialQueue> encoderQueue_;
    // The encoder's thread only.
    std::unique_ptr<FrameEncoder> encoder_;
    std::string implementation_;  // under videoOut_->mutex
};

// ---- factory -----------------------------------------------------------------------------------------

class GstFactory final : public PeerConnectionFactory {
public:
    GstFactory(std::shared_ptr<GlibLoop> loop, GstEngine::Options engineOptions, FactoryOptions options)
        : loop_(std::move(loop)), engineOptions_(std::move(engineOptions)), options_(std::move(options)) {
        if (!options_.encoderFactory)
            options_.encoderFactory =
                std::make_shared<H264FrameEncoderFactory>(std::make_shared<FfmpegVideoEncoderFactory>());
    }

    std::shared_ptr<VideoSource> makeScreenCastVideoSource() override { return std::make_shared<GstVideoSource>(GstVideoSource::Pacing::adaptedRate); }

    std::shared_ptr<VideoTrack> makeVideoTrack(std::shared_ptr<VideoSource> source, std::string trackId) override {
        auto ours = std::dynamic_pointer_cast<GstVideoSource>(source);
        if (!ours) return nullptr;
        return std::make_shared<GstVideoTrack>(std::move(ours), std::move(trackId));
    }

    std::shared_ptr<PeerConnection> makePeerConnection(const Configuration& configuration,
                                                       std::weak_ptr<PeerConnectionObserver> observer) override {
        std::vector<std::string> addresses;
        if (engineOptions_.addresses) {
            addresses = *engineOptions_.addresses;
        } else {
            GatheringRules rules;
            rules.ignoreLoopback = options_.ignoreLoopbackNetworks;
            rules.ignoreVpn = options_.ignoreVpnNetworks;
            rules.ignoreLinkLocal = configuration.disableLinkLocalNetworks;
            addresses = gatheringAddresses(systemAdapters(), rules);
        }
        // With no address given, libnice would gather on every adapter; with none allowed, no
        // connection can be made.
        if (addresses.empty()) return nullptr;
        auto connection = std::make_shared<GstConnection>(loop_, configuration, options_, std::move(addresses),
                                                          engineOptions_.addresses.value_or(std::vector<std::string>{}),
                                                          std::move(observer));
        if (!connection->build()) return nullptr;
        return connection;
    }

    std::vector<CodecCapability> senderCapabilities(MediaKind kind) const override {
        if (kind != MediaKind::video) return {};
        return encoderCapabilities(*options_.encoderFactory);
    }

private:
    std::shared_ptr<GlibLoop> loop_;
    GstEngine::Options engineOptions_;
    FactoryOptions options_;
};

}  // namespace

GstEngine::GstEngine(Options options) : options_(std::move(options)), loop_(std::make_shared<GlibLoop>()) {}

GstEngine::~GstEngine() = default;

std::shared_ptr<GstEngine> GstEngine::make(Options options) {
    ensureGstreamer();
    return std::shared_ptr<GstEngine>(new GstEngine(std::move(options)));
}

std::optional<std::string> GstEngine::missingElement() {
    ensureGstreamer();
    for (const char* name : {"webrtcbin", "appsrc", "rtph264pay", "nicesrc", "nicesink", "dtlsdec", "dtlsenc", "sctpdec",
                             "sctpenc", "srtpenc", "srtpdec"}) {
        GstRef<GstElementFactory> factory(gst_element_factory_find(name));
        if (!factory) return std::string(name);
    }
    return std::nullopt;
}

std::shared_ptr<PeerConnectionFactory> GstEngine::makeFactory(const FactoryOptions& options) {
    return std::make_shared<GstFactory>(loop_, options_, options);
}

}  // namespace quendrift::platform::webrtc::gst
