// One session's LAN video books on their own: the drop and its recovery at a key frame, what an
// acknowledgement releases, the spacing of the viewer's key-frame requests and when the stream is stuck.

#include "host/session/SessionVideoFlow.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quendrift {
namespace {

// A start time other than zero, so that a time left at its default cannot pass for a real one.
constexpr double start = 100;

// Walks one stream through its whole cycle: two writes pending make it congested, the drop holds
// back everything, and recovery needs both no frame in flight and at most one pending write.
TEST(SessionVideoFlow, ACongestedStreamDropsThenResumesAtAKeyFrameOfANewGenerationOnceDrained) {
    SessionVideoFlow flow(start);
    EXPECT_TRUE(flow.holdsBack(false)) << "a new stream begins at a key frame";
    EXPECT_FALSE(flow.holdsBack(true));
    flow.send(start);
    EXPECT_FALSE(flow.holdsBack(false));
    EXPECT_FALSE(flow.congested()) << "one pending write still sends";
    const auto last = flow.send(start + 0.01);
    EXPECT_TRUE(flow.congested());

    flow.dropForCongestion();
    EXPECT_TRUE(flow.holdsBack(true)) << "after a drop not even a key frame goes out before the recovery";
    EXPECT_FALSE(flow.mayRecover()) << "frames are in flight";
    // Acknowledging the last sequence releases both frames, but the two writes are counted apart
    // from the frames and still pend, so recovery waits for one writeCompleted (2 to 1).
    EXPECT_EQ(flow.acknowledge(*flow.pending(last), start + 0.1), 2);
    EXPECT_FALSE(flow.mayRecover()) << "two writes pend";
    flow.writeCompleted();
    EXPECT_TRUE(flow.mayRecover()) << "the last write may still pend";

    const auto generation = flow.generation();
    EXPECT_EQ(flow.restartAtKeyFrame(), generation + 1);
    EXPECT_EQ(flow.generation(), generation + 1);
    EXPECT_FALSE(flow.droppedFrame());
    EXPECT_TRUE(flow.holdsBack(false));
    EXPECT_FALSE(flow.holdsBack(true));
    flow.writeCompleted();
    // One write was left, so the call before this brought the count to 0 and this one must leave
    // it there.
    flow.writeCompleted();  // never below zero
    EXPECT_EQ(flow.writing(), 0);
    EXPECT_TRUE(flow.drained());
}

TEST(SessionVideoFlow, AnAcknowledgementReleasesItsFrameAndEveryEarlierOneAcrossTheWrapOfTheSequence) {
    // The second argument is the sequence taken as already used: the first send gives 0xFFFFFFFF
    // and the next wraps to 0.
    SessionVideoFlow flow(start, 0xFFFFFFFE);
    std::vector<std::uint32_t> sent;
    for (int i = 0; i < 4; ++i) sent.push_back(flow.send(start + i));
    EXPECT_EQ(sent, (std::vector<std::uint32_t>{0xFFFFFFFF, 0, 1, 2}));
    EXPECT_FALSE(flow.pending(3)) << "never sent";

    // Position counts from zero in sending order, so sequence 1 is at 2 and acknowledging it
    // releases three frames (0xFFFFFFFF, 0 and 1). Comparing sequence numbers by size would miss
    // 0xFFFFFFFF.
    auto frame = flow.pending(1);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->position, 2u);
    EXPECT_EQ(frame->sentAt, start + 2);
    EXPECT_EQ(flow.acknowledge(*frame, start + 5), 3);
    EXPECT_EQ(flow.inFlightSequences(), std::vector<std::uint32_t>{2});
    EXPECT_EQ(flow.lastAcknowledgement(), start + 5);
    EXPECT_FALSE(flow.pending(1)) << "a repeated acknowledgement releases nothing";
    EXPECT_EQ(flow.oldestSentAt(), start + 3);

    EXPECT_EQ(flow.giveUpInFlight(), 1);
    EXPECT_FALSE(flow.oldestSentAt());
    EXPECT_FALSE(flow.drained()) << "the writes still pend";
}

// The gap counts from the last honoured request, and a refused one does not restart it: 0.3 passes
// although 0.25 was refused just before, and 0.5 fails because it is only 0.2 after 0.3. Exactly
// 0.25 is still too soon.
TEST(SessionVideoFlow, KeyFrameRequestsAreHonouredOnlyMoreThanAQuarterSecondApart) {
    SessionVideoFlow flow(start);
    struct Case {
        double at;
        bool honoured;
    } cases[] = {{start, true}, {start + 0.2, false}, {start + 0.25, false}, {start + 0.3, true}, {start + 0.5, false}};
    for (const auto& c : cases) EXPECT_EQ(flow.takeKeyFrameRequest(c.at), c.honoured) << c.at;
}

TEST(SessionVideoFlow, TheStreamIsStuckOnlyWithFramesInFlightThatWaitForSomething) {
    constexpr std::size_t credit = 3;
    SessionVideoFlow flow(start);
    EXPECT_FALSE(flow.blockedSince(true, credit)) << "nothing in flight";
    flow.send(start + 1);
    EXPECT_FALSE(flow.blockedSince(false, credit)) << "credit remains and nothing is waited for";
    EXPECT_EQ(flow.blockedSince(true, credit), start + 1) << "a format change waits since the oldest frame";
    const auto second = flow.send(start + 2);
    flow.send(start + 3);
    EXPECT_EQ(flow.blockedSince(false, credit), start + 1) << "full credit";

    // Releases the frames sent at 1 and 2, which leaves one in flight, below the credit of 3. It
    // is the drop that now makes the stream wait, and the time is the later of the oldest send (3)
    // and the acknowledgement (4).
    flow.acknowledge(*flow.pending(second), start + 4);
    flow.dropForCongestion();
    EXPECT_EQ(flow.blockedSince(false, credit), start + 4) << "a later acknowledgement counts as progress";
}

}  // namespace
}  // namespace quendrift
