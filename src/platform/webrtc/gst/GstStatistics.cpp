#include "platform/webrtc/gst/GstStatistics.hpp"

#include "platform/webrtc/gst/VideoOut.hpp"

#include <gst/webrtc/webrtc.h>

#include <cctype>
#include <mutex>
#include <string>
#include <string_view>

namespace quendrift::platform::webrtc::gst {

namespace {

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

}  // namespace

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

void addSenderStatistics(StatisticsReport& report, VideoOut& out, double targetBitrate) {
    std::lock_guard lock(out.mutex);
    bool outbound = false;
    for (auto& [id, entry] : report) {
        if (entry.type == "remote-inbound-rtp") entry.values["kind"] = std::string("video");
        if (entry.type != "outbound-rtp") continue;
        outbound = true;
    }
    if (!outbound && out.framesEncoded > 0) report["outbound-video"] = Statistics{"outbound-video", "outbound-rtp", 0, {}};
    for (auto& [id, entry] : report) {
        if (entry.type != "outbound-rtp") continue;
        auto& values = entry.values;
        values["kind"] = std::string("video");
        values["framesEncoded"] = out.framesEncoded;
        values["totalEncodeTime"] = out.totalEncodeTime;
        values["targetBitrate"] = targetBitrate;
        values["encoderImplementation"] = out.implementation;
        if (!values.count("packetsSent")) values["packetsSent"] = std::int64_t(0);
        if (!values.count("bytesSent")) values["bytesSent"] = out.bytesEncoded;
        if (out.framesEncoded > 0) {
            values["frameWidth"] = std::int64_t(out.frameWidth);
            values["frameHeight"] = std::int64_t(out.frameHeight);
            values["framesPerSecond"] = double(out.recentFrames.size());
        }
    }
}

}  // namespace quendrift::platform::webrtc::gst
