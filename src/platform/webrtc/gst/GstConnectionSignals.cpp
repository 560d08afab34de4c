// What the pipeline's elements report from their own threads, handed over to the connection on the
// engine's loop: candidates, gathering and ICE states, the selected pair, the viewer's data channels,
// the bus's messages, and the DTLS certificate check that guards everything the viewer sends.

#include "platform/webrtc/gst/GstConnection.hpp"

#include "platform/Log.hpp"
#include "platform/webrtc/gst/CallbackData.hpp"

#include <algorithm>

namespace quendrift::platform::webrtc::gst {

// Each handler gets a reference to the core as its user data, not to the connection. The elements
// call from their own threads, and the core's post() runs the given function on the loop with the
// connection as its argument, so connection state is touched there and not in the handler.
void GstConnection::connectSignals() {
    connectSignal(pipeline_.agent(), "new-selected-pair-full", G_CALLBACK(&GstConnection::selectedPair), core_);

    GstElement* webrtc = pipeline_.webrtc();
    connectSignal(webrtc, "on-ice-candidate", G_CALLBACK(&GstConnection::iceCandidate), core_);
    connectSignal(webrtc, "notify::ice-gathering-state", G_CALLBACK(&GstConnection::gatheringChanged), core_);
    connectSignal(webrtc, "notify::ice-connection-state", G_CALLBACK(&GstConnection::iceChanged), core_);
    connectSignal(webrtc, "on-data-channel", G_CALLBACK(&GstConnection::dataChannel), core_);
    // The DTLS decoders are created deep inside the WebRTC element, so the outer bin's deep signal
    // is what finds them. A decoder created before this connection is made would have neither its
    // certificate nor its pads watched.
    connectSignal(pipeline_.bin(), "deep-element-added", G_CALLBACK(&GstConnection::elementAdded), core_);
    // Errors reach the log; elements added while playing ask the pipeline to compute its latency again.
    GstRef<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline_.bin())));
    // A sync handler runs in the thread that posts the message. Since it drops every message,
    // nothing piles up in the bus's queue and no loop has to read it.
    gst_bus_set_sync_handler(
        bus.get(),
        [](GstBus*, GstMessage* handed, gpointer data) -> GstBusSyncReply {
            // Dropped messages are the handler's to release.
            GstMessageOwned message(handed);
            auto& core = signalData<CoreRef>(data);
            if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_LATENCY) {
                // The recalculation goes through the whole pipeline, so it runs on the loop and
                // not in the posting thread. By then the connection may have closed, which is why
                // closed() is asked there.
                core->post([](GstConnection& self) {
                    if (!self.closed()) gst_bin_recalculate_latency(GST_BIN(self.pipeline_.bin()));
                });
            } else if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
                GErrorOwned error;
                gst_message_parse_error(message.get(), outParam(error), nullptr);
                Log("webrtc").error("engine: ", error && error->message ? error->message : "error");
            }
            return GST_BUS_DROP;
        },
        callbackData(core_), &releaseData<CoreRef>);
}

void GstConnection::iceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    // A null candidate, an empty one and one with a .local name all come out empty and end here.
    auto text = candidateText(candidate ? candidate : "");
    if (text.empty()) return;
    signalData<CoreRef>(data)->post([mline, text](GstConnection& self) {
        IceCandidate found{text, self.midOf(int(mline)), int(mline)};
        {
            // The candidate is stored before the observer hears of it, so whoever reads
            // candidates_ during the callback finds it. The lock ends first, so the callback can
            // call back into the connection.
            std::lock_guard lock(self.mutex_);
            self.candidates_.push_back(found);
        }
        self.notify([&](PeerConnectionObserver& o) { o.onIceCandidate(self, found); });
    });
}

void GstConnection::gatheringChanged(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCICEGatheringState state{};
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    signalData<CoreRef>(data)->post([state](GstConnection& self) {
        IceGatheringState ours = state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE    ? IceGatheringState::complete
                                 : state == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING ? IceGatheringState::gathering
                                                                                     : IceGatheringState::fresh;
        {
            std::lock_guard lock(self.mutex_);
            // Different element states can map to the same one of ours, since whatever is neither
            // complete nor gathering counts as fresh. A repeat is not reported.
            if (self.gathering_ == ours) return;
            self.gathering_ = ours;
        }
        self.notify([&](PeerConnectionObserver& o) { o.onIceGatheringStateChange(self, ours); });
    });
}

void GstConnection::iceChanged(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCICEConnectionState state{};
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    signalData<CoreRef>(data)->post([state](GstConnection& self) {
        // refuse() has the last word: a state that the element reports afterwards, such as
        // connected, must not replace failed.
        if (self.core_->refused) return;
        // The cast relies on both enums listing their states in the same order. The clamp keeps a
        // number outside the range at its nearer end, so one above closed becomes closed.
        self.reportIce(static_cast<IceConnectionState>(std::clamp(int(state), 0, int(IceConnectionState::closed))));
    });
}

void GstConnection::reportIce(IceConnectionState state) {
    if (iceState_.exchange(state) == state) return;
    connected_ = state == IceConnectionState::connected || state == IceConnectionState::completed;
    // A viewer that has just connected has no earlier picture to build on, so the next one must be
    // a key frame. wireVideo() sets videoReady_ last, so videoOut_ exists once the flag reads
    // true.
    if (connected_ && videoReady_) videoOut_->keyFrameRequested = true;
    notify([&](PeerConnectionObserver& o) { o.onIceConnectionStateChange(*this, state); });
}

void GstConnection::selectedPair(NiceAgent* agent, guint, guint component, NiceCandidate* local, NiceCandidate* remote,
                                 gpointer data) {
    if (component != 1 || !local || !remote) return;
    GCharOwned localText(nice_agent_generate_local_candidate_sdp(agent, local));
    // The function only writes a candidate as SDP text, so it serves for the remote one too.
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

void GstConnection::dataChannel(GstElement*, GObject* object, gpointer data) {
    auto& core = signalData<CoreRef>(data);
    if (!core->passes() || !object) return;
    auto channel = std::make_shared<GstDataChannel>(core->loop, GST_WEBRTC_DATA_CHANNEL(object));
    // The signals are connected in the element's thread before the channel is announced, so an
    // early message is held by the channel until an observer is set. This cannot move into the
    // constructor, because start() takes a weak reference, which needs the shared_ptr to exist.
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

void GstConnection::elementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
    GstElementFactory* factory = gst_element_get_factory(element);
    // The factory's name is compared because an instance has a name of its own, such as
    // "dtlsdec0".
    if (!factory || std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) != "dtlsdec") return;
    auto& core = signalData<CoreRef>(data);
    connectSignal(element, "notify::peer-pem", G_CALLBACK(&GstConnection::peerCertificate), core);
    connectSignal(element, "pad-added", G_CALLBACK(&GstConnection::decoderPadAdded), core);
    // Pads that already exist raise no pad-added signal, so they are guarded here. The signal is
    // connected first, so a pad added in between is not missed.
    gst_element_foreach_src_pad(
        element,
        [](GstElement*, GstPad* pad, gpointer user) -> gboolean {
            guardPad(pad, signalData<CoreRef>(user));
            return TRUE;
        },
        data);
}

void GstConnection::decoderPadAdded(GstElement*, GstPad* pad, gpointer data) {
    // Only the output is guarded. The handshake that brings the certificate comes in through the
    // sink pad, which must stay open.
    if (GST_PAD_IS_SRC(pad)) guardPad(pad, signalData<CoreRef>(data));
}

void GstConnection::guardPad(GstPad* pad, const CoreRef& core) {
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer user) -> GstPadProbeReturn {
            // The question is asked again for each buffer or buffer list, so a changed answer
            // takes effect without touching the probe.
            return signalData<CoreRef>(user)->passes() ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
        },
        callbackData(core), &releaseData<CoreRef>);
}

void GstConnection::peerCertificate(GstElement* decoder, GParamSpec*, gpointer data) {
    auto& core = signalData<CoreRef>(data);
    gchar* pem = nullptr;
    g_object_get(decoder, "peer-pem", &pem, nullptr);
    GCharOwned owned(pem);
    if (!pem) return;
    std::vector<Fingerprint> expected;
    {
        // The fingerprints are copied so that the certificate is parsed and hashed without holding
        // the lock.
        std::lock_guard lock(core->mutex);
        expected = core->expected;
    }
    if (certificateMatches(pem, expected)) {
        core->verified = true;
        return;
    }
    // Only the first mismatch posts a refusal. The flag is set here and not on the loop, so ICE
    // reports that are already queued there see it as well.
    if (core->refused.exchange(true)) return;
    core->post([](GstConnection& self) { self.refuse(); });
}

void GstConnection::refuse() {
    Log("webrtc").error("the viewer's DTLS certificate does not match its offer's fingerprint; refused");
    connected_ = false;
    if (iceState_.exchange(IceConnectionState::failed) == IceConnectionState::failed) return;
    notify([&](PeerConnectionObserver& o) { o.onIceConnectionStateChange(*this, IceConnectionState::failed); });
}

}  // namespace quendrift::platform::webrtc::gst
