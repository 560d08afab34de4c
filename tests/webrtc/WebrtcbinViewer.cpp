/*
 * Runs the receiving end of a WebRTC session on a webrtcbin inside its own pipeline and records
 * what reaches it, so a test can ask about it afterwards. The constructor connects the signal
 * handlers, starts the pipeline, and then adds the video transceiver and the data channels;
 * offer() must come after that and setAnswer() after offer(). Callbacks on GStreamer's threads
 * write into the shared State under its mutex and notify `changed`, while the public readers take
 * the same mutex and return copies. Video is timed twice: a probe on the socket source stamps
 * packets by RTP timestamp, and the appsink callback stores each access unit with the timestamp
 * that leads back to those stamps.
 */
#include "WebrtcbinViewer.hpp"

#include "platform/webrtc/gst/GstEngineRules.hpp"
#include "platform/webrtc/gst/GstHolders.hpp"
#include "platform/webrtc/gst/Handoff.hpp"

#include <gst/app/gstappsink.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace quendrift::testing {

using platform::webrtc::IceCandidate;
namespace gst = platform::webrtc::gst;

// Callbacks receive a bare pointer to this object as user data, so it has to outlive the pipeline
// and the channel handlers; the destructor stops and disconnects both before it lets go.
struct WebrtcbinViewer::State {
    Options options;
    gst::GstRef<GstElement> pipeline;
    // Borrowed: the pipeline owns the element, so this pointer is good just as long as `pipeline`
    // is held.
    GstElement* webrtc = nullptr;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<IceCandidate> candidates;
    // Latched: set once gathering completes and not cleared again, so a late waiter still sees it.
    bool gathered = false;
    std::map<std::string, gst::GObjectRef<GstWebRTCDataChannel>> channels;
    std::map<std::string, bool> open;
    bool everOpened = false;
    std::map<std::string, std::vector<std::string>> received;
    // accessUnits, arrivals and unitTimestamps are parallel: index i in each belongs to the same
    // unit. They must grow together under one lock.
    std::vector<Bytes> accessUnits;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    // The video packets as read from the socket, by RTP timestamp (the header stays clear under SRTP).
    std::map<std::uint32_t, WireArrival> wire;
    bool wireWatched = false;
    std::optional<std::uint32_t> depayloading;  // RTP timestamp of the marked packet being depayloaded
    std::vector<std::optional<std::uint32_t>> unitTimestamps;

    // Picks the offered video out of everything that shares the bundled socket. The top two bits
    // must be 10, RTP version 2, which leaves out STUN and DTLS, whose first byte is below 64. The
    // mask 0x7f drops the marker bit from the payload type: 0xE6 is the marked form of 102. An
    // RTCP sender report, type 200, reads as 72 and so matches neither default codec.
    bool isVideo(const std::uint8_t* header) const {
        if ((header[0] & 0xc0) != 0x80) return false;
        const int type = header[1] & 0x7f;
        for (const auto& codec : options.videoCodecs)
            if (codec.payloadType == type) return true;
        return false;
    }
    // On the socket's thread.
    void onWire(GstBuffer* buffer) {
        // Eight bytes reach through the timestamp, which sits big-endian in bytes 4 to 7. A
        // shorter packet is ignored.
        std::uint8_t header[8];
        if (gst_buffer_extract(buffer, 0, header, sizeof header) != sizeof header || !isVideo(header)) return;
        // The clock is read before the lock is taken, so waiting for the mutex does not count as
        // network delay.
        const auto now = std::chrono::steady_clock::now();
        const std::uint32_t timestamp = std::uint32_t(header[4]) << 24 | std::uint32_t(header[5]) << 16 |
                                        std::uint32_t(header[6]) << 8 | header[7];
        std::lock_guard lock(mutex);
        // The first packet of a timestamp sets both times; later ones leave `first` alone because
        // try_emplace does not overwrite. `last` moves on a marked packet, so with packets at 0, 2
        // and 5 ms and the marker on the third, the entry ends as 0 and 5. Without a marked packet
        // `last` stays equal to `first`.
        auto [at, added] = wire.try_emplace(timestamp, WireArrival{now, now});
        if (header[1] & 0x80) at->second.last = now;
        while (wire.size() > 4096) wire.erase(wire.begin());
    }
    // The source may push single buffers or whole lists, and a list has to be opened to see each
    // packet. Returning OK lets the data pass on unchanged.
    static GstPadProbeReturn wireProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<State*>(data);
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
            GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
            for (guint i = 0; i < gst_buffer_list_length(list); ++i) self->onWire(gst_buffer_list_get(list, i));
        } else if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
            self->onWire(buffer);
        }
        return GST_PAD_PROBE_OK;
    }
    // The depayloader hands out an access unit within the call that brings its marked packet.
    static GstPadProbeReturn depayProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<State*>(data);
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        std::uint8_t header[8];
        if (!buffer || gst_buffer_extract(buffer, 0, header, sizeof header) != sizeof header) return GST_PAD_PROBE_OK;
        std::lock_guard lock(self->mutex);
        // Each packet overwrites the value, so when the depayloader emits a unit it holds the
        // timestamp of the packet that completed it.
        self->depayloading = std::uint32_t(header[4]) << 24 | std::uint32_t(header[5]) << 16 |
                             std::uint32_t(header[6]) << 8 | header[7];
        return GST_PAD_PROBE_OK;
    }
    // Puts the probe on the socket sources inside webrtcbin, ahead of SRTP decryption and the
    // jitter buffer. It is called for each new source pad, and the flag keeps a second pad from
    // adding a second probe, which would record each packet twice. If no source is found the flag
    // stays false and the next pad tries again. Packets read before the probe is in place have no
    // record.
    void watchWire() {
        if (wireWatched) return;
        gst::GstIteratorOwned it(gst_bin_iterate_recurse(GST_BIN(webrtc)));
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(it.get(), &item) == GST_ITERATOR_OK) {
            auto* element = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory* factory = gst_element_get_factory(element);
            // Matched by factory name, since instance names are generated and differ from one
            // element to the next.
            if (factory && std::string(GST_OBJECT_NAME(factory)) == "nicesrc") {
                gst::GstRef<GstPad> pad(gst_element_get_static_pad(element, "src"));
                if (pad)
                    gst_pad_add_probe(pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                      &State::wireProbe, this, nullptr);
                wireWatched = true;
            }
            // Drops the element reference held by the value, so that the iterator can fill it
            // again.
            g_value_reset(&item);
        }
    }

    void touch() { changed.notify_all(); }

    // On the element's threads: the state as the constructor left it before it started the pipeline.
    static State* of(gpointer data) {
        gst::takeOver(data);
        return static_cast<State*>(data);
    }

    static void candidate(GstElement*, guint mline, gchar* text, gpointer data) {
        auto* self = of(data);
        // A null or empty text yields no candidate line and is not stored.
        auto line = gst::candidateText(text ? text : "");
        if (line.empty()) return;
        std::lock_guard lock(self->mutex);
        // The media line index is kept in two forms, as text and as a number: index 0 gives "0"
        // and 0.
        self->candidates.push_back({line, std::to_string(mline), int(mline)});
        self->touch();
    }
    static void gathering(GstElement* webrtc, GParamSpec*, gpointer data) {
        auto* self = of(data);
        GstWebRTCICEGatheringState state{};
        // The property is read before the viewer's mutex is taken, so the mutex is not held while
        // calling into the element.
        g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
        std::lock_guard lock(self->mutex);
        if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) self->gathered = true;
        self->touch();
    }
    static void channelState(GstWebRTCDataChannel* channel, GParamSpec*, gpointer data) {
        auto* self = of(data);
        GstWebRTCDataChannelState state{};
        gchar* copied = nullptr;
        g_object_get(channel, "ready-state", &state, "label", &copied, nullptr);
        gst::GCharOwned label(copied);
        std::lock_guard lock(self->mutex);
        const bool open = state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
        // Follows the current state, so a channel that closes turns false again, while everOpened
        // below keeps true for good. A channel without a label is filed under the empty string.
        self->open[label ? label.get() : ""] = open;
        self->everOpened = self->everOpened || open;
        self->touch();
    }
    static void text(GstWebRTCDataChannel* channel, const gchar* message, gpointer data) {
        auto* self = of(data);
        gchar* copied = nullptr;
        g_object_get(channel, "label", &copied, nullptr);
        gst::GCharOwned label(copied);
        std::lock_guard lock(self->mutex);
        self->received[label ? label.get() : ""].push_back(message ? message : "");
        self->touch();
    }
    // Binary messages go through text(), so both kinds end up in the same list for their label, in
    // order of arrival.
    static void binary(GstWebRTCDataChannel* channel, GBytes* bytes, gpointer data) {
        gsize size = 0;
        auto* raw = static_cast<const char*>(bytes ? g_bytes_get_data(bytes, &size) : nullptr);
        std::string message(raw ? raw : "", size);
        text(channel, message.c_str(), data);
    }
    static GstFlowReturn sample(GstAppSink* sink, gpointer data) {
        auto* self = of(data);
        // Pulling can give null, for instance at end of stream; that is no error for the flow.
        gst::GstSampleOwned sample(gst_app_sink_pull_sample(sink));
        if (!sample) return GST_FLOW_OK;
        GstBuffer* buffer = gst_sample_get_buffer(sample.get());
        GstMapInfo map;
        if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            // The bytes are copied while the buffer is mapped, because the mapping ends before the
            // unit is stored.
            Bytes unit(map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
            std::lock_guard lock(self->mutex);
            self->accessUnits.push_back(std::move(unit));
            self->arrivals.push_back(std::chrono::steady_clock::now());
            // Takes the timestamp and clears it in one step. If the depayloader emitted a second
            // unit with no new packet in between, that unit gets no timestamp instead of a
            // borrowed one.
            self->unitTimestamps.push_back(std::exchange(self->depayloading, std::nullopt));
            self->touch();
        }
        return GST_FLOW_OK;
    }
    // Builds the receiving branch for a new stream: depayloader, then appsink. The link to
    // webrtcbin's pad comes last, so that probes, signal handler and element states are in place
    // before the first packet flows.
    static void padAdded(GstElement*, GstPad* pad, gpointer data) {
        auto* self = of(data);
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        GstElement* depayloader = gst_element_factory_make("rtph264depay", nullptr);
        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        gst::GstCapsOwned caps(gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au"));
        // The caps ask for one complete access unit per buffer, with start codes. emit-signals is
        // off by default and new-sample would not fire without it; sync is off so that arrivals
        // show when a unit was ready, not when it was due for display.
        g_object_set(sink, "caps", caps.get(), "emit-signals", TRUE, "sync", FALSE, nullptr);
        g_signal_connect(sink, "new-sample", G_CALLBACK(&State::sample), self);
        gst_bin_add_many(GST_BIN(self->pipeline.get()), depayloader, sink, nullptr);
        gst_element_link(depayloader, sink);
        gst::GstRef<GstPad> input(gst_element_get_static_pad(depayloader, "sink"));
        gst_pad_add_probe(input.get(), GST_PAD_PROBE_TYPE_BUFFER, &State::depayProbe, self, nullptr);
        self->watchWire();
        // The downstream element starts first, so the depayloader has a running sink to push into.
        gst_element_sync_state_with_parent(sink);
        gst_element_sync_state_with_parent(depayloader);
        gst_pad_link(pad, input.get());
    }

    // Takes over the reference that create-data-channel returned. The caller holds the mutex,
    // since callbacks may already be running.
    void watch(GstWebRTCDataChannel* channel, const std::string& label) {
        channels[label].reset(channel);
        g_signal_connect(channel, "notify::ready-state", G_CALLBACK(&State::channelState), this);
        g_signal_connect(channel, "on-message-string", G_CALLBACK(&State::text), this);
        g_signal_connect(channel, "on-message-data", G_CALLBACK(&State::binary), this);
    }
};

namespace {

// Waits for a promise and returns its reply's copy: an empty structure when it succeeded without one,
// nullptr when it failed.
gst::GstStructureOwned await(GstElement* webrtc, const char* signal, gpointer argument) {
    // Blocks the calling thread until the element answers, so it must not run on one of the
    // element's own threads.
    gst::GstPromiseOwned promise(gst_promise_new());
    if (argument)
        g_signal_emit_by_name(webrtc, signal, argument, promise.get());
    else
        g_signal_emit_by_name(webrtc, signal, nullptr, promise.get());
    gst::GstStructureOwned copy;
    if (gst_promise_wait(promise.get()) == GST_PROMISE_RESULT_REPLIED) {
        const GstStructure* reply = gst_promise_get_reply(promise.get());
        if (!reply)
            copy.reset(gst_structure_new_empty("reply"));
        else if (!gst_structure_has_field(reply, "error"))
            copy.reset(gst_structure_copy(reply));
    }
    return copy;
}

}  // namespace

WebrtcbinViewer::WebrtcbinViewer(Options options) : state_(std::make_shared<State>()) {
    gst_init(nullptr, nullptr);
    auto& s = *state_;
    s.options = std::move(options);
    // A new pipeline has a floating reference; sinking it turns that into one the holder owns.
    s.pipeline.reset(static_cast<GstElement*>(gst_object_ref_sink(gst_pipeline_new(nullptr))));
    s.webrtc = gst_element_factory_make("webrtcbin", nullptr);
    gst_bin_add(GST_BIN(s.pipeline.get()), s.webrtc);
    // With everything bundled on one transport, video and data channels arrive through the same
    // socket, which is why isVideo() has to filter.
    gst_util_set_object_arg(G_OBJECT(s.webrtc), "bundle-policy", "max-bundle");
    g_object_set(s.webrtc, "latency", guint(s.options.latencyMs), nullptr);
    GstWebRTCICE* copiedIce = nullptr;
    g_object_get(s.webrtc, "ice-agent", &copiedIce, nullptr);
    gst::GstRef<GstWebRTCICE> ice(copiedIce);
    NiceAgent* copiedAgent = nullptr;
    g_object_get(ice.get(), "agent", &copiedAgent, nullptr);
    gst::GObjectRef<NiceAgent> agent(copiedAgent);
    NiceAddress address;
    nice_address_init(&address);
    nice_address_set_from_string(&address, s.options.address.c_str());
    // Must happen before gathering starts: with an address given, the agent gathers on it and does
    // not go through all the machine's interfaces.
    nice_agent_add_local_address(agent.get(), &address);
    // The test's viewer asks no router for anything either.
    g_object_set(agent.get(), "upnp", FALSE, nullptr);

    g_signal_connect(s.webrtc, "on-ice-candidate", G_CALLBACK(&State::candidate), &s);
    g_signal_connect(s.webrtc, "notify::ice-gathering-state", G_CALLBACK(&State::gathering), &s);
    g_signal_connect(s.webrtc, "pad-added", G_CALLBACK(&State::padAdded), &s);
    // Pairs with takeOver() in the callbacks. It has to follow the setup above and precede the
    // state change, which starts the threads that read that setup.
    gst::handOver(&s);
    gst_element_set_state(s.pipeline.get(), GST_STATE_PLAYING);

    if (!s.options.videoCodecs.empty()) {
        gst::GstCapsOwned caps(gst_caps_new_empty());
        for (const auto& codec : s.options.videoCodecs) {
            GstStructure* structure =
                gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
                                  codec.name.c_str(), "payload", G_TYPE_INT, codec.payloadType, "clock-rate", G_TYPE_INT,
                                  90000, nullptr);
            std::istringstream in(codec.parameters);
            std::string pair;
            // Each key=value pair becomes a string field of the caps:
            // "packetization-mode=1;profile-level-id=42e01f" gives two fields, with the values "1"
            // and "42e01f". A piece without '=' is skipped, and an empty parameter string adds
            // nothing.
            while (std::getline(in, pair, ';')) {
                auto equals = pair.find('=');
                if (equals != std::string::npos)
                    gst_structure_set(structure, pair.substr(0, equals).c_str(), G_TYPE_STRING,
                                      pair.substr(equals + 1).c_str(), nullptr);
            }
            gst_caps_append_structure(caps.get(), structure);  // the caps take the structure over
        }
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_signal_emit_by_name(s.webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps.get(),
                              &transceiver);
        gst::GstRef<GstWebRTCRTPTransceiver> added(transceiver);
    }
    // The channels are created before offer() is called, because webrtcbin puts a data section
    // into the offer only if a channel exists by then.
    for (const auto& channel : s.options.channels) {
        gst::GstStructureOwned init(
            gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, gboolean(channel.ordered), nullptr));
        if (channel.maxPacketLifeTime)
            gst_structure_set(init.get(), "max-packet-lifetime", G_TYPE_INT, *channel.maxPacketLifeTime, nullptr);
        GstWebRTCDataChannel* made = nullptr;
        g_signal_emit_by_name(s.webrtc, "create-data-channel", channel.label.c_str(), init.get(), &made);
        if (!made) throw std::runtime_error("the viewer could not open channel " + channel.label);
        // The pipeline is already running, so even the constructor needs the lock to touch the
        // channel map.
        std::lock_guard lock(s.mutex);
        s.watch(made, channel.label);
    }
}

WebrtcbinViewer::~WebrtcbinViewer() {
    // Waits for the streaming threads to stop, which has to come before the members they use are
    // torn down.
    gst_element_set_state(state_->pipeline.get(), GST_STATE_NULL);
    // The element's threads are stopped: taking the lock once makes what they wrote under it ours.
    { std::lock_guard lock(state_->mutex); }
    // Something else may still hold a reference to a channel; without this its handlers could fire
    // with a pointer to a destroyed State.
    for (auto& [label, channel] : state_->channels) g_signal_handlers_disconnect_by_data(channel.get(), state_.get());
    state_->channels.clear();
    state_->pipeline.reset();
}

// Creates the offer, applies it locally, which starts gathering, and waits up to 20 seconds for
// that to finish. The text is taken from the created offer, and the collected candidates are then
// written into it. A failed step throws.
std::string WebrtcbinViewer::offer() {
    auto& s = *state_;
    auto reply = await(s.webrtc, "create-offer", nullptr);
    if (!reply) throw std::runtime_error("the viewer made no offer");
    GstWebRTCSessionDescription* copied = nullptr;
    gst_structure_get(reply.get(), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &copied, nullptr);
    gst::SessionDescriptionOwned offer(copied);
    if (!offer) throw std::runtime_error("the viewer made no offer");
    auto set = await(s.webrtc, "set-local-description", offer.get());
    std::string sdp = gst::GCharOwned(gst_sdp_message_as_text(offer->sdp)).get();
    if (!set) throw std::runtime_error("the viewer could not set its offer");
    if (!waitUntil(
            [&] {
                std::lock_guard lock(s.mutex);
                return s.gathered;
            },
            std::chrono::seconds(20)))
        throw std::runtime_error("the viewer's gathering did not complete");
    std::lock_guard lock(s.mutex);
    return gst::withCandidates(sdp, s.candidates, true);
}

std::optional<std::string> WebrtcbinViewer::setAnswer(const std::string& sdp) {
    gst::GstSdpMessageOwned message;
    // Text that does not parse is reported apart from a description that parses but that webrtcbin
    // turns down.
    if (gst_sdp_message_new_from_text(sdp.c_str(), platform::outParam(message)) != GST_SDP_OK) return "not a description";
    // The description takes the message over.
    gst::SessionDescriptionOwned answer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message.release()));
    if (!await(state_->webrtc, "set-remote-description", answer.get())) return "the viewer refused the answer";
    return std::nullopt;
}

bool WebrtcbinViewer::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    // The condition may read this viewer (and so take its lock): it runs outside the lock, and the
    // wait wakes on every change or after a short while.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so a zero timeout still succeeds if it already
    // holds, and it gets one more test after the last wait.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock lock(state_->mutex);
        // A change between the test and this wait would go unnoticed; the 20 ms limit bounds that
        // delay. It also means the call can overrun its timeout by about that much.
        state_->changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}

bool WebrtcbinViewer::channelOpen(const std::string& label) const {
    std::lock_guard lock(state_->mutex);
    // A label that has reported no state yet counts as closed.
    auto found = state_->open.find(label);
    return found != state_->open.end() && found->second;
}

bool WebrtcbinViewer::everOpened() const {
    std::lock_guard lock(state_->mutex);
    return state_->everOpened;
}

void WebrtcbinViewer::send(const std::string& label, const std::string& text) {
    GstWebRTCDataChannel* channel = nullptr;
    {
        std::lock_guard lock(state_->mutex);
        // An unknown label throws std::out_of_range. The pointer stays valid after unlocking
        // because the map keeps its reference until the destructor.
        channel = state_->channels.at(label).get();
    }
    // Sent without the lock, as the channel's callbacks take the same mutex.
    gst_webrtc_data_channel_send_string(channel, text.c_str());
}

std::vector<std::string> WebrtcbinViewer::received(const std::string& label) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->received.find(label);
    return found == state_->received.end() ? std::vector<std::string>{} : found->second;
}

std::vector<std::chrono::steady_clock::time_point> WebrtcbinViewer::arrivals() const {
    std::lock_guard lock(state_->mutex);
    return state_->arrivals;
}

// Goes from unit index to RTP timestamp to the recorded packet times. The result is empty if the
// index is past the end, the unit has no timestamp, or no packet record exists for it.
std::optional<WebrtcbinViewer::WireArrival> WebrtcbinViewer::wireArrival(std::size_t unit) const {
    std::lock_guard lock(state_->mutex);
    if (unit >= state_->unitTimestamps.size() || !state_->unitTimestamps[unit]) return std::nullopt;
    auto found = state_->wire.find(*state_->unitTimestamps[unit]);
    if (found == state_->wire.end()) return std::nullopt;
    return found->second;
}

std::vector<Bytes> WebrtcbinViewer::accessUnits() const {
    std::lock_guard lock(state_->mutex);
    return state_->accessUnits;
}

}  // namespace quendrift::testing
