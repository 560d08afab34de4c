// ScreenCapture end to end with the FFmpeg encoder: what a viewer's decoder makes of the stream.
// Encoding runs on real threads, so these tests wait with ManualQueue::runUntil.

#include "capture/ScreenCapture.hpp"

#include "platform/NalUnits.hpp"
#include "platform/ffmpeg/FfmpegVideoEncoder.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/SimCaptureKit.hpp"
#include "platform/sim/TestPicture.hpp"
#include "support/VideoDecoder.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using platform::VideoCodec;
using testing::VideoDecoder;
using Source = sim::SimCaptureKit::Source;

// Runs each test once per codec. A picture goes from the simulated kit through the capture and the
// FFmpeg encoder, and the encoded frame lands in frames only when a helper runs the queue.
class ScreenCaptureVideoTest : public ::testing::TestWithParam<VideoCodec> {
protected:
    ScreenCaptureVideoTest() { kit.setManualPictures(true); }

    VideoCodec codec() const { return GetParam(); }

    // The display must already be in content, because its entry is dereferenced here. The checks
    // are EXPECT since GoogleTest's ASSERT macros do not compile in a function that returns a
    // value.
    std::shared_ptr<ScreenCapture> started(std::uint32_t displayID, const VideoProfile& profile) {
        ScreenCapture::Services services{queue, kit, encoders, [](std::uint32_t) { return 60.0; }};
        ScreenCapture::Callbacks callbacks;
        // Encoding runs on other threads, so both callbacks only post; frames and failures then
        // change only while the test runs the queue.
        callbacks.output = [this](EncodedFrame frame) { queue.post([this, frame] { frames.push_back(frame); }); };
        callbacks.failure = [this](const std::string& m) { queue.post([this, m] { failures.push_back(m); }); };
        auto capture = ScreenCapture::make(services, CaptureSource(*content->display(displayID)), {profile}, callbacks);
        auto task = spawn(queue, capture->start());
        queue.runUntilIdle();
        EXPECT_TRUE(task.isFinished() && !task.error());
        EXPECT_EQ(capture->codec(), codec());
        return capture;
    }

    // One picture of the display through the capture and the encoder; the viewer acknowledges it.
    const EncodedFrame& nextFrame(ScreenCapture& capture, std::uint32_t displayID) {
        // The count taken before delivery is both the mark the wait must pass and the index of the
        // new frame.
        const std::size_t before = frames.size();
        kit.deliverPicture(Source::display(displayID));
        EXPECT_TRUE(queue.runUntil([&] { return frames.size() > before; }, 60));
        capture.releaseEncodedFrames(1);
        // at() throws if the wait ended without a frame. The reference points into a growing
        // vector, so use it before the next call adds a frame.
        return frames.at(before);
    }

    // The NAL unit types of a frame, in order.
    std::vector<int> unitTypes(const EncodedFrame& frame) const {
        std::vector<int> types;
        // The codec is passed along because H.264 and HEVC keep the type in different bits of the
        // unit header.
        for (ByteView unit : platform::nal::splitAnnexB(frame.bytes())) types.push_back(platform::nal::unitType(codec(), unit));
        return types;
    }

    // HEVC has VPS, SPS and PPS (32, 33, 34), H.264 only SPS and PPS (7, 8), in the order expected
    // at the front of a key frame.
    std::vector<int> parameterSetTypes() const {
        return codec() == VideoCodec::hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
    }

    // kit is built from queue and content, so both must stay declared above it.
    sim::ManualQueue queue;
    std::shared_ptr<sim::CaptureContentModel> content = std::make_shared<sim::CaptureContentModel>();
    sim::SimCaptureKit kit{queue, content};
    platform::FfmpegVideoEncoderFactory encoders;
    std::vector<EncodedFrame> frames;
    std::vector<std::string> failures;
};

TEST_P(ScreenCaptureVideoTest, FullHDDisplayAtTheMobileProfileDecodesToTheTestPicture) {
    content->putDisplay(sim::CaptureContentModel::makeDisplay(1, 1920, 1080));
    // The mobile profile; HEVC as a LAN viewer asks for it at the same size and rate.
    const VideoProfile profile =
        codec() == VideoCodec::hevc
            ? VideoProfile::requested(Json::parse(R"({"video":{"height":1080,"fps":30,"bitrate":5000000,"codec":"hevc"}})"))
            : VideoProfile::mobile;
    // The HEVC request sits at the lowest bitrate accepted for 1080. One bit less would fall back
    // to the H.264 mobile profile and fail the codec check in started.
    auto capture = started(1, profile);
    ASSERT_EQ(capture->width(), 1920);
    ASSERT_EQ(capture->height(), 1080);
    // One decoder takes all eight frames, because those after the first are not key frames and
    // bring no parameter sets.
    VideoDecoder decoder(codec());
    for (std::uint32_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const EncodedFrame& frame = nextFrame(*capture, 1);
        EXPECT_EQ(frame.key, i == 0);
        EXPECT_EQ(frame.generation, 0u);
        auto types = unitTypes(frame);
        const auto sets = parameterSetTypes();
        // The size test must come first, as std::equal reads sets.size() entries of types. Being
        // strictly greater, it also demands a unit after the sets.
        const bool startsWithSets = types.size() > sets.size() && std::equal(sets.begin(), sets.end(), types.begin());
        EXPECT_EQ(startsWithSets, i == 0);
        testing::expectTestPicture(decoder, frame.bytes(), 1920, 1080, 1, i);
    }
    EXPECT_TRUE(failures.empty());
    capture->stop();
    queue.runUntilIdle();
}

TEST_P(ScreenCaptureVideoTest, ProfileChangeTakesEffectOnTheNextKeyFrame) {
    content->putDisplay(sim::CaptureContentModel::makeDisplay(2, 2560, 1440));
    const VideoProfile requested{2560, 1440, 60, 20'000'000, codec() == VideoCodec::hevc, true, true};
    VideoDecoder decoder(codec());  // one viewer, one decoder, across the change

    auto before = started(2, requested);
    for (std::uint32_t i = 0; i < 3; ++i) testing::expectTestPicture(decoder, nextFrame(*before, 2).bytes(), 2560, 1440, 2, i);

    // The quality steps down: the encoder pauses at once, and a capture at the new height replaces it.
    before->pauseDesktop();
    // The new capture starts while the old one is paused but not yet stopped.
    auto after = started(2, requested.atHeight(1080));
    before->stop();
    // Both captures write to the same frames vector, so this is the new capture's frame only if
    // the paused and stopped one adds nothing more.
    const EncodedFrame& first = nextFrame(*after, 2);
    EXPECT_TRUE(first.key);
    auto types = unitTypes(first);
    const auto sets = parameterSetTypes();
    ASSERT_GT(types.size(), sets.size());
    EXPECT_TRUE(std::equal(sets.begin(), sets.end(), types.begin()));
    // The decoder last saw 2560x1440 and must switch size from this frame's own parameter sets.
    // The expected picture number starts again at 0 with the new capture.
    testing::expectTestPicture(decoder, first.bytes(), 1920, 1080, 2, 0);
    testing::expectTestPicture(decoder, nextFrame(*after, 2).bytes(), 1920, 1080, 2, 1);
    after->stop();
    queue.runUntilIdle();
}

// The lambda supplies the test name suffix, which GoogleTest limits to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, ScreenCaptureVideoTest, ::testing::Values(VideoCodec::h264, VideoCodec::hevc),
                         [](const auto& info) { return info.param == VideoCodec::hevc ? "HEVC" : "H264"; });

}  // namespace
}  // namespace quendrift
