/*
 * Checks at which checkpoint an AnswerTiming lets the answer go, and that it does so once. Each
 * case feeds a new object a row of checkpoints, with what had been gathered by then, and notes
 * where mayLeave() first agrees. Nothing may leave before described() is called, and its argument
 * decides whether the standard deadline can be put off.
 */
#include "webrtc/AnswerTiming.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quendrift {
namespace {

using Checkpoint = AnswerTiming::Checkpoint;

// Which checkpoint lets the answer go, for each kind of peer and what was gathered by then.
TEST(AnswerTimingTest, TheAnswerLeavesOnceAtTheFirstCheckpointThatAllowsIt) {
    struct Step {
        Checkpoint checkpoint;
        bool complete;
        bool reflexive;
    };
    const struct {
        const char* name;
        bool described;
        bool directOnly;
        bool canExtend;
        std::vector<Step> steps;
        // In the first extended case the deadline and a bare update are refused and the update
        // with a reflexive candidate passes, so 2. Without extension such an update waits for the
        // grace.
        int leavesAt;  // index of the step the answer leaves at; -1: never
    } cases[] = {
        {"nothing before the local description", false, true, false,
         {{Checkpoint::gatheringUpdate, true, false}, {Checkpoint::extendedDeadline, true, false}}, -1},
        {"gathering complete", true, true, false, {{Checkpoint::gatheringUpdate, true, false}}, 0},
        {"a reflexive update alone waits for the grace", true, true, false,
         {{Checkpoint::gatheringUpdate, false, true}, {Checkpoint::reflexiveGraceElapsed, false, true}}, 1},
        {"the grace without a reflexive candidate", true, true, false,
         {{Checkpoint::reflexiveGraceElapsed, false, false}, {Checkpoint::standardDeadline, false, false}}, 1},
        {"no grace for a peer that is not direct-only", true, false, false,
         {{Checkpoint::reflexiveGraceElapsed, false, true}, {Checkpoint::standardDeadline, false, true}}, 1},
        {"extended: the standard checkpoint waits for a reflexive candidate", true, true, true,
         {{Checkpoint::standardDeadline, false, false}, {Checkpoint::gatheringUpdate, false, false},
          {Checkpoint::gatheringUpdate, false, true}},
         2},
        {"extended: a reflexive candidate already there", true, true, true, {{Checkpoint::standardDeadline, false, true}}, 0},
        {"extended: nothing by the extended checkpoint", true, true, true,
         {{Checkpoint::standardDeadline, false, false}, {Checkpoint::extendedDeadline, false, false}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerTiming timing(c.directOnly);
        // Skipped for the undescribed case, where even complete gathering must not release an
        // answer.
        if (c.described) timing.described(c.canExtend);
        int left = -1;
        for (int i = 0; i < int(c.steps.size()); ++i) {
            const auto& step = c.steps[std::size_t(i)];
            if (timing.mayLeave(step.checkpoint, step.complete, step.reflexive)) {
                // The loop goes on after the first yes, so a later one would be caught here.
                EXPECT_EQ(left, -1) << "a second answer at step " << i;
                left = i;
            }
        }
        EXPECT_EQ(left, c.leavesAt);
        EXPECT_EQ(timing.composed(), c.leavesAt >= 0);
        if (c.leavesAt >= 0) {
            // Complete gathering would otherwise be the strongest reason to leave.
            EXPECT_FALSE(timing.mayLeave(Checkpoint::gatheringUpdate, true, true)) << "one answer only";
        }
    }
}

TEST(AnswerTimingTest, OnlyADirectOnlyPeerStartsTheReflexiveGraceAndOnlyOnce) {
    AnswerTiming direct(true), other(false);
    EXPECT_TRUE(direct.startsReflexiveGrace());
    // The first call used up the grace.
    EXPECT_FALSE(direct.startsReflexiveGrace());
    EXPECT_FALSE(other.startsReflexiveGrace());
}

}  // namespace
}  // namespace quendrift
