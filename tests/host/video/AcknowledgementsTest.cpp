// The viewer's acknowledgements of LAN video in virtual time: what they release, how their latency
// steps the bitrate (and how far apart the steps are), the recovery of a dropped frame, and what an
// acknowledgement does while the screen is locked.

#include "support/HostHarness.hpp"

#include "host/video/VideoDelivery.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using testing::HostHarness;
using testing::RecordingPeer;

struct Acknowledgements : ::testing::Test {
    void SetUp() override {
        main = h.plugInDisplay("Main", 1);
        h.start();
        s = h.addSession(peer, h.displaySource(main));
    }
    // The viewer acknowledges now a frame that went out `latency` seconds ago; nothing else is in
    // flight but the `behind` frames that went out after it.
    void acknowledgeNow(double latency, int behind = 0) {
        s->liveness().signalled(h.queue.now());  // the viewer pings as it should
        auto& flow = s->videoFlow();
        flow.giveUpInFlight();
        const auto sequence = sendWritten(h.queue.now() - latency);
        for (int i = 1; i <= behind; ++i) sendWritten(h.queue.now());
        h.host->videoDelivery().acknowledge(sequence, s);
    }
    // A frame that went out at `sentAt` and whose write completed.
    std::uint32_t sendWritten(double sentAt) {
        const auto sequence = s->videoFlow().send(sentAt);
        s->videoFlow().writeCompleted();
        return sequence;
    }
    // Leaves `count` writes pending, none of them in flight any more.
    void pendWrites(std::int64_t count) {
        auto& flow = s->videoFlow();
        while (flow.writing() < count) flow.send(h.queue.now());
        while (flow.writing() > count) flow.writeCompleted();
        flow.giveUpInFlight();
    }
    std::vector<std::int64_t> qualities() const {
        std::vector<std::int64_t> out;
        for (const auto& message : peer->sent)
            if (message["type"] == "quality") out.push_back(message["bitrate"].get<std::int64_t>());
        return out;
    }

    HostHarness h;
    platform::DisplayID main = 0;
    std::shared_ptr<RecordingPeer> peer = std::make_shared<RecordingPeer>();
    std::shared_ptr<Host::Session> s;
};

TEST_F(Acknowledgements, OneAcknowledgementReleasesEveryFrameUpToIt) {
    std::vector<std::uint32_t> sent;
    for (int i = 0; i < 4; ++i) sent.push_back(sendWritten(h.queue.now()));
    h.queue.advance(0.1);
    h.host->videoDelivery().acknowledge(sent[2], s);
    ASSERT_EQ(s->videoFlow().inFlight(), 1u);
    EXPECT_EQ(s->videoFlow().inFlightSequences(), std::vector<std::uint32_t>{sent[3]});
    EXPECT_EQ(s->videoFlow().lastAcknowledgement(), h.queue.now());

    h.host->videoDelivery().acknowledge(sent[2], s);  // no longer in flight
    EXPECT_EQ(s->videoFlow().inFlight(), 1u);
}

// A step down needs more than 1.5 s since the last step (the session's start counts as one), a step up
// more than 12 s, and the ladder ends at both ends.
TEST_F(Acknowledgements, LatencyStepsTheMobileLadderAtItsSpacing) {
    struct Step {
        double at;  // seconds since the session began
        double latency;
        int behind;
        std::optional<std::int64_t> quality;
    };
    const std::vector<Step> steps = {
        {1.0, 0.30, 0, std::nullopt},  // too early after the start
        {1.6, 0.30, 0, 2'500'000},
        {2.6, 0.30, 0, std::nullopt},  // 1 s after the step
        {3.2, 0.30, 0, 1'200'000},
        {5.0, 0.30, 0, std::nullopt},  // the bottom of the ladder
        {10.0, 0.01, 0, std::nullopt},  // fast, but a step up waits 12 s
        {15.1, 0.01, 0, std::nullopt},  // 11.9 s after the step
        {15.3, 0.01, 2, std::nullopt},  // fast, but two more frames are still in flight
        {15.4, 0.10, 0, std::nullopt},  // neither fast nor slow
        {15.5, 0.01, 0, 2'500'000},
    };
    const double start = h.queue.now();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at);
        h.queue.advance(start + step.at - h.queue.now());
        const auto before = qualities().size();
        acknowledgeNow(step.latency, step.behind);
        ASSERT_TRUE(h.host->isActive(s));
        auto now = qualities();
        if (step.quality) {
            ASSERT_EQ(now.size(), before + 1);
            EXPECT_EQ(now.back(), *step.quality);
        } else {
            EXPECT_EQ(now.size(), before);
        }
    }
}

TEST_F(Acknowledgements, ADesktopLadderBelowTwelveMegabitsRepeatsItsRate) {
    auto desktop = s->capture().profile();
    desktop.desktop = true;
    desktop.bitrate = 4'000'000;
    s->capture().useProfile(desktop);
    h.queue.advance(2);
    acknowledgeNow(0.5);
    EXPECT_EQ(qualities(), std::vector<std::int64_t>{4'000'000}) << "step 1 of 3,000,000; 4,000,000; 4,000,000";
}

TEST_F(Acknowledgements, ADroppedFrameIsRecoveredOnceTheConnectionDrained) {
    s->videoFlow().dropForCongestion();
    const auto generation = s->videoFlow().generation();
    acknowledgeNow(0.1, 1);
    EXPECT_TRUE(s->videoFlow().droppedFrame()) << "a frame is still in flight";
    pendWrites(2);
    acknowledgeNow(0.1);
    EXPECT_TRUE(s->videoFlow().droppedFrame()) << "two writes are pending";
    pendWrites(1);
    acknowledgeNow(0.1);
    EXPECT_FALSE(s->videoFlow().droppedFrame());
    EXPECT_TRUE(s->videoFlow().forcingKeyFrame());
    EXPECT_EQ(s->videoFlow().generation(), generation + 1);
}

// An acknowledgement while a screen blocker is set ends every share ("locked"), as any other message
// of a session would, instead of being counted.
TEST_F(Acknowledgements, AnAcknowledgementWhileTheScreenIsLockedEndsTheShare) {
    const auto sequence = sendWritten(h.queue.now());
    h.computer.session->setConsoleSession(platform::SessionMonitor::ConsoleSession{true, true, true});
    h.probe().published().screenBlockers = {ScreenBlocker::lock};
    h.host->videoDelivery().acknowledge(sequence, s);
    EXPECT_FALSE(h.host->session());
    EXPECT_EQ(s->videoFlow().inFlight(), 1u) << "not counted";
    EXPECT_EQ(peer->closedImmediately, true) << "a LAN viewer is dropped without a word on a lock";
}

}  // namespace
}  // namespace quendrift
