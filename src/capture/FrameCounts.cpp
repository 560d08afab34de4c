/*
 * Tallies a capture's frame events under a mutex and turns them into one text line per reporting
 * interval. The counting calls add to the current interval; the report closes it, takes the
 * tallies out and starts the next. Each line uses up one of a fixed number of reports, and once
 * these are spent the counting calls return without effect.
 */
#include "capture/FrameCounts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace quendrift {

const char* rawValue(FrameCount count) {
    switch (count) {
    case FrameCount::captureComplete: return "captureComplete";
    case FrameCount::captureStarted: return "captureStarted";
    case FrameCount::captureIdle: return "captureIdle";
    case FrameCount::workspaceDeferred: return "workspaceDeferred";
    case FrameCount::encodeUnavailable: return "encodeUnavailable";
    case FrameCount::encodeCreditBlocked: return "encodeCreditBlocked";
    case FrameCount::encodeSubmitted: return "encodeSubmitted";
    case FrameCount::encodeOutput: return "encodeOutput";
    case FrameCount::encodeDropped: return "encodeDropped";
    case FrameCount::encodeInvalidPayload: return "encodeInvalidPayload";
    case FrameCount::encodeFailed: return "encodeFailed";
    case FrameCount::hostSend: return "hostSend";
    case FrameCount::hostDropped: return "hostDropped";
    case FrameCount::lanHandoff: return "lanHandoff";
    case FrameCount::writeCompleted: return "writeCompleted";
    case FrameCount::ackMessages: return "ackMessages";
    case FrameCount::ackFrames: return "ackFrames";
    }
    return "";
}

std::optional<FrameCount> frameCountFromRawValue(std::string_view text) {
    // Searches the names that rawValue() writes, so the two directions cannot disagree.
    for (auto count : allFrameCounts)
        if (text == rawValue(count)) return count;
    return std::nullopt;
}

bool FrameCounts::enabledBy(const char* value) { return value && std::strcmp(value, "1") == 0; }

bool FrameCounts::enabled() {
    static const bool on = enabledBy(std::getenv("QUENDRIFT_DEV_FRAME_COUNTS"));
    return on;
}

FrameCounts::FrameCounts(std::string id, double createdAt) : id_(std::move(id)), lastReport_(createdAt) {}

void FrameCounts::count(FrameCount kind) {
    std::lock_guard lock(mutex_);
    if (reportsRemaining_ <= 0) return;
    ++counts_[kind];
}

void FrameCounts::countAcknowledgement(int frames, double latency) {
    std::lock_guard lock(mutex_);
    if (reportsRemaining_ <= 0) return;
    ++counts_[FrameCount::ackMessages];
    counts_[FrameCount::ackFrames] += frames;
    // A negative latency counts as zero, so it cannot pull the mean down.
    const double ms = std::max(latency * 1000, 0.0);
    ackTotalMs_ += ms;
    ackMaxMs_ = std::max(ackMaxMs_, ms);
}

std::optional<std::string> FrameCounts::report(double now, long writing, long inFlight) {
    std::map<FrameCount, long> counts;
    long interval = 0, mean = 0, max = 0;
    {
        std::lock_guard lock(mutex_);
        const double elapsed = now - lastReport_;
        // The negated comparison also refuses a NaN time.
        if (reportsRemaining_ <= 0 || !(elapsed >= minimumReportInterval)) return std::nullopt;
        interval = long(elapsed * 1000);
        auto messages = counts_.find(FrameCount::ackMessages);
        // The mean is per message, not per frame, and its fraction is cut: two messages of 10 and
        // 25 ms give 17.
        if (messages != counts_.end() && messages->second > 0) mean = long(ackTotalMs_ / double(messages->second));
        max = long(ackMaxMs_);
        // The tallies are moved out under the lock and the text is built after it, so counting
        // threads do not wait for string work. A moved-from map has unspecified content, hence the
        // explicit clear.
        counts = std::move(counts_);
        counts_.clear();
        --reportsRemaining_;
        lastReport_ = now;
        ackTotalMs_ = 0;
        ackMaxMs_ = 0;
    }
    std::string text;
    for (auto kind : allFrameCounts) {
        if (!text.empty()) text += ' ';
        auto found = counts.find(kind);
        text += rawValue(kind);
        text += '=';
        // A kind that did not occur has no entry and prints 0, so the fields of the line stay the
        // same.
        text += std::to_string(found == counts.end() ? 0 : found->second);
    }
    return "stream=" + id_ + " intervalMs=" + std::to_string(interval) + " " + text + " writing=" +
           std::to_string(writing) + " inFlight=" + std::to_string(inFlight) + " ackMeanMs=" + std::to_string(mean) +
           " ackMaxMs=" + std::to_string(max);
}

}  // namespace quendrift
