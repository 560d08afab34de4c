// ScreenCapture on the simulated capture source with the scripted encoder, in virtual time.

#include "capture/ScreenCapture.hpp"

#include "core/QuendriftError.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/ScriptedVideoEncoder.hpp"
#include "platform/sim/SimCaptureKit.hpp"
#include "platform/sim/TestPicture.hpp"
#include "support/GeometryPrinters.hpp"
#include "support/LogRecorder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>

namespace quendrift {
namespace {

using platform::CaptureKit;
using platform::CaptureKitError;
using platform::VideoCodec;
using platform::VideoEncoder;
using sim::ScriptedVideoEncoderFactory;
using Source = sim::SimCaptureKit::Source;
using Outcome = ScriptedVideoEncoderFactory::Outcome;

// A desktop profile that asks for H.264; tests use it where desktop streams behave differently
// from mobile ones.
const VideoProfile desktop1440{2560, 1440, 60, 20'000'000, false, true, true};

// Puts the capture, the simulated source and the scripted encoder on one manual queue. Nothing
// happens until a test runs or advances that queue, so each test decides the exact virtual time of
// a picture, a timer or an encoder answer. The callbacks collect into the members at the end,
// which the tests then compare.
class ScreenCaptureTest : public ::testing::Test {
protected:
    ScreenCaptureTest() {
        content->putDisplay(sim::CaptureContentModel::makeDisplay(1, 640, 360));
        CaptureKit::Window w;
        w.windowID = 9;
        w.title = "문서";
        w.frame = {{100, 100}, {320, 180}};
        w.pointPixelScale = 2;
        content->putWindow(w);
        // Pictures come only when a test delivers one; the screen's own ticks are switched off.
        kit.setManualPictures(true);
    }

    CaptureSource display() const { return CaptureSource(*content->display(1)); }
    CaptureSource window() const { return CaptureSource(*content->window(9)); }

    std::shared_ptr<ScreenCapture> make(const CaptureSource& source, ScreenCapture::Options options = {}) {
        // The refresh rate is looked up through the fixture, so a test can change the member
        // before it makes a capture.
        ScreenCapture::Services services{queue, kit, encoders, [this](std::uint32_t) { return refresh; }};
        ScreenCapture::Callbacks callbacks;
        // The coordinator's callbacks hop to the main queue.
        callbacks.output = [this](EncodedFrame frame) { queue.post([this, frame] { frames.push_back(frame); }); };
        // The message is copied into the posted job, because the reference may be gone by the time
        // the job runs.
        callbacks.failure = [this](const std::string& m) { queue.post([this, m] { failures.push_back(m); }); };
        // Counted directly, without a hop, so the number is current as soon as the call returns.
        callbacks.backpressure = [this] { ++backpressure; };
        return ScreenCapture::make(services, source, options, callbacks);
    }

    // Starts the capture; the error it threw, if any.
    std::exception_ptr start(const std::shared_ptr<ScreenCapture>& capture) {
        // The start is a coroutine on the queue. It must finish without virtual time moving on,
        // since running until idle is all it gets here.
        auto task = spawn(queue, capture->start());
        queue.runUntilIdle();
        EXPECT_TRUE(task.isFinished());
        return task.error();
    }

    // For tests where a working start is only the precondition: an error fails the test, but the
    // capture is returned all the same.
    std::shared_ptr<ScreenCapture> started(const CaptureSource& source, ScreenCapture::Options options = {}) {
        auto capture = make(source, options);
        EXPECT_FALSE(start(capture));
        return capture;
    }

    // One picture from the source, carried through the capture.
    void picture(Source source = Source::display(1)) {
        // Delivering only sets things going; the queue run carries the picture through the encoder
        // and back into the frame list.
        kit.deliverPicture(source);
        queue.runUntilIdle();
    }

    // Returns a copy, and an empty list for a session that was never opened, so a test can ask
    // before anything has been encoded.
    std::vector<ScriptedVideoEncoderFactory::Submission> submissions(std::size_t session = 0) const {
        auto all = encoders.sessions();
        return session < all.size() ? all[session].submissions : std::vector<ScriptedVideoEncoderFactory::Submission>{};
    }

    // The frame number the test picture of a submission shows.
    static std::uint32_t shown(const ScriptedVideoEncoderFactory::Submission& s) {
        auto seen = sim::TestPicture::read(s.image->luma(), s.image->lumaStride(), s.image->width(), s.image->height());
        // An unreadable picture gives a number that no test expects, so it shows up as a mismatch
        // and not as picture 0.
        return seen ? seen->frame : 0xffffffff;
    }

    // Submission times in milliseconds after `since` (virtual uptime seconds).
    std::vector<long> submissionTimes(double since) const {
        std::vector<long> ms;
        // Rounding to milliseconds hides the microsecond that may be added to keep timestamps
        // rising. With `since` at 5 s, a submission at 5,350,000 µs comes out as 350.
        for (auto& s : submissions()) ms.push_back(std::lround((double(s.presentationMicros) / 1e6 - since) * 1000));
        return ms;
    }

    // Declared first because the kit and the encoders are built with it, and members are destroyed
    // in reverse order, so it outlives them. The content model must likewise stand before the kit
    // that is given it.
    sim::ManualQueue queue;
    std::shared_ptr<sim::CaptureContentModel> content = std::make_shared<sim::CaptureContentModel>();
    sim::SimCaptureKit kit{queue, content};
    ScriptedVideoEncoderFactory encoders{queue};
    // Empty means that the display's rate is unknown.
    std::optional<double> refresh = 60.0;
    std::vector<EncodedFrame> frames;
    std::vector<std::string> failures;
    int backpressure = 0;
};

// ---- Start --------------------------------------------------------------------------------------

TEST_F(ScreenCaptureTest, StartConfiguresEncoderAndStreamForTheProfileAndSource) {
    // Checks that encoder and stream settings follow from the profile, from the kind of source and
    // from the display's refresh rate. Low latency is asked for only for a mobile profile on a
    // display; a window with a mobile profile gets neither low latency nor high throughput.
    const VideoProfile desktopHevc{2560, 1440, 60, 20'000'000, true, true, false};
    struct Case {
        const char* name;
        bool window;
        VideoProfile profile;
        std::optional<double> refresh;
        bool lowLatency, highThroughput;
        VideoEncoder::ProfileLevel level;
        VideoCodec codec;
        // The timescale is the requested picture rate. It is doubled when a display is to be
        // captured at its own refresh rate: 60 fps on 60 Hz asks for 120, on 120 Hz for 60.
        // Windows and displays of unknown rate keep the plain frame rate.
        int timescale, queueDepth;
        bool cursor;
    } cases[] = {
        {"mobile display", false, VideoProfile::mobile, 60.0, true, false, VideoEncoder::ProfileLevel::h264BaselineAuto,
         VideoCodec::h264, 30, 3, true},
        {"mobile display at 60 fps", false, VideoProfile::mobile.atFramesPerSecond(60), 60.0, true, false,
         VideoEncoder::ProfileLevel::h264BaselineAuto, VideoCodec::h264, 120, 3, true},
        {"60 fps on a 120 Hz display", false, VideoProfile::mobile.atFramesPerSecond(60), 120.0, true, false,
         VideoEncoder::ProfileLevel::h264BaselineAuto, VideoCodec::h264, 60, 3, true},
        {"mobile window", true, VideoProfile::mobile.atFramesPerSecond(60), 60.0, false, false,
         VideoEncoder::ProfileLevel::h264BaselineAuto, VideoCodec::h264, 60, 3, true},
        {"desktop H.264", false, desktop1440, std::nullopt, false, true, VideoEncoder::ProfileLevel::h264HighAuto,
         VideoCodec::h264, 60, 2, false},
        {"desktop HEVC", false, desktopHevc, 60.0, false, true, VideoEncoder::ProfileLevel::hevcMainAuto,
         VideoCodec::hevc, 120, 2, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must be set before the capture starts, which looks the rate up.
        refresh = c.refresh;
        // The factory keeps the sessions of all rows, so each row has to find its own by position.
        const std::size_t index = encoders.sessions().size();
        auto capture = started(c.window ? window() : display(), {c.profile});
        ASSERT_EQ(encoders.sessions().size(), index + 1);
        const auto s = encoders.sessions()[index];
        EXPECT_EQ(s.specification.codec, c.codec);
        EXPECT_EQ(s.specification.enableLowLatencyRateControl, c.lowLatency);
        EXPECT_EQ(s.specification.requireHighThroughput, c.highThroughput);
        // One reference buffer goes with low latency; otherwise the setting is left untouched,
        // which an empty optional shows.
        EXPECT_EQ(s.referenceBufferCount, c.lowLatency ? std::optional<int>(1) : std::nullopt);
        EXPECT_EQ(s.profileLevel, c.level);
        EXPECT_EQ(s.realTime, true);
        EXPECT_EQ(s.allowFrameReordering, false);
        EXPECT_EQ(s.expectedFrameRate, c.profile.framesPerSecond);
        EXPECT_EQ(s.maxKeyFrameInterval, 2.0);
        // A list of the rates set so far: exactly one entry means that the start set the rate
        // once.
        EXPECT_EQ(s.averageBitRates, std::vector<std::int64_t>{c.profile.bitrate});
        EXPECT_TRUE(s.prepared);
        EXPECT_EQ(capture->codec(), c.codec);
        auto configuration = kit.lastStreamConfiguration();
        ASSERT_TRUE(configuration);
        // The stream must deliver pictures in the size the encoder was opened for, so both are
        // held against the capture's own size.
        EXPECT_EQ(configuration->width, capture->width());
        EXPECT_EQ(configuration->height, capture->height());
        EXPECT_EQ(configuration->minimumFrameIntervalTimescale, c.timescale);
        EXPECT_EQ(capture->captureTimescale(), c.timescale);
        EXPECT_EQ(configuration->queueDepth, c.queueDepth);
        EXPECT_EQ(configuration->showsCursor, c.cursor);
        EXPECT_FALSE(configuration->capturesAudio);
        EXPECT_TRUE(configuration->preservesAspectRatio);
        // Each row ends its capture, so the stream count after the loop covers all of them.
        capture->stop();
        queue.runUntilIdle();
        EXPECT_TRUE(encoders.sessions()[index].invalidated);
    }
    EXPECT_EQ(kit.runningStreamCount(), 0u);
}

// Two refusals have a way out: HEVC falls back to H.264, and low latency is tried again without
// it. If H.264 itself cannot be opened or prepared, the start throws and no stream is begun.
TEST_F(ScreenCaptureTest, EncoderRefusalsFallBackOrFailTheStart) {
    struct Case {
        const char* name;
        // Runs on a factory made for the row, so one row's refusals cannot reach the next.
        std::function<void(ScriptedVideoEncoderFactory&)> script;
        VideoProfile profile;
        const char* error;  // nullptr: the start succeeds
        VideoCodec codec;
        // One entry for each session that was opened, in order. A refused codec opens none, hence
        // the empty lists; a refused low-latency setting is noticed on an open session, hence true
        // followed by false.
        std::vector<bool> lowLatencyTried;
    } cases[] = {
        {"HEVC refused falls back to H.264",
         [](auto& e) { e.refuseCodec(VideoCodec::hevc); },
         VideoProfile{1920, 1080, 30, 5'000'000, true, true, false}, nullptr, VideoCodec::h264, {false}},
        {"low latency refused is retried without",
         [](auto& e) { e.setReferenceBufferStatus(-12900); },
         VideoProfile::mobile, nullptr, VideoCodec::h264, {true, false}},
        {"H.264 refused", [](auto& e) { e.refuseCodec(VideoCodec::h264); }, VideoProfile::mobile,
         "H.264 인코더를 열 수 없습니다 (-12908).", VideoCodec::h264, {}},
        {"HEVC and H.264 refused", [](auto& e) { e.refuseCodec(VideoCodec::hevc), e.refuseCodec(VideoCodec::h264); },
         VideoProfile{1920, 1080, 30, 5'000'000, true, true, false}, "H.264 인코더를 열 수 없습니다 (-12908).",
         VideoCodec::h264, {}},
        {"prepare fails", [](auto& e) { e.setPrepareStatus(-5); }, VideoProfile{1920, 1080, 30, 5'000'000, false, true, false},
         "H.264 인코더를 준비할 수 없습니다 (-5).", VideoCodec::h264, {false}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedVideoEncoderFactory e(queue);
        c.script(e);
        sim::SimCaptureKit k(queue, content);
        ScreenCapture::Services services{queue, k, e, nullptr};
        auto capture = ScreenCapture::make(services, display(), {c.profile}, {});
        auto task = spawn(queue, capture->start());
        queue.runUntilIdle();
        ASSERT_TRUE(task.isFinished());
        std::vector<bool> tried;
        for (auto& s : e.sessions()) tried.push_back(s.specification.enableLowLatencyRateControl);
        EXPECT_EQ(tried, c.lowLatencyTried);
        // In the failing rows the message names H.264 even where HEVC was asked for, as H.264 is
        // the last one tried.
        if (c.error) {
            ASSERT_TRUE(task.error());
            EXPECT_EQ(localizedDescription(task.error()), c.error);
            EXPECT_FALSE(k.lastStreamConfiguration()) << "no stream without an encoder";
            continue;
        }
        EXPECT_FALSE(task.error());
        // The capture reports the codec it ended up with, not the one the profile asked for; the
        // consumer needs the real one to decode.
        EXPECT_EQ(capture->codec(), c.codec);
        EXPECT_EQ(capture->codecName(), c.codec == VideoCodec::hevc ? "hevc" : "h264");
        capture->stop();
        queue.runUntilIdle();
    }
}

TEST_F(ScreenCaptureTest, AFailedStreamStartIsThrownAndLeavesTheCaptureStopped) {
    // Only the stream fails, so the encoder has already been opened when the error arrives.
    kit.failNextStreamStart(CaptureKitError(CaptureKitError::userDeclined, "화면 기록 권한이 없습니다"));
    auto capture = make(display());
    auto error = start(capture);
    ASSERT_TRUE(error);
    EXPECT_EQ(localizedDescription(error), "화면 기록 권한이 없습니다");
    // The start has to undo its first step: the encoder session opened before the stream must not
    // stay open after the error.
    EXPECT_TRUE(encoders.sessions().at(0).invalidated);
    EXPECT_FALSE(capture->canShareBrowserFrames());
    EXPECT_EQ(kit.runningStreamCount(), 0u);
}

// ---- Encoding and credit ------------------------------------------------------------------------

TEST_F(ScreenCaptureTest, FirstFrameIsAKeyFrameWithParameterSetsAndTimestampsRiseStrictly) {
    // A decoder can begin only with a key frame that carries its parameter sets, so the first
    // frame has to be one without anyone asking.
    auto capture = started(display());
    picture();
    picture();  // same virtual instant
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].key);
    EXPECT_EQ(frames[0].generation, 0u);
    // The Annex-B start code; the first NAL unit's header byte follows it at index 4.
    const Bytes start{0, 0, 0, 1};
    EXPECT_TRUE(std::equal(start.begin(), start.end(), frames[0].bytes().begin()));
    EXPECT_EQ(frames[0].bytes()[4], 0x67) << "SPS first";
    EXPECT_FALSE(frames[1].key);
    EXPECT_EQ(frames[1].bytes()[4], 0x41) << "no parameter sets on other frames";
    // Microseconds of the queue's time.
    EXPECT_EQ(frames[0].timestamp, std::uint64_t(std::llround(queue.now() * 1e6)));
    // Both pictures have the same time, so the second is moved on by 1 µs; equal timestamps would
    // break the strict order.
    EXPECT_EQ(frames[1].timestamp, frames[0].timestamp + 1);
    // Only window sources have a geometry to carry.
    EXPECT_FALSE(frames[0].windowGeometry);
}

// Each encoded frame takes one of six credits until the consumer releases it. When a picture finds
// no credit it is kept as the newest one and backpressure is reported, with a pause of 250 ms
// between reports.
TEST_F(ScreenCaptureTest, AtMostSixFramesInFlightAndAStalledConsumerCausesBackpressure) {
    auto capture = started(display());
    for (int i = 0; i < 10; ++i) picture();
    EXPECT_EQ(frames.size(), 6u);
    // Pictures 7 to 10 all met the limit at the same instant and made one report together.
    EXPECT_EQ(backpressure, 1) << "at most once per 250 ms";
    queue.advance(0.249);
    picture();
    EXPECT_EQ(backpressure, 1);
    // Completes the 250 ms, so the next blocked picture reports again.
    queue.advance(0.001);
    picture();
    EXPECT_EQ(backpressure, 2);
    EXPECT_EQ(frames.size(), 6u);

    // Releasing one credit sends the newest picture at once, without a new one from the screen.
    capture->releaseEncodedFrames(1);
    queue.runUntilIdle();
    ASSERT_EQ(frames.size(), 7u);
    // Twelve pictures were delivered, numbered from 0, so 11 is the last one; the blocked ones
    // between were skipped.
    EXPECT_EQ(shown(submissions().back()), 11u);

    // More credit than is out leaves none out: six more go through.
    capture->releaseEncodedFrames(100);
    // Seven frames were out and 100 are released. If the count of frames in flight fell below
    // zero, the seventh picture below would pass too and the total would be 14, not 13.
    queue.runUntilIdle();
    for (int i = 0; i < 7; ++i) picture();
    EXPECT_EQ(frames.size(), 13u);
}

// The stream reads no picture while the encoder is busy: a slow encoder sets the pace, and each
// picture it gets shows the screen as it was when the encoder could start on it.
TEST_F(ScreenCaptureTest, ASlowEncoderLowersTheCaptureRateAndGetsTheNewestPicture) {
    kit.setManualPictures(false);
    // With 55 ms for each picture, one second has room for 1 / 0.055, about 18 encodings, which is
    // where the bounds of 15 and 19 below come from.
    encoders.setEncodingTime(0.055);  // more than three ticks of the 60 Hz screen, whose frame number rises
    const double start = queue.now();
    auto capture = started(display(), {desktop1440});
    std::size_t acknowledged = 0;
    // Releasing all new frames at each step keeps the credit from being the limit, so only the
    // encoder's speed is measured.
    for (int step = 0; step < 60; ++step) {  // one second, the viewer acknowledging every frame
        queue.advance(1.0 / 60);
        capture->releaseEncodedFrames(int(frames.size() - acknowledged));
        acknowledged = frames.size();
        queue.runUntilIdle();
    }
    const auto all = submissions();
    ASSERT_GE(all.size(), 15u);
    EXPECT_LE(all.size(), 19u) << "at most one picture an encoding, not one a tick";
    // A picture read and then thrown away would make the first number larger.
    EXPECT_EQ(kit.picturesDrawn(), all.size()) << "every picture read was encoded";
    for (const auto& s : all) {
        // The frame of the screen's last tick when the picture was submitted.
        const double at = double(s.presentationMicros) / 1e6 - start;
        // A picture submitted at 0.055 s must show frame 3, since 0.055 × 60 = 3.3; a picture kept
        // waiting from an earlier tick would show a lower number.
        EXPECT_EQ(shown(s), std::uint32_t(std::floor(at * 60))) << "at " << at;
    }
    capture->stop();
    queue.runUntilIdle();
}

TEST_F(ScreenCaptureTest, DesktopStreamsAreNotReportedForBackpressure) {
    // The limit of six holds here as well; only the report to the callback is left out.
    auto capture = started(display(), {desktop1440});
    for (int i = 0; i < 10; ++i) picture();
    EXPECT_EQ(frames.size(), 6u);
    EXPECT_EQ(backpressure, 0);
}

TEST_F(ScreenCaptureTest, KeyFrameRequestedWithoutCreditComesWithTheFirstRelease) {
    auto capture = started(display());
    // Uses up all six credits, so the request that follows cannot be served yet.
    for (int i = 0; i < 6; ++i) picture();
    capture->requestKeyFrame(3);
    queue.runUntilIdle();
    EXPECT_EQ(frames.size(), 6u);
    capture->releaseEncodedFrames(1);
    queue.runUntilIdle();
    ASSERT_EQ(frames.size(), 7u);
    EXPECT_TRUE(frames.back().key);
    // The generation passed with the request travels with the frame, so the receiver can tell
    // which request it answers.
    EXPECT_EQ(frames.back().generation, 3u);
    picture();
    EXPECT_EQ(frames.size(), 7u) << "the key frame took the free credit";
}

// A pause holds back new pictures, and neither a picture nor returned credit lifts it. A key frame
// request does so for a mobile stream, while a desktop stream stays paused.
TEST_F(ScreenCaptureTest, PausedEncodingResumesOnAKeyFrameRequestExceptForDesktopStreams) {
    for (bool desktop : {false, true}) {
        SCOPED_TRACE(desktop ? "desktop" : "mobile");
        // The fixture collects over both rounds, and the counts below are for one round.
        frames.clear();
        auto capture = started(display(), {desktop ? desktop1440 : VideoProfile::mobile});
        picture();
        if (desktop)
            capture->pauseDesktop();
        else
            capture->pauseEncoding();
        queue.runUntilIdle();
        picture();
        // Credit is free from here on, so the missing second frame is due to the pause and not to
        // the limit.
        capture->releaseEncodedFrames(1);
        queue.runUntilIdle();
        EXPECT_EQ(frames.size(), 1u);
        capture->requestKeyFrame(1);
        queue.runUntilIdle();
        EXPECT_EQ(frames.size(), desktop ? 1u : 2u);
        capture->stop();
        queue.runUntilIdle();
    }
}

// A credit is taken when a picture is submitted, so each way of losing the frame afterwards has to
// give it back; otherwise the capture would stall after six losses.
TEST_F(ScreenCaptureTest, FramesTheEncoderLosesReturnTheirCreditAndErrorsAreReported) {
    // Four zero bytes hold no usable unit, so the sample fails the conversion although the encoder
    // reported success.
    VideoEncoder::EncodedSample tooShort;
    tooShort.data = Bytes{0, 0, 0, 0};
    tooShort.format = VideoEncoder::FormatDescription{VideoCodec::h264, {{0x67}}, 4};
    // One scripted outcome is used up by each picture, in this order. The dropped frame and the
    // malformed sample stay silent; the failure and the refusal are reported with their codes.
    encoders.enqueueOutcome({Outcome::Drop{}});
    encoders.enqueueOutcome({Outcome::Fail{-12902}});
    encoders.enqueueOutcome({Outcome::Custom{tooShort}});
    encoders.enqueueOutcome({Outcome::Refuse{-12903}});
    auto capture = started(display());
    for (int i = 0; i < 4; ++i) picture();
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(failures, (std::vector<std::string>{"영상 인코딩 중 오류가 발생했습니다 (-12902).",
                                                  "영상 인코딩 중 오류가 발생했습니다 (-12903)."}));
    // All four credits came back.
    for (int i = 0; i < 8; ++i) picture();
    // Six of the eight pictures get through. Had the four lost frames kept their credit, only two
    // would.
    EXPECT_EQ(frames.size(), 6u);
}

// Turns an encoder's sample into the frame that is sent. Samples with length prefixes are
// rewritten with start codes, and a key frame gets the parameter sets in front. Samples already in
// Annex-B form are taken over as they are. A sample that breaks a rule gives no frame at all.
TEST(ScreenCaptureAnnexB, ConvertsOrTakesOverPayloadsAndRefusesMalformedOnes) {
    using Sample = VideoEncoder::EncodedSample;
    const std::vector<Bytes> sets{{0x67, 0xaa}, {0x68, 0xbb}};
    // The defaults describe a valid key frame, so a row names only what it changes. A sample
    // without the notSync mark counts as a key frame, just like one marked false.
    auto sample = [&](Bytes data, std::optional<bool> notSync = false, int headerLength = 4,
                      std::vector<Bytes> parameterSets = {{0x67, 0xaa}, {0x68, 0xbb}}) {
        Sample s;
        s.data = std::move(data);
        s.format = VideoEncoder::FormatDescription{VideoCodec::h264, std::move(parameterSets), headerLength};
        s.notSync = notSync;
        return s;
    };
    // Two units with 4-byte lengths: 2 bytes (0x65, 1) and 1 byte (0x06), together 4 + 2 + 4 + 1 =
    // 11 bytes, the size that the limit rows work with.
    const Bytes twoUnits{0, 0, 0, 2, 0x65, 1, 0, 0, 0, 1, 0x06};
    // A sample the encoder already wrote in Annex-B form behind the frame's headroom.
    auto written = [&](Bytes accessUnit, std::size_t headroom = EncodedFrame::headroom, bool notSync = false) {
        Sample s;
        // The filler is not zero, so headroom that slipped into the frame's bytes would show in
        // the comparison.
        s.annexB = Bytes(headroom, 0xee);
        s.annexB->insert(s.annexB->end(), accessUnit.begin(), accessUnit.end());
        s.format = VideoEncoder::FormatDescription{VideoCodec::h264, sets, 4};
        s.notSync = notSync;
        return s;
    };
    // Holds one parameter set, while the format lists two: the result must equal this exactly,
    // which shows that nothing is put in front a second time.
    const Bytes annexB{0, 0, 0, 1, 0x67, 0xaa, 0, 0, 0, 1, 0x65, 1};
    struct Case {
        const char* name;
        Sample sample;
        // For length-prefixed samples the limit applies before the parameter sets are added: 11
        // bytes pass a limit of 11 although the key frame grows by 12 to 23. An Annex-B sample is
        // measured as it stands, so its 12 bytes fail at 11.
        int maximum;
        // No value means refused. An empty value means accepted, with the bytes left uncompared.
        std::optional<Bytes> bytes;
        bool key;
    } cases[] = {
        {"key frame", sample(twoUnits), 100,
         Bytes{0, 0, 0, 1, 0x67, 0xaa, 0, 0, 0, 1, 0x68, 0xbb, 0, 0, 0, 1, 0x65, 1, 0, 0, 0, 1, 0x06}, true},
        {"other frame", sample(twoUnits, true), 100, Bytes{0, 0, 0, 1, 0x65, 1, 0, 0, 0, 1, 0x06}, false},
        {"no attachments is a key frame", sample(twoUnits, std::nullopt), 100,
         Bytes{0, 0, 0, 1, 0x67, 0xaa, 0, 0, 0, 1, 0x68, 0xbb, 0, 0, 0, 1, 0x65, 1, 0, 0, 0, 1, 0x06}, true},
        {"limit counts the payload only", sample(twoUnits), 11, Bytes{}, true},
        {"above the limit", sample(twoUnits), 10, std::nullopt, false},
        {"four bytes", sample({0, 0, 0, 0}), 100, std::nullopt, false},
        {"zero length", sample({0, 0, 0, 0, 0x65}), 100, std::nullopt, false},
        {"length past the end", sample({0, 0, 0, 2, 0x65}), 100, std::nullopt, false},
        {"trailing bytes", sample({0, 0, 0, 1, 0x65, 0, 0}), 100, std::nullopt, false},
        {"header length 2", sample(twoUnits, false, 2), 100, std::nullopt, false},
        {"no parameter sets", sample(twoUnits, false, 4, {}), 100, std::nullopt, false},
        {"no data", Sample{std::nullopt, sample(twoUnits).format, false, {}}, 100, std::nullopt, false},
        {"no format", Sample{twoUnits, std::nullopt, false, {}}, 100, std::nullopt, false},
        {"written as Annex-B: taken as it is", written(annexB), 100, annexB, true},
        {"written as Annex-B, other frame", written({0, 0, 0, 1, 0x41, 9}, EncodedFrame::headroom, true), 100,
         Bytes{0, 0, 0, 1, 0x41, 9}, false},
        {"written as Annex-B, four bytes", written({0, 0, 0, 1}), 100, std::nullopt, false},
        {"written as Annex-B, above the limit", written(annexB), 11, std::nullopt, false},
        {"written as Annex-B, no start code", written({0, 0, 1, 0x65, 1}), 100, std::nullopt, false},
        {"written as Annex-B, headroom missing", written(annexB, 0), 100, std::nullopt, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const WindowGeometrySnapshot geometry{4, 2, {{{0, 0}, {1, 1}}, {{1, 2}, {3, 4}}}};
        auto frame = ScreenCapture::annexB(c.sample, 77, 5, c.maximum, geometry);
        ASSERT_EQ(frame.has_value(), c.bytes.has_value());
        if (!frame) continue;
        if (!c.bytes->empty()) {
            EXPECT_EQ(Bytes(frame->bytes().begin(), frame->bytes().end()), *c.bytes);
        }
        // The buffer keeps free space in front of the payload, so its size is that space plus the
        // visible bytes, in both forms of sample.
        EXPECT_EQ(frame->buffer.size(), EncodedFrame::headroom + frame->bytes().size());
        EXPECT_EQ(frame->key, c.key);
        EXPECT_EQ(frame->timestamp, 77u);
        EXPECT_EQ(frame->generation, 5u);
        EXPECT_EQ(frame->windowGeometry, geometry);
    }
}

// ---- The deferred first picture -----------------------------------------------------------------

TEST_F(ScreenCaptureTest, DeferredCaptureSendsNothingUntilReleased) {
    // The third option defers the video: pictures arrive from the stream but none reaches the
    // encoder before the release.
    auto capture = started(display(), {VideoProfile::mobile, false, true});
    for (int i = 0; i < 3; ++i) picture();
    EXPECT_TRUE(submissions().empty());
    capture->releaseInitialVideo();
    picture();
    ASSERT_EQ(submissions().size(), 1u);
    // Pictures 0 to 2 came before the release and were not sent afterwards; the fourth one is the
    // first to be encoded.
    EXPECT_EQ(shown(submissions()[0]), 3u);
}

TEST_F(ScreenCaptureTest, FirstPictureIsTakenAsAScreenshotWhenTheDisplayShowsNothing) {
    testing::LogRecorder log;
    // The stream runs but delivers nothing, which leaves a screenshot as the only source of a
    // first picture.
    kit.setWithholdsPictures(Source::display(1), true);
    kit.failScreenshots(2);
    auto capture = started(display(), {VideoProfile::mobile, false, true});
    capture->setWorkspaceFrameLimit(1);  // re-sends are requested pictures: the gate lets them through
    const double released = queue.now();
    capture->releaseInitialVideo();
    queue.advance(10);
    // Attempts go on after the first success, but they re-send that picture and take no further
    // screenshot.
    EXPECT_EQ(kit.screenshotCount(), 3);
    // Screenshots at 0.35 and 1.0 s fail; the one at 2.0 s is sent, then re-sent at 3.5 and 6.0 s.
    EXPECT_EQ(submissionTimes(released), (std::vector<long>{2000, 3500, 6000}));
    EXPECT_TRUE(log.contains("First picture of a new display: screenshot 1 failed"));
    EXPECT_TRUE(log.contains("First picture of a new display: screenshot 2 failed"));
    EXPECT_TRUE(log.contains("First picture of a new display: screenshot 3"));
    EXPECT_EQ(frames.size(), 3u);
    EXPECT_TRUE(frames[0].key);
}

// Here the stream delivers, so the same series of attempts re-sends its newest picture and needs
// no screenshot. The one at 350 ms comes well inside the spacing of one second, so it can only
// have passed as a requested picture.
TEST_F(ScreenCaptureTest, FirstPictureAttemptsResendTheNewestPictureThroughTheGate) {
    auto capture = started(display(), {VideoProfile::mobile, false, true});
    capture->setWorkspaceFrameLimit(1);
    const double released = queue.now();
    capture->releaseInitialVideo();
    picture();
    queue.advance(10);
    EXPECT_EQ(kit.screenshotCount(), 0);
    EXPECT_EQ(submissionTimes(released), (std::vector<long>{0, 350, 1000, 2000, 3500, 6000}));
}

// The attempts are timers that outlive the call which set them, so a stop has to end them.
TEST_F(ScreenCaptureTest, StoppingEndsTheFirstPictureAttempts) {
    kit.setWithholdsPictures(Source::display(1), true);
    kit.failScreenshots(10);
    auto capture = started(display(), {VideoProfile::mobile, false, true});
    capture->releaseInitialVideo();
    // Past the attempts at 0.35 and 1.0 s and before the one at 2.0 s, which must not happen.
    queue.advance(1.5);
    EXPECT_EQ(kit.screenshotCount(), 2);
    capture->stop();
    queue.advance(10);
    EXPECT_EQ(kit.screenshotCount(), 2);
}

// ---- The frame gate and the trailing frame ------------------------------------------------------

TEST_F(ScreenCaptureTest, GatedPicturesAreReplacedByOneTrailingPictureWhenTheGateOpens) {
    // A picture held back by the gate is not lost: the newest one is sent when the spacing is
    // over. Without that, the viewer would keep an old picture once the screen stands still.
    auto capture = started(display());
    capture->setWorkspaceFrameLimit(10);
    const double began = queue.now();
    for (int i = 0; i < 8; ++i) {  // every 30 ms until 210 ms, then the screen stands still
        picture();
        queue.advance(0.03);
        // Returns all credit at each step, so only the gate can hold a picture back.
        capture->releaseEncodedFrames(6);
    }
    queue.advance(1);
    // Nothing follows after 300 ms, since no newer picture is waiting by then.
    EXPECT_EQ(submissionTimes(began), (std::vector<long>{0, 100, 200, 300}));
    std::vector<std::uint32_t> pictures;
    for (auto& s : submissions()) pictures.push_back(shown(s));
    // Picture n arrives at n × 30 ms. At 100 ms the newest is number 3 (90 ms), at 200 ms number 6
    // (180 ms), and number 7 (210 ms) follows at 300 ms as the final state.
    EXPECT_EQ(pictures, (std::vector<std::uint32_t>{0, 3, 6, 7}));
}

TEST_F(ScreenCaptureTest, ARequestedPicturePassesTheGateAndCancelsTheTrailingOne) {
    auto capture = started(display());
    capture->setWorkspaceFrameLimit(10);
    const double began = queue.now();
    picture();
    queue.advance(0.05);
    picture();  // held back; would trail at 100 ms
    queue.advance(0.01);
    // The request sends the newest picture, which is the one waiting, so sending it again at 100
    // ms would only repeat it.
    capture->requestKeyFrame(1);  // 60 ms: passes at once
    queue.advance(1);
    EXPECT_EQ(submissionTimes(began), (std::vector<long>{0, 60}));
    EXPECT_TRUE(submissions().back().forceKeyFrame);
}

TEST_F(ScreenCaptureTest, LiftingTheLimitSendsTheWaitingPictureAtOnce) {
    auto capture = started(display());
    // Two pictures a second, so the spacing is 500 ms.
    capture->setWorkspaceFrameLimit(2);
    const double began = queue.now();
    picture();
    queue.advance(0.1);
    picture();  // would trail at 500 ms
    queue.advance(0.1);
    // At 200 ms, well before the trailing time; the waiting picture must neither stay until 500 ms
    // nor be dropped with the limit.
    capture->setWorkspaceFrameLimit(std::nullopt);
    queue.advance(1);
    EXPECT_EQ(submissionTimes(began), (std::vector<long>{0, 200}));
    EXPECT_EQ(encoders.sessions()[0].expectedFrameRate, 30.0);
}

// ---- Frame statuses and stops -------------------------------------------------------------------

TEST_F(ScreenCaptureTest, AnUnavailableScreenEndsTheEncoderAndIsReported) {
    auto capture = started(display());
    picture();
    // An idle status and an unknown one (9) carry no new picture: both are passed over without an
    // encoding and without a failure.
    kit.setFrameStatus(Source::display(1), CaptureKit::FrameStatus::idle);
    picture();
    kit.setFrameStatus(Source::display(1), CaptureKit::FrameStatus(9));
    picture();
    EXPECT_EQ(submissions().size(), 1u);
    EXPECT_TRUE(failures.empty());

    // A blank status, unlike those two, ends the capture for good: the encoder is closed, and
    // neither a complete picture nor a key frame request starts it again.
    kit.setFrameStatus(Source::display(1), CaptureKit::FrameStatus::blank);
    picture();
    EXPECT_EQ(failures, std::vector<std::string>{"공유 화면이 잠겼거나 사용할 수 없습니다."});
    EXPECT_TRUE(encoders.sessions()[0].invalidated);
    EXPECT_FALSE(capture->canShareBrowserFrames());
    kit.setFrameStatus(Source::display(1), CaptureKit::FrameStatus::complete);
    picture();
    capture->requestKeyFrame(1);
    queue.runUntilIdle();
    EXPECT_EQ(submissions().size(), 1u);
}

// Both stops are reported in the same way, with the system's text behind the fixed sentence. The
// lostSource flag is what tells a vanished display from other errors.
TEST_F(ScreenCaptureTest, SystemStopReportsWhetherTheSourceWasLost) {
    struct Case {
        const char* name;
        std::function<void()> stop;
        bool lost;
        const char* failure;
    } cases[] = {
        {"display removed", [&] { content->removeDisplay(1), picture(); }, true,
         "화면 공유가 중단되었습니다. The shared display or window is no longer available."},
        {"other error", [&] { kit.stopStreams(Source::display(1), CaptureKitError(-3821, "시스템이 중단함")); }, false,
         "화면 공유가 중단되었습니다. 시스템이 중단함"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first row removes the display, so it has to be put back for the second.
        content->putDisplay(sim::CaptureContentModel::makeDisplay(1, 640, 360));
        failures.clear();
        auto capture = started(display());
        c.stop();
        queue.runUntilIdle();
        EXPECT_EQ(capture->lostSource(), c.lost);
        EXPECT_EQ(failures, std::vector<std::string>{c.failure});
        capture->stop();
        queue.runUntilIdle();
    }
}

TEST_F(ScreenCaptureTest, NothingEncodedReachesTheOutputAfterTheSystemStoppedTheStream) {
    auto capture = started(display());
    // Keeps the first frame inside the encoder, so that its output comes only after the stream has
    // ended.
    encoders.holdOutputs(true);
    picture();
    picture();  // not read: the encoder has not finished the first
    ASSERT_EQ(encoders.heldOutputCount(), 1u);
    kit.stopStreams(Source::display(1), CaptureKitError(-3821, "stopped"));
    queue.runUntilIdle();
    encoders.releaseHeldOutputs();
    // Fresh credit and a key frame request would each start an encoding on a running capture; here
    // both must do nothing.
    capture->releaseEncodedFrames(6);
    capture->requestKeyFrame(2);
    queue.runUntilIdle();
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(submissions().size(), 1u) << "nothing more is encoded either";
}

// ---- Window geometry, raw output and the browser preview ----------------------------------------

TEST_F(ScreenCaptureTest, WindowFramesCarryTheirGeometrySnapshot) {
    // The geometry is read for each picture and goes out with its frame, so input aimed at that
    // frame can be checked against what the viewer saw.
    auto capture = started(window());
    picture(Source::window(9));
    auto w = *content->window(9);
    w.frame = {{150, 100}, {320, 180}};  // moved
    content->putWindow(w);
    picture(Source::window(9));
    w.frame = {{150, 100}, {400, 180}};  // resized
    content->putWindow(w);
    picture(Source::window(9));
    ASSERT_EQ(frames.size(), 3u);
    ASSERT_TRUE(frames[0].windowGeometry);
    // The content is in fractions of the frame and the window in screen points.
    EXPECT_EQ(frames[0].windowGeometry->geometry.content, (Rect{{0, 0}, {1, 1}}));
    EXPECT_EQ(frames[0].windowGeometry->geometry.window, (Rect{{100, 100}, {320, 180}}));
    EXPECT_EQ(frames[1].windowGeometry->revision, 2u);
    EXPECT_EQ(frames[1].windowGeometry->layoutRevision, 0u);
    // The move raised the revision only; the new width raises the layout revision as well.
    EXPECT_EQ(frames[2].windowGeometry->layoutRevision, 1u);
    // Two readers, one per purpose: each learns of the change once, whatever the other read.
    ScreenCapture::WindowGeometryReader frameReader, inputReader;
    auto state = capture->windowGeometryState(frameReader);
    EXPECT_EQ(state.snapshot, frames[2].windowGeometry);
    EXPECT_TRUE(state.changed);
    // The reader object holds what its owner has already seen, so the same reader must be passed
    // each time.
    EXPECT_FALSE(capture->windowGeometryState(frameReader).changed) << "already seen by this reader";
    EXPECT_TRUE(capture->windowGeometryState(inputReader).changed) << "not hidden by the other reader";
    EXPECT_FALSE(capture->windowGeometryState(inputReader).changed);

    w.pointPixelScale = 0.5;  // the frame's scale can no longer be read: the geometry is lost
    content->putWindow(w);
    picture(Source::window(9));
    // The picture is still encoded and sent, only without a geometry.
    EXPECT_FALSE(frames.back().windowGeometry);
    EXPECT_FALSE(capture->windowGeometryState(frameReader).snapshot);
    // The loss counts as a layout change, and this reader has not asked since.
    EXPECT_TRUE(capture->windowGeometryState(inputReader).changed);
}

TEST_F(ScreenCaptureTest, RawOutputGetsTheNewestPictureOnTheMainQueueWithoutAnEncoder) {
    // Made but not started, so the raw sink is in place before the start, which then opens no
    // encoder.
    auto capture = make(display());
    std::vector<std::uint32_t> delivered;
    capture->setRawOutput([&](platform::PixelBufferRef image, std::int64_t time, auto geometry) {
        auto seen = sim::TestPicture::read(image->luma(), image->lumaStride(), image->width(), image->height());
        delivered.push_back(seen->frame);
        // Nanoseconds, where encoded frames carry microseconds.
        EXPECT_EQ(time, std::int64_t(std::llround(queue.now() * 1e9)));
        EXPECT_FALSE(geometry);
    });
    ASSERT_FALSE(start(capture));
    // Three pictures arrive before the queue runs once, so the sink gets a single call with the
    // newest, number 2; the first two are replaced while waiting.
    for (int i = 0; i < 3; ++i) kit.deliverPicture(Source::display(1));  // the main queue is busy meanwhile
    queue.runUntilIdle();
    EXPECT_EQ(delivered, std::vector<std::uint32_t>{2});
    EXPECT_TRUE(encoders.sessions().empty());
    // Discarding is final for the raw sink: the stream may go on, but the next picture is not
    // handed over.
    capture->discardPendingOutput();
    picture();
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(ScreenCaptureTest, BrowserPreviewGetsTheNewestPictureAtOnceUntilOutputIsDiscarded) {
    auto capture = started(display());
    // Comes before the sink is installed, so the capture has a last picture to give it.
    picture();
    int previews = 0;
    capture->observeBrowserFrames([&](platform::PixelBufferRef, std::int64_t) { ++previews; });
    queue.runUntilIdle();
    EXPECT_EQ(previews, 1) << "the installed sink gets the last picture at once";
    picture();
    EXPECT_EQ(previews, 2);
    // A null sink ends the observation; a later one could be installed again.
    capture->observeBrowserFrames(nullptr);
    picture();
    EXPECT_EQ(previews, 2);

    // Unlike removing the sink, this closes the preview for good: the sink installed afterwards
    // gets neither the last picture nor the next.
    capture->discardPendingOutput();
    EXPECT_FALSE(capture->canShareBrowserFrames());
    capture->observeBrowserFrames([&](platform::PixelBufferRef, std::int64_t) { ++previews; });
    picture();
    EXPECT_EQ(previews, 2);
}

TEST_F(ScreenCaptureTest, AReleasedCaptureStopsItsStream) {
    auto capture = started(display());
    EXPECT_EQ(kit.runningStreamCount(), 1u);
    // The test holds the only owning reference, so letting go has to do the work of a stop: end
    // the stream and close the encoder.
    capture.reset();
    queue.runUntilIdle();
    EXPECT_EQ(kit.runningStreamCount(), 0u);
    EXPECT_TRUE(encoders.sessions()[0].invalidated);
}

}  // namespace
}  // namespace quendrift

namespace quendrift {
namespace {

// The manual main queue, with the capture queue on a thread of its own as in the agent.
class ThreadedCaptureQueue final : public MainQueue {
public:
    // Holds the manual queue by reference, so that queue must outlive this object.
    explicit ThreadedCaptureQueue(sim::ManualQueue& main) : main_(main) {}
    void post(std::function<void()> fn) override { main_.post(std::move(fn)); }
    WorkItem after(double seconds, std::function<void()> fn) override { return main_.after(seconds, std::move(fn)); }
    double now() const override { return main_.now(); }
    double continuousNow() const override { return main_.continuousNow(); }
    std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label) override {
        // Kept so that the test can put its own jobs on the capture's queue. A second call would
        // replace it, so this works for one capture at a time.
        made = std::make_shared<ThreadSerialQueue>(label);
        return made;
    }
    bool isCurrent() const override { return main_.isCurrent(); }
    std::shared_ptr<ThreadSerialQueue> made;

private:
    sim::ManualQueue& main_;
};

// A job on the capture queue keeps the capture alive; when the owner let go meanwhile, the job's
// reference is the last one and must end on the main queue, never on the capture queue's thread
// (which the capture joins as it ends).
TEST(ScreenCaptureReleaseTest, TheLastReferenceOfAQueuedJobEndsOnTheMainQueue) {
    sim::ManualQueue queue;
    ThreadedCaptureQueue main(queue);
    auto content = std::make_shared<sim::CaptureContentModel>();
    content->putDisplay(sim::CaptureContentModel::makeDisplay(1, 640, 360));
    sim::SimCaptureKit kit(queue, content);
    ScriptedVideoEncoderFactory encoders(queue);
    ScreenCapture::Services services{main, kit, encoders, nullptr};
    auto capture = ScreenCapture::make(services, CaptureSource(*content->display(1)), {}, {});
    // Watches the capture without keeping it alive.
    std::weak_ptr<ScreenCapture> weak = capture;
    std::promise<void> gate;
    // A shared future can be copied into the job, which then waits on its own copy.
    std::shared_future<void> opened = gate.get_future().share();
    main.made->async([opened] { opened.wait(); });  // holds the queue until the owner let go
    // Its job lines up behind the waiting one and holds a reference to the capture.
    capture->setRate(1'000'000);
    // From here on the queued job's reference is the last one.
    capture.reset();
    gate.set_value();
    std::promise<void> drained;
    main.made->async([&drained] { drained.set_value(); });
    // The queue is serial, so once this job has run, the rate job before it is finished too.
    drained.get_future().wait();
    // The main queue has not run yet. If the capture is still alive, its last reference has been
    // handed over there; if it were gone, it would have ended on the worker thread.
    EXPECT_FALSE(weak.expired()) << "the capture ended on the capture queue's thread";
    queue.runUntilIdle();
    // Running the main queue drops the handed-over reference, so the capture does end and is not
    // leaked.
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace quendrift
