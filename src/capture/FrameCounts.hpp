#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quendrift {

// What happens to a capture's frames along the whole pipeline, in the order of the report line.
enum class FrameCount {
    captureComplete,       // a screen frame with status complete arrived
    captureStarted,        // a screen frame with status started arrived
    captureIdle,           // a screen frame with status idle arrived
    workspaceDeferred,     // the frame gate held a picture back
    encodeUnavailable,     // a picture found no encoder, or encoding paused
    encodeCreditBlocked,   // a picture found no encode credit
    encodeSubmitted,       // a picture went to the encoder
    encodeOutput,          // the encoder delivered a frame
    encodeDropped,         // the encoder dropped a frame or delivered no sample
    encodeInvalidPayload,  // an encoded sample could not be made into a frame
    encodeFailed,          // submitting or encoding reported an error
    hostSend,              // the LAN video sender received a frame
    hostDropped,           // the sender dropped a frame instead of sending it
    lanHandoff,            // the sender handed a frame to the connection
    writeCompleted,        // the connection finished writing a frame
    ackMessages,           // a viewer acknowledgement message arrived
    ackFrames,             // frames acknowledged, summed over messages
};

inline constexpr std::array<FrameCount, 17> allFrameCounts = {
    FrameCount::captureComplete,   FrameCount::captureStarted,       FrameCount::captureIdle,
    FrameCount::workspaceDeferred, FrameCount::encodeUnavailable,    FrameCount::encodeCreditBlocked,
    FrameCount::encodeSubmitted,   FrameCount::encodeOutput,         FrameCount::encodeDropped,
    FrameCount::encodeInvalidPayload, FrameCount::encodeFailed,      FrameCount::hostSend,
    FrameCount::hostDropped,       FrameCount::lanHandoff,           FrameCount::writeCompleted,
    FrameCount::ackMessages,       FrameCount::ackFrames,
};

// The counter's name in the report line.
const char* rawValue(FrameCount count);
std::optional<FrameCount> frameCountFromRawValue(std::string_view text);

// The frame counters of one capture, a development aid: on only when the process starts with
// QUENDRIFT_DEV_FRAME_COUNTS=1. The periodic report writes at most one line a second and 60 lines in
// all (at debug level: QUENDRIFT_LOG_DEBUG=1 shows them); after the 60th the counters stop. Any thread.
class FrameCounts {
public:
    static constexpr int reportLimit = 60;
    static constexpr double minimumReportInterval = 1;

    // Whether an environment value switches frame counts on: exactly "1".
    static bool enabledBy(const char* value);
    // Read from the environment once per process; later changes have no effect.
    static bool enabled();

    // `createdAt`: uptime seconds, the start of the first report's interval.
    FrameCounts(std::string id, double createdAt);

    const std::string& id() const { return id_; }

    void count(FrameCount kind);
    // One acknowledgement message for `frames` frames, the newest sent `latency` seconds ago.
    void countAcknowledgement(int frames, double latency);
    // The report line when one is due (a second or more since the last, reports left), and then the
    // counters start afresh; nothing otherwise, with nothing reset.
    std::optional<std::string> report(double now, long writing, long inFlight);

private:
    const std::string id_;
    std::mutex mutex_;
    std::map<FrameCount, long> counts_;
    double ackTotalMs_ = 0;
    double ackMaxMs_ = 0;
    double lastReport_;
    int reportsRemaining_ = reportLimit;
};

}  // namespace quendrift
