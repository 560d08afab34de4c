// Sharing an X11 desktop end to end below the coordinator: a private Xvfb server, the X11 capture, the
// FFmpeg encoder, and FFmpeg's decoder as the viewer runs it. The pictures must show the test window's
// pattern at its place and size. Capture and encoding run on real threads, so the tests wait with
// ManualQueue::runUntil.

#include "capture/ScreenCapture.hpp"
#include "capture/Texts.hpp"

#include "platform/ffmpeg/FfmpegVideoEncoder.hpp"
#include "platform/ffmpeg/Nv12Converter.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "platform/linux/x11/X11CaptureKit.hpp"
#include "support/VideoDecoder.hpp"
#include "support/Xvfb.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quendrift {
namespace {

using Kit = platform::CaptureKit;
using testing::TestWindow;
using testing::VideoDecoder;

constexpr int screenWidth = 1280, screenHeight = 720;
// Video-range luma of the window's two halves and of the black screen around it, after compression.
constexpr double white = 235, grey = 126, black = 16, tolerance = 10;

class X11ShareTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        server = testing::XvfbServer::start(screenWidth, screenHeight, why);
        if (!server) GTEST_SKIP() << why;
        kit = std::make_unique<platform::x11::X11CaptureKit>(
            queue, platform::x11::XcbConnection::open(server->display()),
            [] { return std::make_unique<platform::Nv12Converter>(); });
    }

    Kit::ShareableContent listing() {
        std::optional<Kit::ShareableContent> content;
        kit->getShareableContent([&](Kit::ShareableContent c) { content = std::move(c); }, [](std::exception_ptr) {});
        EXPECT_TRUE(queue.runUntil([&] { return content.has_value(); }, 10));
        return content.value_or(Kit::ShareableContent{});
    }

    std::shared_ptr<ScreenCapture> started(const CaptureSource& source) {
        ScreenCapture::Services services{queue, *kit, encoders, [](std::uint32_t) { return 60.0; }};
        ScreenCapture::Callbacks callbacks;
        callbacks.output = [this](EncodedFrame frame) { queue.post([this, frame] { frames.push_back(frame); }); };
        callbacks.failure = [this](const std::string& m) { queue.post([this, m] { failures.push_back(m); }); };
        auto capture = ScreenCapture::make(services, source, {}, callbacks);
        auto task = spawn(queue, capture->start());
        EXPECT_TRUE(queue.runUntil([&] { return task.isFinished(); }, 10));
        EXPECT_FALSE(task.error());
        return capture;
    }

    // The next decoded picture; the viewer acknowledges its frame.
    VideoDecoder::Picture nextPicture(ScreenCapture& capture) {
        const std::size_t before = decodedFrames;
        EXPECT_TRUE(queue.runUntil([&] { return frames.size() > before; }, 20));
        if (frames.size() <= before) return {};
        const EncodedFrame& frame = frames.at(before);
        decodedFrames = before + 1;
        capture.releaseEncodedFrames(1);
        auto pictures = decoder.decode(frame.bytes());
        EXPECT_EQ(pictures.size(), 1u);
        return pictures.empty() ? VideoDecoder::Picture{} : pictures.front();
    }

    static double luma(const VideoDecoder::Picture& p, int x, int y, int w, int h) {
        return testing::meanLuma(p.luma.data(), p.stride, x, y, w, h);
    }

    sim::ManualQueue queue;
    std::unique_ptr<testing::XvfbServer> server;
    std::unique_ptr<platform::x11::X11CaptureKit> kit;
    platform::FfmpegVideoEncoderFactory encoders;
    VideoDecoder decoder{platform::VideoCodec::h264};
    std::vector<EncodedFrame> frames;
    std::size_t decodedFrames = 0;
    std::vector<std::string> failures;
};

TEST_F(X11ShareTest, TheSharedDisplayShowsTheWindowWhereItIs) {
    TestWindow window(server->display(), 320, 160, 400, 300, "pattern", server->pid());
    auto content = listing();
    ASSERT_EQ(content.displays.size(), 1u);
    auto capture = started(CaptureSource(content.displays[0]));
    ASSERT_EQ(capture->width(), screenWidth);
    ASSERT_EQ(capture->height(), screenHeight);

    auto picture = nextPicture(*capture);
    ASSERT_EQ(picture.width, screenWidth);
    ASSERT_EQ(picture.height, screenHeight);
    EXPECT_NEAR(luma(picture, 330, 170, 180, 280), white, tolerance);
    EXPECT_NEAR(luma(picture, 530, 170, 180, 280), grey, tolerance);
    EXPECT_NEAR(luma(picture, 0, 0, 300, 150), black, tolerance);
    EXPECT_NEAR(luma(picture, 740, 470, 500, 200), black, tolerance);

    // The window moves: the next picture shows it at its new place.
    window.moveTo(40, 20);
    picture = nextPicture(*capture);
    EXPECT_NEAR(luma(picture, 50, 30, 180, 280), white, tolerance);
    EXPECT_NEAR(luma(picture, 250, 30, 180, 280), grey, tolerance);
    EXPECT_NEAR(luma(picture, 500, 400, 300, 200), black, tolerance);
    EXPECT_TRUE(failures.empty());
    capture->stop();
    queue.runUntilIdle();
}

TEST_F(X11ShareTest, TheSharedWindowFollowsItsGeometryAndEndsWhenItCloses) {
    auto window = std::make_unique<TestWindow>(server->display(), 100, 60, 400, 300, "pattern", server->pid());
    auto content = listing();
    auto listed = std::find_if(content.windows.begin(), content.windows.end(),
                               [&](auto& w) { return w.windowID == window->id(); });
    ASSERT_NE(listed, content.windows.end());
    auto capture = started(CaptureSource(*listed));
    ASSERT_EQ(capture->width(), 400);
    ASSERT_EQ(capture->height(), 300);
    ScreenCapture::WindowGeometryReader reader;

    auto picture = nextPicture(*capture);
    ASSERT_EQ(picture.width, 400);
    EXPECT_NEAR(luma(picture, 10, 10, 180, 280), white, tolerance);
    EXPECT_NEAR(luma(picture, 210, 10, 180, 280), grey, tolerance);
    auto state = capture->windowGeometryState(reader);
    ASSERT_TRUE(state.snapshot);
    EXPECT_EQ(state.snapshot->geometry.window, (Rect{{100, 60}, {400, 300}}));
    EXPECT_EQ(state.snapshot->geometry.content, (Rect{{0, 0}, {1, 1}}));

    // A move: the same picture, the window's new place in the geometry (the layout stays).
    window->moveTo(500, 300);
    ASSERT_TRUE(queue.runUntil([&] {
        auto s = capture->windowGeometryState(reader);
        return s.snapshot && s.snapshot->geometry.window == Rect{{500, 300}, {400, 300}};
    }, 10));
    const auto moved = capture->windowGeometryState(reader).snapshot;

    // A resize to half the width: the content fills the left half of the picture.
    window->resize(200, 300);
    picture = nextPicture(*capture);
    while (frames.size() > decodedFrames) picture = nextPicture(*capture);
    ASSERT_TRUE(queue.runUntil([&] {
        auto s = capture->windowGeometryState(reader);
        return s.snapshot && s.snapshot->geometry.content == Rect{{0, 0}, {0.5, 1}};
    }, 10));
    auto resized = capture->windowGeometryState(reader);
    EXPECT_EQ(resized.snapshot->geometry.window, (Rect{{500, 300}, {200, 300}}));
    EXPECT_GT(resized.snapshot->layoutRevision, moved->layoutRevision);
    ScreenCapture::WindowGeometryReader inputCheck;  // a reader that has not looked since the start
    EXPECT_TRUE(capture->windowGeometryState(inputCheck).changed);

    // Closing the window ends the share as a lost source.
    window.reset();
    ASSERT_TRUE(queue.runUntil([&] { return !failures.empty(); }, 10));
    EXPECT_EQ(failures.front().rfind(texts::captureStoppedPrefix, 0), 0u) << failures.front();
    EXPECT_TRUE(capture->lostSource());
    capture->stop();
    queue.runUntilIdle();
}

}  // namespace
}  // namespace quendrift
