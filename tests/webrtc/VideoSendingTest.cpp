/*
 * Drives a VideoSending through its life and reads the results from the two ends it controls: the
 * formats asked of a recording source and the encoding parameters of a stored sender. start
 * supplies the source and attach the sender; after that, adapt takes viewer feedback and sampled
 * takes loss figures. Both can affect the encoder's limit, and the downscale in force decides
 * which one sets it.
 */
#include "platform/webrtc/StoredRtp.hpp"
#include "support/LogRecorder.hpp"
#include "webrtc/VideoSending.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace quendrift {
namespace {

using namespace platform::webrtc;

// Records the output formats asked of the screen source.
struct FormatSource final : VideoSource {
    void adaptOutputFormat(int w, int h, int fps) override { formats.push_back({w, h, fps}); }
    void capture(VideoFrame) override {}
    std::vector<std::array<int, 3>> formats;
};

struct VideoSendingTest : ::testing::Test {
    std::shared_ptr<FormatSource> source = std::make_shared<FormatSource>();
    std::shared_ptr<StoredRtpSender> sender = std::make_shared<StoredRtpSender>("video");
    VideoSending video{30, 1};

    // Returns a copy of the first encoding, so it has to be called again after a step to see the
    // new limits.
    RtpEncodingParameters encoding() const { return sender->parameters().encodings.front(); }
    static Json poor(std::int64_t n) { return Json{{"sample", n}, {"bps", 300'000}, {"fps", 5}, {"loss", 400}}; }
};

TEST_F(VideoSendingTest, SizeChangesScaleByTheDownscaleAtTheOfferedRate) {
    struct Case {
        int downscale, width, height;
        std::array<int, 3> expected;
    };
    // Sides are divided by the downscale, rounded down to an even number and kept at 16 or more:
    // 1000 / 3 gives 333 and then 332, while 20 / 2 gives 10 and is raised to 16.
    const Case cases[] = {{3, 1000, 600, {332, 200, 30}}, {2, 20, 20, {16, 16, 30}}, {1, 1279, 721, {1278, 720, 30}}};
    video.start(source, 640, 480);
    auto& formats = source->formats;
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0], (std::array<int, 3>{640, 480, 30}));
    video.adaptSize(640, 480);
    EXPECT_EQ(formats.size(), 1u) << "the same size changes nothing";
    for (const auto& c : cases) {
        video.setDownscale(c.downscale);
        video.adaptSize(c.width, c.height);
        EXPECT_EQ(formats.back(), c.expected);
    }
}

// The sender starts at the floor's limits; three lossy samples lower the floor and the encoder's limit
// with it, except while the quality profile shrinks the picture and sets a limit of its own.
TEST_F(VideoSendingTest, TheFloorMovesTheEncoderLimitOnlyAtFullSize) {
    video.start(source, 1280, 720);
    EXPECT_FALSE(video.adapt(poor(1), true, 0)) << "no sender yet";
    // A second floor serves as the model: it is fed the same loss as the video's first step down,
    // so the expected limits follow the ladder instead of being written out here.
    VideoBitrateFloor floor(30);
    EXPECT_EQ(video.attach(sender), floor.minimum());
    EXPECT_EQ(sender->parameters().degradationPreference, DegradationPreference::maintainResolution);
    EXPECT_EQ(encoding().maxBitrateBps, floor.encoderLimit());
    EXPECT_EQ(encoding().maxFramerate, 30.0);

    const SenderStatistics::Change lossy{100, 10, {}};
    auto stepDown = [&](double at) {
        std::optional<std::int64_t> moved;
        // Only the third answer is kept, because a step needs three lossy samples within 60 s.
        for (int i = 0; i < 3; ++i) moved = video.sampled(lossy, at + i);
        return moved;
    };
    testing::LogRecorder log;
    auto lowered = stepDown(10);
    ASSERT_TRUE(lowered);
    for (double at : {10.0, 11.0, 12.0}) floor.update(lossy.sent, lossy.lost, at);
    EXPECT_EQ(*lowered, floor.minimum());
    EXPECT_EQ(video.floorBitrate(), floor.bitrate());
    EXPECT_EQ(encoding().maxBitrateBps, floor.encoderLimit());
    EXPECT_TRUE(log.contains("WebRTC floor panel=1 now="));

    video.adapt(poor(1), true, 20);
    video.adapt(poor(2), true, 21);
    ASSERT_EQ(video.downscale(), 4) << "the limited profile";
    EXPECT_EQ(source->formats.back(), (std::array<int, 3>{320, 180, 8}));
    const auto limited = WebRTCQuality::bitrateLimit(WebRTCQuality::Profile::limited);
    EXPECT_EQ(encoding().maxBitrateBps, limited);
    // The floor still steps down here, as the returned value shows, but the encoder keeps the
    // profile's 120'000.
    EXPECT_TRUE(stepDown(30));
    EXPECT_EQ(encoding().maxBitrateBps, limited) << "the profile's limit holds while the picture is shrunk";

    video.stop();
    EXPECT_FALSE(encoding().active);
}

}  // namespace
}  // namespace quendrift
