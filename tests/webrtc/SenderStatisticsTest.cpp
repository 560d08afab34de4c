/*
 * Builds statistics reports by hand and follows them through three stages: a static read turns a
 * report into an optional sample, take compares that sample with the one before it, and log
 * decides whether the two deserve a line. read depends on its report alone, while take, log and
 * checked work on an object that remembers earlier calls, so the order of samples matters. In the
 * logging loop, checked decides which checks go on to the other two.
 */
#include "support/LogRecorder.hpp"
#include "webrtc/SenderStatistics.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using namespace platform::webrtc;

// The totals derive from sent, so the timings between two reports can be worked out by hand. For
// sent = 400 there are 200 encoded frames, 2 s of encoding and 4 s of send delay.
StatisticsReport report(std::int64_t sent, std::int64_t lost, double fps, std::optional<StatisticValue> available) {
    StatisticsReport made;
    made["out"] = {"out", "outbound-rtp", 0,
                   {{"frameWidth", std::int64_t(1280)}, {"frameHeight", std::int64_t(720)},
                    {"qualityLimitationReason", std::string("bandwidth")}, {"packetsSent", sent},
                    {"framesEncoded", std::int64_t(sent / 2)}, {"totalEncodeTime", double(sent) / 200},
                    {"totalPacketSendDelay", double(sent) / 100}, {"framesPerSecond", fps},
                    {"targetBitrate", std::int64_t(2'000'000)}, {"encoderImplementation", std::string("x264")}}};
    // The 999 matches no loss figure passed by the tests, so a reader that took the audio entry
    // would fail the checks on packetsLost.
    made["audio"] = {"audio", "remote-inbound-rtp", 0, {{"kind", std::string("audio")}, {"packetsLost", std::int64_t(999)}}};
    made["video"] = {"video", "remote-inbound-rtp", 0,
                     {{"kind", std::string("video")}, {"packetsLost", lost}, {"roundTripTime", 0.0125}}};
    if (available) made["pair"] = {"pair", "candidate-pair", 0, {{"availableOutgoingBitrate", *available}}};
    return made;
}

// The sample names the sender's state in buckets, so that small wobbles make no new line; the video
// loss is the viewer's video report, never its sound's.
TEST(SenderStatisticsTest, ReportsAreReadIntoBucketedStates) {
    // The buckets are named by their lower bound: 19.5 fps falls in >=7 and 60 in >=45. The rate
    // bucket follows the available estimate, since the target of 2'000'000 is the same in each
    // case while the bucket changes.
    const struct {
        const char* name;
        double fps;
        std::optional<StatisticValue> available;
        const char* state;
        const char* available_;
    } cases[] = {
        {"slow, no estimate", 5, std::nullopt, "1280x720 limit=bandwidth rate>=0M fps>=0", "-"},
        {"integer estimate of 3 Mbit/s", 19.5, StatisticValue(std::int64_t(3'000'000)),
         "1280x720 limit=bandwidth rate>=2M fps>=7", "3000000"},
        {"fractional estimate of 9.5 Mbit/s", 60, StatisticValue(9.5e6), "1280x720 limit=bandwidth rate>=8M fps>=45",
         "9.5e+06"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sample = SenderStatistics::read(report(400, 7, c.fps, c.available));
        ASSERT_TRUE(sample);
        EXPECT_EQ(sample->state, c.state);
        EXPECT_NE(sample->detail.find(std::string("available=") + c.available_), std::string::npos) << sample->detail;
        EXPECT_EQ(sample->packetsSent, 400);
        EXPECT_EQ(sample->packetsLost, 7);
        // 0.0125 s is 12.5 ms, and the half is dropped, not rounded up to 13.
        EXPECT_EQ(sample->rttMilliseconds, 12);
        EXPECT_EQ(sample->encoder, "x264");
    }
    auto noVideo = report(400, 7, 30, std::nullopt);
    noVideo["out"].values.erase("frameWidth");
    EXPECT_FALSE(SenderStatistics::read(noVideo)) << "no outbound video yet";
}

// The change since the previous sample: nothing on the first, never negative when counters go back.
TEST(SenderStatisticsTest, ChangesCountFromThePreviousSample) {
    SenderStatistics statistics;
    auto first = statistics.take(*SenderStatistics::read(report(1000, 10, 30, std::nullopt)));
    EXPECT_EQ(first.sent, 0);
    EXPECT_EQ(first.lost, 0);
    EXPECT_EQ(first.timing, "encode=-ms wait=-ms");
    auto second = statistics.take(*SenderStatistics::read(report(1600, 40, 30, std::nullopt)));
    EXPECT_EQ(second.sent, 600);
    EXPECT_EQ(second.lost, 30);
    // Between the two reports 300 more frames took 3 s to encode and 600 more packets waited 6 s,
    // so both averages are 10 ms.
    EXPECT_EQ(second.timing, "encode=10ms wait=10ms");
    auto reset = statistics.take(*SenderStatistics::read(report(100, 2, 30, std::nullopt)));
    EXPECT_EQ(reset.sent, 0);
    EXPECT_EQ(reset.lost, 0);
    EXPECT_EQ(reset.timing, "encode=-ms wait=-ms") << "totals that went back give no timing";
}

// A steady, slow sender is written once a quarter of a minute of checks; a changed or fast one at once.
TEST(SenderStatisticsTest, UnchangedSlowSendersAreLoggedRarely) {
    testing::LogRecorder log;
    SenderStatistics statistics;
    auto slow = *SenderStatistics::read(report(100, 0, 5, std::nullopt));
    auto fast = *SenderStatistics::read(report(100, 0, 25, std::nullopt));
    auto lines = [&] {
        std::size_t count = 0;
        for (const auto& line : log.lines()) count += line.message.rfind("WebRTC sender panel=2 ", 0) == 0;
        return count;
    };
    int reads = 0;
    for (int check = 1; check <= 60; ++check) {
        if (!statistics.checked()) continue;
        ++reads;
        // The same sample is taken each time, so its counters never advance, which is why the text
        // checked below has lost=0/0 and no timings.
        statistics.log(slow, statistics.take(slow), false, 4'000'000, 2);
    }
    EXPECT_EQ(reads, 20) << "every third check";
    EXPECT_EQ(lines(), 2u) << "at check 3, then 30 checks later";
    EXPECT_TRUE(log.contains("WebRTC sender panel=2 1280x720 limit=bandwidth rate>=0M fps>=0 target=2000000"));
    EXPECT_TRUE(log.contains("lost=0/0 rtt=12ms encode=-ms wait=-ms floor=4000000 encoder=x264"));
    statistics.log(slow, {}, true, 4'000'000, 2);
    EXPECT_EQ(lines(), 3u) << "lossy is a new state";
    statistics.log(fast, {}, false, 4'000'000, 2);
    // This call repeats the state of the one before, so only the speed can explain its line.
    statistics.log(fast, {}, false, 4'000'000, 2);
    EXPECT_EQ(lines(), 5u) << "a fast sender each time";
}

}  // namespace
}  // namespace quendrift
