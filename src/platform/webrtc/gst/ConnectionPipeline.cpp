#include "platform/webrtc/gst/ConnectionPipeline.hpp"

#include "platform/Log.hpp"
#include "platform/webrtc/gst/GstEngineRules.hpp"

namespace quendrift::platform::webrtc::gst {

bool ConnectionPipeline::build(const Configuration& configuration, const std::vector<std::string>& addresses) {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    if (!pipeline) return false;
    pipeline_.reset(static_cast<GstElement*>(gst_object_ref_sink(pipeline)));
    webrtc_ = gst_element_factory_make("webrtcbin", "webrtc");
    if (!webrtc_) return false;
    gst_bin_add(GST_BIN(pipeline_.get()), webrtc_);
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    if (configuration.iceTransportPolicy == Configuration::IceTransportPolicy::relay)
        gst_util_set_object_arg(G_OBJECT(webrtc_), "ice-transport-policy", "relay");
    bool stunSet = false;
    std::string overTls;
    for (const auto& server : configuration.iceServers) {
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
        g_object_set(ice_.get(), "ice-tcp", gboolean(!configuration.disableTcpCandidates), nullptr);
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
    for (const auto& text : addresses) {
        NiceAddress address;
        nice_address_init(&address);
        if (nice_address_set_from_string(&address, text.c_str())) nice_agent_add_local_address(agent_.get(), &address);
    }
    return true;
}

bool ConnectionPipeline::play() { return gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE; }

void ConnectionPipeline::stop() {
    if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
}

GstElement* ConnectionPipeline::addVideoBranch(int payloadType) {
    // The encoder's access units go straight to the packetizer, which reads the parameter sets
    // itself: a parser in between costs every frame a second scan of its bytes on the way out.
    GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
    GstElement* payloader = gst_element_factory_make("rtph264pay", nullptr);
    if (!appsrc || !payloader) {
        // Still floating: sunk into an owner, each goes with it.
        for (GstElement* made : {appsrc, payloader})
            if (made) GstRef<GstElement> discarded(static_cast<GstElement*>(gst_object_ref_sink(made)));
        return nullptr;
    }
    GstCapsOwned h264(gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                                          G_TYPE_STRING, "au", nullptr));
    g_object_set(appsrc, "is-live", TRUE, "do-timestamp", TRUE, "format", GST_FORMAT_TIME, "caps", h264.get(), nullptr);
    gst_util_set_object_arg(G_OBJECT(appsrc), "leaky-type", "downstream");
    // The encoder writes the parameter sets once before the first slice of every key picture; the
    // packetizer adds none of its own. (Told to repeat them, it writes them before every slice of a
    // key picture, and a receiver that starts a picture at each parameter set cuts it apart.)
    g_object_set(payloader, "pt", guint(payloadType), "mtu", guint(1200), "config-interval", gint(0), nullptr);
    gst_util_set_object_arg(G_OBJECT(payloader), "aggregate-mode", "zero-latency");
    gst_bin_add_many(GST_BIN(pipeline_.get()), appsrc, payloader, nullptr);
    // The element matches the offer's video section with an unassociated transceiver of its kind
    // whose codecs it shares: the one of this pad, sending only, with the chosen codec.
    GstRef<GstPad> sinkPad(gst_element_request_pad_simple(webrtc_, "sink_%u"));
    if (!sinkPad) return nullptr;
    GstCapsOwned caps(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                          G_TYPE_STRING, "H264", "payload", G_TYPE_INT, payloadType, "clock-rate",
                                          G_TYPE_INT, 90000, "packetization-mode", G_TYPE_STRING, "1", nullptr));
    // Without the offer's profile-level-id: the packetizer writes the stream's own (its level
    // follows the picture size), which the element would otherwise refuse. The answer carries the
    // offer's parameters instead (see GstConnection::createAnswer).
    GstWebRTCRTPTransceiver* copied = nullptr;
    g_object_get(sinkPad.get(), "transceiver", &copied, nullptr);
    GstRef<GstWebRTCRTPTransceiver> target(copied);
    if (!target) return nullptr;
    g_object_set(target.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                 caps.get(), nullptr);
    GstRef<GstPad> sourcePad(gst_element_get_static_pad(payloader, "src"));
    if (!gst_element_link(appsrc, payloader) || gst_pad_link(sourcePad.get(), sinkPad.get()) != GST_PAD_LINK_OK) {
        Log("webrtc").error("the video branch could not be linked");
        return nullptr;
    }
    gst_element_sync_state_with_parent(payloader);
    gst_element_sync_state_with_parent(appsrc);
    return appsrc;
}

}  // namespace quendrift::platform::webrtc::gst
