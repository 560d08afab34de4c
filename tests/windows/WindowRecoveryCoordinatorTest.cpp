// The window memory's coordinator against scripted windows and the simulated session: interruptions
// of every step by lock, sleep, screen sleep and user switch, an addition that allocated nothing, a
// restoration stopped after its move was written, and the marking refusals. Jobs run on the manual
// queue's serial queue, so a session event raised inside a job arrives before that job's answer, as a
// lock while the job is under way does.

#include "ScriptedWindows.hpp"

#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/SimSessionMonitor.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quendrift::windows {
namespace {

using namespace scripted;
using Recovery = WorkspaceWindowRecovery;
using Status = Recovery::Status;
using Screen = Recovery::Screen;
using Window = Recovery::Window;
using Target = Recovery::Target;

class WindowRecoveryCoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        twoWindowsOnA(world);
        recovery = recoveryOver(queue, world);
        recovery->observeSession(session);
    }

    void run(Task<void> task) {
        auto handle = spawn(queue, std::move(task));
        queue.runUntilIdle();
        ASSERT_TRUE(handle.isFinished());
    }
    void mark(std::int32_t owner) {
        world.front = owner;
        run(recovery->markFrontWindow());
    }
    // Both windows marked, prepared, window 10 carried to B, classified: a plan with one move.
    void offerPlan() {
        mark(500);
        mark(501);
        run(recovery->prepare());
        world.carry(10);
        run(recovery->finish(true));
        ASSERT_EQ(recovery->status().get(), Status::available({1, 1, 0}));
    }
    void expectCleared(const std::string& name) {
        EXPECT_EQ(recovery->status().get(), Status::idle()) << name;
        EXPECT_EQ(recovery->markedCount(), 0u) << name;
        EXPECT_FALSE(recovery->hasPendingRestoration()) << name;
        EXPECT_FALSE(recovery->isRestoring()) << name;
        EXPECT_FALSE(recovery->isBusy().get()) << name;
    }

    sim::ManualQueue queue;
    sim::SimSessionMonitor session{queue};
    World world;
    std::shared_ptr<Recovery> recovery;
};

TEST_F(WindowRecoveryCoordinatorTest, LockSleepScreenSleepOrUserSwitchDuringAnyStepForgetsEverything) {
    const std::vector<std::pair<std::string, std::function<void(sim::SimSessionMonitor&)>>> events = {
        {"lock", [](sim::SimSessionMonitor& s) { s.lockScreen(); }},
        {"sleep", [](sim::SimSessionMonitor& s) { s.sleep(); }},
        {"screen sleep", [](sim::SimSessionMonitor& s) { s.screensSleep(); }},
        {"user switch", [](sim::SimSessionMonitor& s) { s.switchAway(); }},
    };
    const std::vector<std::string> steps = {"mark", "prepare", "finish", "restore"};
    for (const auto& [eventName, raise] : events) {
        for (const auto& step : steps) {
            const std::string name = eventName + " during " + step;
            SetUp();
            world.writes = 0;
            if (step == "mark") {
                mark(500);
                world.duringJob = [&] { raise(session); };
                mark(501);
            } else if (step == "prepare") {
                mark(500);
                mark(501);
                world.duringJob = [&] { raise(session); };
                run(recovery->prepare());
            } else if (step == "finish") {
                mark(500);
                mark(501);
                run(recovery->prepare());
                world.carry(10);
                world.duringJob = [&] { raise(session); };
                run(recovery->finish(true));
            } else {
                offerPlan();
                world.duringJob = [&] { raise(session); };
                run(recovery->restore());
            }
            expectCleared(name);
            // Nothing of the interrupted step comes back later, and marking works again.
            world.duringJob = nullptr;
            queue.advance(5);
            expectCleared(name);
            mark(501);
            EXPECT_EQ(recovery->status().get(), Status::marked()) << name;
            EXPECT_EQ(recovery->markedCount(), 1u) << name;
        }
    }
}

TEST_F(WindowRecoveryCoordinatorTest, AJobThatTakesItsWholeTwoSecondsMarksNothing) {
    for (double took : {1.99, 2.0}) {
        SCOPED_TRACE(took);
        SetUp();
        world.duringJob = [&, took] { queue.stall(took); };
        mark(500);
        world.duringJob = nullptr;
        queue.runUntilIdle();
        if (took < 2) {
            EXPECT_EQ(recovery->status().get(), Status::marked());
            EXPECT_EQ(recovery->markedCount(), 1u);
        } else {
            EXPECT_EQ(recovery->status().get(), Status::unavailable(Recovery::unreadableWindowText));
            EXPECT_EQ(recovery->markedCount(), 0u);
        }
        EXPECT_FALSE(recovery->isBusy().get());
    }
}

TEST_F(WindowRecoveryCoordinatorTest, AnAdditionThatAllocatedNothingKeepsTheMarksAndOffersNothing) {
    mark(500);
    mark(501);
    run(recovery->prepare());
    world.carry(10);
    run(recovery->finish(false));
    EXPECT_EQ(recovery->status().get(), Status::marked());
    EXPECT_EQ(recovery->markedCount(), 2u);
    EXPECT_FALSE(recovery->hasPendingRestoration());
    // The prepared marks were dropped: a second finish has nothing to classify.
    run(recovery->finish(true));
    EXPECT_EQ(recovery->status().get(), Status::marked());
    EXPECT_EQ(recovery->markedCount(), 2u);
}

TEST_F(WindowRecoveryCoordinatorTest, ARestorationStoppedAfterItsMoveWasWrittenCountsTheWindowAsFailed) {
    offerPlan();
    // The stop arrives while the job still verifies the written move.
    world.afterWrite = [&] { queue.post([&] { recovery->cancelRestoring(); }); };
    run(recovery->restore());
    EXPECT_EQ(world.writes, 1);
    EXPECT_EQ(world.windows.at(10).bounds.origin, (Point{100, 100}));  // the move itself happened
    EXPECT_EQ(recovery->status().get(), Status::restored({0, 1, 1}));
    ASSERT_EQ(recovery->markedCount(), 1u);  // the failed window is forgotten
    EXPECT_EQ(recovery->marks()[0].id, 11u);
    EXPECT_FALSE(recovery->isRestoring());
}

TEST_F(WindowRecoveryCoordinatorTest, ARestorationStoppedBeforeItStartedMovesNothing) {
    offerPlan();
    recovery->cancelRestoring();
    run(recovery->restore());
    EXPECT_EQ(world.writes, 0);
    EXPECT_EQ(recovery->status().get(), Status::restored({0, 1, 1}));
}

TEST_F(WindowRecoveryCoordinatorTest, MarkingRefusesTheAgentItselfNoFrontApplicationAndAFocusThatMoved) {
    mark(500);
    ASSERT_EQ(recovery->markedCount(), 1u);
    mark(500);  // the same window again: replaced in place
    EXPECT_EQ(recovery->markedCount(), 1u);

    mark(ownProcess);
    EXPECT_EQ(recovery->status().get(), Status::unavailable(Recovery::noFrontWindowText));
    world.front = std::nullopt;
    run(recovery->markFrontWindow());
    EXPECT_EQ(recovery->status().get(), Status::unavailable(Recovery::noFrontWindowText));

    world.duringJob = [&] { world.front = 500; };  // the user turned to another application
    mark(501);
    EXPECT_EQ(recovery->status().get(), Status::unavailable(Recovery::unreadableWindowText));
    EXPECT_EQ(recovery->markedCount(), 1u);  // the earlier mark stays

    // While a plan is offered, marking is refused without a trace.
    world.duringJob = nullptr;
    mark(501);
    run(recovery->prepare());
    world.carry(10);
    run(recovery->finish(true));
    const Status offered = recovery->status().get();
    mark(501);
    EXPECT_EQ(recovery->status().get(), offered);
}

}  // namespace
}  // namespace quendrift::windows
