// Frame counters: the switch, the report's timing, form and limit, and the counting points of a capture.

#include "capture/FrameCounts.hpp"
#include "capture/ScreenCapture.hpp"

#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/ScriptedVideoEncoder.hpp"
#include "platform/sim/SimCaptureKit.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace quendrift {
namespace {

// The value of `key=` in a report line.
long field(const std::string& line, const std::string& key) {
    // The key must stand at the start or after a space, so a name that merely ends in the wanted
    // key is not taken for it.
    std::smatch match;
    // Stands for a missing key and cannot be mistaken for a counter that is 0.
    if (!std::regex_search(line, match, std::regex("(^| )" + key + "=(-?[0-9]+)"))) return -999;
    // Group 1 is the separator; the number is in group 2.
    return std::stol(match[2]);
}

// The comparison is exact: surrounding spaces, a leading zero or a word such as true leave the
// counters off, as does an unset variable, given here as a null pointer.
TEST(FrameCounts, OnlyTheValueOneSwitchesThemOn) {
    struct Case {
        const char* value;
        bool on;
    };
    const Case cases[] = {{"1", true}, {"true", false}, {"01", false}, {"", false}, {"1 ", false}, {nullptr, false}};
    for (const auto& c : cases) EXPECT_EQ(FrameCounts::enabledBy(c.value), c.on) << (c.value ? c.value : "(unset)");
}

TEST(FrameCounts, NamesRoundTripInReportOrder) {
    // Ties the list to the report below, which prints the same 17 names before the values passed
    // to the call.
    ASSERT_EQ(allFrameCounts.size(), 17u);
    for (auto count : allFrameCounts) EXPECT_EQ(frameCountFromRawValue(rawValue(count)), count);
    // Names are matched with their case.
    EXPECT_FALSE(frameCountFromRawValue("CaptureComplete"));
    EXPECT_FALSE(frameCountFromRawValue(""));
}

TEST(FrameCounts, ReportsAtMostOnceASecondWithEveryCounter) {
    // The second argument is the starting time in seconds from which the first interval is
    // measured.
    FrameCounts counts("S", 100);
    counts.count(FrameCount::captureComplete);
    counts.count(FrameCount::captureComplete);
    counts.count(FrameCount::hostSend);
    EXPECT_FALSE(counts.report(100.5, 0, 0)) << "too soon";
    counts.countAcknowledgement(3, 0.25);
    counts.countAcknowledgement(1, -2);  // a negative latency counts as 0 ms
    // A refused report neither restarts the interval nor clears the counters, so this one covers
    // 1500 ms from 100 to 101.5 and includes what was counted before the refusal.
    auto line = counts.report(101.5, 2, 5);
    ASSERT_TRUE(line);
    // The mean is taken over messages, not frames: (250 + 0) / 2 = 125 ms, where weighting by the
    // 3 and 1 frames would give 187.5.
    EXPECT_EQ(*line,
              "stream=S intervalMs=1500 captureComplete=2 captureStarted=0 captureIdle=0 workspaceDeferred=0 "
              "encodeUnavailable=0 encodeCreditBlocked=0 encodeSubmitted=0 encodeOutput=0 encodeDropped=0 "
              "encodeInvalidPayload=0 encodeFailed=0 hostSend=1 hostDropped=0 lanHandoff=0 writeCompleted=0 "
              "ackMessages=2 ackFrames=4 writing=2 inFlight=5 ackMeanMs=125 ackMaxMs=250");

    // Exactly one second after the last report is late enough.
    line = counts.report(102.5, 0, 0);
    ASSERT_TRUE(line);
    EXPECT_EQ(field(*line, "captureComplete"), 0) << "counters start afresh";
    EXPECT_EQ(field(*line, "ackMeanMs"), 0);
    EXPECT_EQ(field(*line, "ackMaxMs"), 0);
    // A time that is not a number never counts as a second later.
    EXPECT_FALSE(counts.report(std::nan(""), 0, 0));
}

TEST(FrameCounts, StopAfterSixtyReports) {
    FrameCounts counts("S", 0);
    for (int i = 1; i <= 60; ++i) ASSERT_TRUE(counts.report(i, 0, 0)) << i;
    counts.count(FrameCount::encodeOutput);
    counts.countAcknowledgement(1, 0.1);
    // Forty seconds have passed, so only the spent limit of 60 can refuse this report.
    EXPECT_FALSE(counts.report(100, 0, 0));
}

// One capture without counters, then one with them, on the same simulated source.
TEST(FrameCounts, ACaptureCountsAlongItsPipeline) {
    sim::ManualQueue queue;
    auto content = std::make_shared<sim::CaptureContentModel>();
    content->putDisplay(sim::CaptureContentModel::makeDisplay(1, 640, 360));
    sim::SimCaptureKit kit(queue, content);
    kit.setManualPictures(true);
    sim::ScriptedVideoEncoderFactory encoders(queue);
    ScreenCapture::Services services{queue, kit, encoders, nullptr};

    ScreenCapture::Options off;
    off.frameCounts = false;
    auto silent = ScreenCapture::make(services, CaptureSource(*content->display(1)), off, {});
    silent->countFrame(FrameCount::hostSend);
    // Ten seconds on, so the report is not refused for coming too early.
    EXPECT_FALSE(silent->reportFrameCounts(queue.now() + 10, 0, 0)) << "without counters nothing is reported";

    ScreenCapture::Options on;
    on.frameCounts = true;
    ScreenCapture::Callbacks callbacks;
    callbacks.output = [](EncodedFrame) {};
    auto capture = ScreenCapture::make(services, CaptureSource(*content->display(1)), on, callbacks);
    auto task = spawn(queue, capture->start());
    queue.runUntilIdle();
    ASSERT_TRUE(task.isFinished() && !task.error());
    const auto source = sim::SimCaptureKit::Source::display(1);
    // Running the queue after each picture lets the encoder finish before the next one arrives.
    for (int i = 0; i < 3; ++i) {
        kit.deliverPicture(source);
        queue.runUntilIdle();
    }
    kit.setFrameStatus(source, platform::CaptureKit::FrameStatus::idle);
    kit.deliverPicture(source);
    queue.runUntilIdle();
    // A new gate has no last picture, so the next one passes at once and the one after it, at the
    // same virtual instant, is held back.
    capture->setWorkspaceFrameLimit(10);
    kit.setFrameStatus(source, platform::CaptureKit::FrameStatus::complete);
    kit.deliverPicture(source);  // passes the fresh gate
    queue.runUntilIdle();
    kit.deliverPicture(source);  // held back
    queue.runUntilIdle();
    capture->countFrameAcknowledgement(2, 0.03);

    auto line = capture->reportFrameCounts(queue.now() + 1, 0, 0);
    ASSERT_TRUE(line);
    // Three pictures, the one that passed the gate and the one held back: a deferred picture still
    // counts as complete, while only 4 were submitted.
    EXPECT_EQ(field(*line, "captureComplete"), 5) << *line;
    EXPECT_EQ(field(*line, "captureIdle"), 1);
    EXPECT_EQ(field(*line, "workspaceDeferred"), 1);
    EXPECT_EQ(field(*line, "encodeSubmitted"), 4);
    EXPECT_EQ(field(*line, "encodeOutput"), 4);
    EXPECT_EQ(field(*line, "ackFrames"), 2);
    EXPECT_EQ(field(*line, "ackMeanMs"), 30);
    capture->stop();
    queue.runUntilIdle();
}

}  // namespace
}  // namespace quendrift
