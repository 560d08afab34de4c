#pragma once

// The video sender's statistics: read on every few route checks, turned into the packets sent and lost
// since the previous sample (which feed the bitrate floor) and into the "video-quality" log, written
// when the sender's state changes, while it runs fast, or after a quiet while. Main queue only, except
// `read`, a pure function the engine's thread calls on its report.

#include "platform/Log.hpp"
#include "platform/webrtc/Engine.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quendrift {

class SenderStatistics {
public:
    struct Totals {
        double encode = 0, frames = 0, wait = 0, packets = 0;
    };
    // What one report says of the video sender.
    struct Sample {
        std::optional<std::int64_t> packetsSent, packetsLost, rttMilliseconds;
        Totals totals;
        double fps = 0;
        // Size, limitation reason and buckets of the available rate and the frame rate: a change here
        // is worth a line.
        std::string state;
        std::string detail, encoder;
    };
    // Packets sent and lost since the previous sample, and the mean encode and send wait per frame.
    struct Change {
        std::int64_t sent = 0, lost = 0;
        std::string timing;
    };

    // The sender's sample in `report`; nullopt when the report holds no sending video.
    static std::optional<Sample> read(const platform::webrtc::StatisticsReport& report);

    // One route check passed; true when the statistics are to be read on this one.
    bool checked();
    // The change since the previous sample; the first sample (or counters that went back) changes nothing.
    Change take(const Sample& sample);
    // Writes the sender's line of panel `panel` when it is due; `lossy` and `floor` as the floor saw them.
    void log(const Sample& sample, const Change& change, bool lossy, std::int64_t floor, std::int64_t panel);

private:
    int checks_ = 0;
    std::optional<std::int64_t> lastSent_, lastLost_;
    std::optional<Totals> lastTotals_;
    std::string lastState_;
    int lastLogCheck_ = 0;
    Log logger_{"video-quality"};
};

}  // namespace quendrift
