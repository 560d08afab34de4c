/*
 * Condenses an engine statistics report into one sample, the differences from the previous sample
 * and a log line. read works on the report alone, while checked, take and log share the object's
 * counters. checked counts route checks and says when a read is due; log measures its pauses in
 * that same count. take replaces the remembered counters as it subtracts them, so each sample
 * should pass through it once and in order.
 */
#include "webrtc/SenderStatistics.hpp"

#include "webrtc/limits.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

namespace quendrift {

namespace rtc = platform::webrtc;

namespace {

using Values = std::map<std::string, rtc::StatisticValue>;

// Integer and floating values both come back as double; a missing key or a value of another type
// gives nullopt.
std::optional<double> number(const Values& values, const std::string& key) {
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
            // Without this branch a stream would print a bool as 1 or 0.
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, bool>)
                out << (v ? "true" : "false");
            else
                out << v;
        },
        value);
    return out.str();
}

std::string text(const Values& values, const std::string& key) {
    auto found = values.find(key);
    return found == values.end() ? "-" : described(found->second);
}

}  // namespace

std::optional<SenderStatistics::Sample> SenderStatistics::read(const rtc::StatisticsReport& report) {
    const Values* outbound = nullptr;
    const Values* remote = nullptr;
    std::optional<rtc::StatisticValue> available;
    for (const auto& [id, entry] : report) {
        // The frame width tells a video entry from an audio one. If several entries match, the
        // last in the report's order wins.
        if (entry.type == "outbound-rtp" && entry.values.count("frameWidth")) outbound = &entry.values;
        if (entry.type == "remote-inbound-rtp") {
            // The remote entry is recognised by its kind instead; the type is tested before
            // std::get, which would throw on another alternative.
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
    if (!outbound) return std::nullopt;
    Sample sample;
    // Stays empty when the counter is absent, so that take can tell "not reported" from zero; the
    // totals below use 0 instead.
    if (auto v = number(*outbound, "packetsSent")) sample.packetsSent = std::int64_t(*v);
    if (remote) {
        if (auto v = number(*remote, "packetsLost")) sample.packetsLost = std::int64_t(*v);
        // Seconds become whole milliseconds, cut off rather than rounded: 0.0456 gives 45.
        if (auto v = number(*remote, "roundTripTime")) sample.rttMilliseconds = std::int64_t(*v * 1000);
    }
    sample.totals = {number(*outbound, "totalEncodeTime").value_or(0), number(*outbound, "framesEncoded").value_or(0),
                     number(*outbound, "totalPacketSendDelay").value_or(0), number(*outbound, "packetsSent").value_or(0)};
    sample.fps = number(*outbound, "framesPerSecond").value_or(0);
    int rateBucket = 0;
    if (available) {
        double mbit = 0;
        if (auto* i = std::get_if<std::int64_t>(&*available)) mbit = double(*i) / 1e6;
        if (auto* d = std::get_if<double>(&*available)) mbit = *d / 1e6;
        // Each bucket is named by its lower bound, so 5.3 and 7.9 Mbit/s both read 4 and small
        // swings leave the state text unchanged.
        rateBucket = mbit < 1 ? 0 : mbit < 2 ? 1 : mbit < 4 ? 2 : mbit < 8 ? 4 : 8;
    }
    int fpsBucket = sample.fps < 7 ? 0 : sample.fps < 20 ? 7 : sample.fps < 45 ? 20 : 45;
    sample.state = text(*outbound, "frameWidth") + "x" + text(*outbound, "frameHeight") +
                   " limit=" + text(*outbound, "qualityLimitationReason") + " rate>=" + std::to_string(rateBucket) +
                   "M fps>=" + std::to_string(fpsBucket);
    // Raw figures stay out of `state`, because log compares that text and would otherwise see a
    // change on nearly every sample.
    sample.detail = "target=" + text(*outbound, "targetBitrate") +
                    " available=" + (available ? described(*available) : std::string("-")) +
                    " fps=" + text(*outbound, "framesPerSecond");
    sample.encoder = text(*outbound, "encoderImplementation");
    return sample;
}

bool SenderStatistics::checked() {
    ++checks_;
    // The first true comes on the call that completes a full interval, not on the very first call.
    return checks_ % webrtcLimits::statisticsEveryChecks == 0;
}

SenderStatistics::Change SenderStatistics::take(const Sample& sample) {
    Change change;
    // With either counter missing, the baselines stay as they are, and the next complete sample
    // covers the whole gap.
    if (sample.packetsSent && sample.packetsLost) {
        // On the first sample the fallback is the value itself, giving 0. Later, 1000 then 1500
        // gives 500, and a counter that fell gives 0 but still becomes the new baseline.
        change.sent = std::max<std::int64_t>(0, *sample.packetsSent - lastSent_.value_or(*sample.packetsSent));
        change.lost = std::max<std::int64_t>(0, *sample.packetsLost - lastLost_.value_or(*sample.packetsLost));
        lastSent_ = sample.packetsSent;
        lastLost_ = sample.packetsLost;
    }
    change.timing = "encode=-ms wait=-ms";
    // Both counts must have grown, which also keeps the divisions below from dividing by zero.
    if (lastTotals_ && lastTotals_->frames < sample.totals.frames && lastTotals_->packets < sample.totals.packets) {
        // Seconds per frame turned into milliseconds: 0.5 s more encoding over 50 more frames
        // gives 10. The wait is averaged over packets, not frames.
        auto encode = std::llround((sample.totals.encode - lastTotals_->encode) /
                                   (sample.totals.frames - lastTotals_->frames) * 1000);
        auto wait = std::llround((sample.totals.wait - lastTotals_->wait) /
                                 (sample.totals.packets - lastTotals_->packets) * 1000);
        change.timing = "encode=" + std::to_string(encode) + "ms wait=" + std::to_string(wait) + "ms";
    }
    lastTotals_ = sample.totals;
    return change;
}

void SenderStatistics::log(const Sample& sample, const Change& change, bool lossy, std::int64_t floor,
                           std::int64_t panel) {
    // Loss is part of the compared text, so its start and its end each cause a line.
    std::string state = sample.state + (lossy ? " lossy" : "");
    // A line is held back only when all three conditions hold; at or above the steady rate, every
    // sample is written.
    if (state == lastState_ && sample.fps < webrtcLimits::steadySenderLogFramesPerSecond &&
        checks_ - lastLogCheck_ < webrtcLimits::unchangedSenderLogChecks)
        return;
    lastState_ = state;
    lastLogCheck_ = checks_;
    std::string loss = "lost=" + std::to_string(change.lost) + "/" + std::to_string(change.sent) +
                       " rtt=" + (sample.rttMilliseconds ? std::to_string(*sample.rttMilliseconds) : std::string("-")) +
                       "ms " + change.timing + " floor=" + std::to_string(floor);
    logger_.info("WebRTC sender panel=", panel, " ", state, " ", sample.detail, " ", loss, " encoder=", sample.encoder);
}

}  // namespace quendrift
