/*
 * Checks the simulated capture kit that stands in for the system's screen capture, on a clock that
 * moves only when a test advances it. The fixture fills a content model with one display and two
 * windows, and the kit draws its streams and screenshots from that model. Tests script failures,
 * delays and frame statuses on the kit, advance the queue, and look at the samples and errors
 * collected by then. Changes to the content model also reach streams that are already running.
 */
#include "platform/sim/SimCaptureKit.hpp"

#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/TestPicture.hpp"
#include "support/GeometryPrinters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

namespace quendrift::sim {
namespace {

using platform::CaptureKit;
using platform::CaptureKitError;
using Source = SimCaptureKit::Source;
using FrameStatus = CaptureKit::FrameStatus;

class SimCaptureKitTest : public ::testing::Test {
protected:
    SimCaptureKitTest() {
        content->putDisplay(CaptureContentModel::makeDisplay(1, 1920, 1080));
        CaptureKit::Window window;
        window.windowID = 42;
        window.title = "메모";
        window.owningApplication = CaptureKit::RunningApplication{501, "메모장", "dev.example.notes"};
        window.frame = {{100, 50}, {640, 360}};
        window.pointPixelScale = 2;
        content->putWindow(window);
        // Only the ID changes, so both windows carry application 501 and a listing must give two
        // windows but one application.
        window.windowID = 43;
        content->putWindow(window);  // same application: listed once
    }

    struct Running {
        std::shared_ptr<CaptureKit::Stream> stream;
        std::vector<CaptureKit::Sample> samples;
        std::optional<CaptureKitError> stoppedWith;
        std::exception_ptr startError;
        bool started = false;
    };

    // Starts a stream of `filter` at the given size and rate; samples are collected as they arrive.
    std::shared_ptr<Running> start(const CaptureKit::ContentFilter& filter, int width, int height, int timescale) {
        auto running = std::make_shared<Running>();
        CaptureKit::StreamConfiguration configuration;
        configuration.width = width;
        configuration.height = height;
        configuration.minimumFrameIntervalTimescale = timescale;
        // The record owns the stream and the stream keeps these handlers. A strong reference in
        // them would form a cycle and neither would be freed.
        std::weak_ptr<Running> weak = running;
        running->stream = kit.makeStream(filter, configuration, [weak](const CaptureKitError& error) {
            if (auto r = weak.lock()) r->stoppedWith = error;
        });
        running->stream->addStreamOutput(CaptureKit::OutputType::screen, captureQueue,
                                         [weak](const CaptureKit::Sample& sample) {
                                             if (auto r = weak.lock()) r->samples.push_back(sample);
                                         });
        running->stream->startCapture([weak](std::exception_ptr error) {
            if (auto r = weak.lock()) {
                r->started = !error;
                r->startError = error;
            }
        });
        // Runs what is due now without moving on to the next frame time. The start is answered
        // and, unless pictures are manual or the start fails, the first sample is already
        // collected when this returns.
        queue.runUntilIdle();
        return running;
    }

    CaptureKit::ContentFilter displayFilter() { return CaptureKit::ContentFilter::displayExcludingWindows(*content->display(1)); }
    CaptureKit::ContentFilter windowFilter() { return CaptureKit::ContentFilter::desktopIndependentWindow(*content->window(42)); }

    // The queue and the content come before the kit because members are built in declaration order
    // and the kit's initializer uses both.
    ManualQueue queue;
    std::shared_ptr<CaptureContentModel> content = std::make_shared<CaptureContentModel>();
    SimCaptureKit kit{queue, content};
    std::shared_ptr<SerialQueue> captureQueue = queue.makeSerialQueue("dev.quendrift.video");
};

TEST_F(SimCaptureKitTest, ListingAnswersAsScripted) {
    struct Case {
        const char* name;
        SimCaptureKit::Listing listing;
        double answeredAfter;  // negative: only when the held listings are answered
        bool fails;
    } cases[] = {
        {"at once", {}, 0, false},
        {"slow", {2.5, false, std::nullopt}, 2.5, false},
        {"failing", {0, false, CaptureKitError(CaptureKitError::userDeclined, "declined")}, 0, true},
        {"never", {0, true, std::nullopt}, -1, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        kit.setListing(c.listing);
        std::optional<CaptureKit::ShareableContent> listed;
        std::exception_ptr error;
        const double asked = queue.now();
        // The value -1 means no answer has come yet. Both callbacks overwrite it with the virtual
        // time of the answer.
        double answeredAt = -1;
        kit.getShareableContent(
            [&](CaptureKit::ShareableContent content) { listed = content, answeredAt = queue.now(); },
            [&](std::exception_ptr e) { error = e, answeredAt = queue.now(); });
        // Ten seconds is well past the slowest scripted answer, so a listing still unanswered
        // after this is one the kit holds back. The slow case must still show 2.5, the moment of
        // its answer and not the end of the wait.
        queue.advance(10);
        if (c.answeredAfter < 0) {
            EXPECT_EQ(answeredAt, -1);
            kit.answerPendingListings();
        } else {
            EXPECT_DOUBLE_EQ(answeredAt - asked, c.answeredAfter);
        }
        EXPECT_EQ(error != nullptr, c.fails);
        if (c.fails) continue;
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->displays.size(), 1u);
        EXPECT_EQ(listed->windows.size(), 2u);
        ASSERT_EQ(listed->applications.size(), 1u);
        EXPECT_EQ(listed->applications[0].bundleIdentifier, "dev.example.notes");
    }
}

TEST_F(SimCaptureKitTest, StreamsRenderTheTestPictureAtTheStreamRateOnVirtualTime) {
    auto running = start(displayFilter(), 960, 540, 30);
    ASSERT_TRUE(running->started);
    const double began = queue.now();
    // Stops just short of the full second. Frames fall at 0, 1/30 and so on up to 29/30, which
    // makes 30; the one due at 1.0 would be the 31st.
    queue.advance(1.0 - 1e-9);
    ASSERT_EQ(running->samples.size(), 30u);  // one at start, then one every 1/30 s
    for (std::uint32_t i = 0; i < running->samples.size(); ++i) {
        const auto& s = running->samples[i];
        ASSERT_TRUE(s.info && s.image);
        EXPECT_EQ(s.info->status, std::int64_t(FrameStatus::complete));
        // The display time is in nanoseconds. Frame 3, for example, is due 0.1 s after the start.
        EXPECT_NEAR(double(*s.info->displayTime) / 1e9, began + i / 30.0, 1e-6);
        ASSERT_EQ(s.image->width(), 960);
        ASSERT_EQ(s.image->height(), 540);
        auto seen = TestPicture::read(s.image->luma(), s.image->lumaStride(), 960, 540);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->source, 1u);
        EXPECT_EQ(seen->frame, i);
        EXPECT_EQ(TestPicture::lumaDifference(s.image->luma(), s.image->lumaStride(), 960, 540, 1, i), 0.0);
    }

    bool stopped = false;
    running->stream->stopCapture([&](std::exception_ptr e) { stopped = !e; });
    queue.advance(1);
    EXPECT_TRUE(stopped);
    // Another second has passed, in which a running stream would have added about 30 samples.
    EXPECT_EQ(running->samples.size(), 30u);
    EXPECT_EQ(kit.runningStreamCount(), 0u);
}

TEST_F(SimCaptureKitTest, NoStreamOutrunsTheDisplayRefresh) {
    auto running = start(displayFilter(), 320, 180, 120);
    queue.advance(1.0 - 1e-9);
    // The stream asked for 120 pictures a second but gets 60, the first at the start and the last
    // at 59/60 s.
    EXPECT_EQ(running->samples.size(), 60u);
}

// A stream recycles its pictures once every holder let go of them, and never draws into a picture
// that is still held (as the encoder holds the pictures in flight).
TEST_F(SimCaptureKitTest, StreamsRecycleReleasedPicturesAndSpareHeldOnes) {
    // Built without start() because that helper keeps every sample, and so every picture would
    // stay held and none could be recycled.
    auto stream = kit.makeStream(displayFilter(), [] {
        CaptureKit::StreamConfiguration c;
        c.width = 640;
        c.height = 360;
        return c;
    }(), nullptr);
    std::deque<CaptureKit::Sample> held;
    int delivered = 0;
    bool heldIntact = true;
    stream->addStreamOutput(CaptureKit::OutputType::screen, captureQueue, [&](const CaptureKit::Sample& sample) {
        ++delivered;
        held.push_back(sample);
        if (held.size() > 2) held.pop_front();
        for (std::size_t i = 0; i < held.size(); ++i) {
            auto seen = TestPicture::read(held[i].image->luma(), held[i].image->lumaStride(), 640, 360);
            // Each held picture is read again at every delivery, so one drawn over while held
            // shows a wrong frame number. Frames count from 0: at the fifth delivery, with two
            // held, the expected numbers are 5 - 2 + 0 = 3 and 4.
            heldIntact = heldIntact && seen && seen->frame == std::uint32_t(delivered - int(held.size()) + int(i));
        }
    });
    stream->startCapture([](std::exception_ptr) {});
    queue.advance(1.0 - 1e-9);
    EXPECT_EQ(delivered, 60);
    EXPECT_TRUE(heldIntact);
    EXPECT_LE(kit.picturesAllocated(), 3u);  // the two held and the one being drawn
    held.clear();
    stream.reset();
    queue.runUntilIdle();
    EXPECT_LE(kit.picturesAllocated(), 3u);  // counted still once the stream is gone
    // Two pictures were held at the same time, so fewer than two allocations would mean they
    // shared memory.
    EXPECT_GE(kit.picturesAllocated(), 2u);
}

TEST_F(SimCaptureKitTest, WindowSamplesSayWhereTheWindowIsAndFollowItsMoves) {
    auto running = start(windowFilter(), 1280, 720, 30);
    // The first sample was delivered inside start(), before this move, so it keeps the old
    // position and only the second one shows the new frame.
    auto window = *content->window(42);
    window.frame = {{300, 200}, {640, 360}};
    content->putWindow(window);
    queue.advance(1.0 / 30);
    ASSERT_EQ(running->samples.size(), 2u);
    const auto& first = *running->samples[0].info;
    EXPECT_EQ(first.scaleFactor, 2.0);
    EXPECT_EQ(first.contentRect, (Rect{{0, 0}, {640, 360}}));  // points: the whole 1280 × 720 picture
    EXPECT_EQ(first.screenRect, (Rect{{100, 50}, {640, 360}}));
    EXPECT_EQ(running->samples[1].info->screenRect, (Rect{{300, 200}, {640, 360}}));
}

TEST_F(SimCaptureKitTest, ScriptedStatusesStillAndWithheldPictures) {
    auto running = start(displayFilter(), 320, 180, 30);
    // Set after the first picture has arrived, so sample 0 has an image. The two ticks that follow
    // still deliver samples, but these are idle and carry none.
    kit.setStill(Source::display(1), true);
    queue.advance(2.0 / 30);
    ASSERT_EQ(running->samples.size(), 3u);
    EXPECT_TRUE(running->samples[0].image);
    for (int i : {1, 2}) {
        EXPECT_EQ(running->samples[i].info->status, std::int64_t(FrameStatus::idle));
        EXPECT_FALSE(running->samples[i].image);
    }

    // The source is still set to be still, yet the blank status wins, and unlike an idle sample a
    // blank one carries a picture.
    kit.setFrameStatus(Source::display(1), FrameStatus::blank);
    queue.advance(1.0 / 30);
    const auto& blank = running->samples.back();
    EXPECT_EQ(blank.info->status, std::int64_t(FrameStatus::blank));
    ASSERT_TRUE(blank.image);
    EXPECT_EQ(blank.image->luma()[0], 16);

    kit.setWithholdsPictures(Source::display(1), true);
    const auto before = running->samples.size();
    // At 30 a second many samples would fall due here. Withholding suppresses the samples
    // themselves, not just their images.
    queue.advance(1);
    EXPECT_EQ(running->samples.size(), before);
}

TEST_F(SimCaptureKitTest, SystemStopsStreamsOfAVanishedSourceOrWhenTold) {
    auto display = start(displayFilter(), 320, 180, 30);
    auto window = start(windowFilter(), 320, 180, 30);
    EXPECT_EQ(kit.runningStreamCount(), 2u);

    // Only the window's stream is addressed. The display's stream goes on until its source is
    // removed below.
    kit.stopStreams(Source::window(42), CaptureKitError(-3821, "stopped by the system"));
    queue.runUntilIdle();
    ASSERT_TRUE(window->stoppedWith);
    EXPECT_EQ(window->stoppedWith->code, -3821);

    content->removeDisplay(1);
    const auto before = display->samples.size();
    // Here the test supplies no error: the kit notices that the display is gone and stops the
    // stream with sourceUnavailable.
    queue.advance(1);
    ASSERT_TRUE(display->stoppedWith);
    EXPECT_EQ(display->stoppedWith->code, CaptureKitError::sourceUnavailable);
    EXPECT_EQ(display->samples.size(), before);
    EXPECT_EQ(kit.runningStreamCount(), 0u);
}

TEST_F(SimCaptureKitTest, ManualPicturesAndFailingStarts) {
    // Set before the start so that even the first picture, normally delivered at once, waits for
    // deliverPicture.
    kit.setManualPictures(true);
    auto running = start(displayFilter(), 320, 180, 30);
    queue.advance(1);
    EXPECT_TRUE(running->samples.empty());
    kit.deliverPicture(Source::display(1));
    queue.runUntilIdle();
    EXPECT_EQ(running->samples.size(), 1u);

    // The scripted failure is used up by one start, so the stream after it starts normally.
    kit.failNextStreamStart(CaptureKitError(CaptureKitError::failedToStart, "no"));
    auto failed = start(displayFilter(), 320, 180, 30);
    EXPECT_FALSE(failed->started);
    EXPECT_TRUE(failed->startError);
    auto next = start(displayFilter(), 320, 180, 30);
    EXPECT_TRUE(next->started);
}

TEST_F(SimCaptureKitTest, ScreenshotsFailAsScriptedAndForMissingSources) {
    CaptureKit::StreamConfiguration configuration;
    configuration.width = 320;
    configuration.height = 180;
    auto shoot = [&](const CaptureKit::ContentFilter& filter) {
        std::optional<CaptureKit::Sample> picture;
        std::exception_ptr error;
        kit.captureScreenshot(filter, configuration, [&](auto sample, auto e) { picture = sample, error = e; });
        // The callback writes to locals of this lambda, so it has to run before the lambda
        // returns.
        queue.runUntilIdle();
        return picture && picture->image && !error;
    };
    kit.failScreenshots(2);
    EXPECT_FALSE(shoot(displayFilter()));
    EXPECT_FALSE(shoot(displayFilter()));
    EXPECT_TRUE(shoot(displayFilter()));
    // The filter is made while the window still exists, because windowFilter() dereferences the
    // model's entry for it.
    auto gone = windowFilter();
    content->removeWindow(42);
    EXPECT_FALSE(shoot(gone));
    // Failed attempts count too: two scripted failures, one success and one missing window.
    EXPECT_EQ(kit.screenshotCount(), 4);
}

}  // namespace
}  // namespace quendrift::sim
