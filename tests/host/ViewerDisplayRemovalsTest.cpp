// The scheduled removals of viewers' displays on the simulated clock: after the grace, again every 10 s
// while the removal may not happen yet, one schedule per display (a new one replaces the old), and
// none once cancelled or once the display no longer counts as a viewer's.

#include "host/ViewerDisplayRemovals.hpp"

#include "platform/sim/ManualQueue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <set>

namespace quendrift {
namespace {

struct Rig final : ViewerDisplayRemovals::Coordinator {
    sim::ManualQueue queue{1000};
    std::deque<bool> answers;  // per removal attempt; absent: settled
    std::vector<double> attempts;
    std::set<Uuid> made;
    std::shared_ptr<ViewerDisplayRemovals> removals = ViewerDisplayRemovals::make(queue, *this);

    bool removeViewerMadeDisplay(const Uuid&) override {
        attempts.push_back(std::round(queue.now() - 1000));
        if (answers.empty()) return true;
        bool settled = answers.front();
        answers.pop_front();
        return settled;
    }
    bool isViewerMade(const Uuid& id) const override { return made.contains(id); }
    void run(double seconds) {
        for (double t = 0; t < seconds; t += 0.5) queue.advance(0.5);
    }
};

TEST(ViewerDisplayRemovalsTest, ARemovalComesAfterTheGraceAndIsRetriedEveryTenSecondsUntilSettled) {
    Rig rig;
    const Uuid id = Uuid::random();
    rig.made.insert(id);
    rig.answers = {false, false, true};
    rig.removals->retire(id, ViewerDisplayRemovals::keepAfterViewerLeft);
    rig.run(100);
    EXPECT_EQ(rig.attempts, (std::vector<double>{30, 40, 50}));
    EXPECT_FALSE(rig.removals->scheduled(id));
}

TEST(ViewerDisplayRemovalsTest, ANewScheduleReplacesTheOldACancelledOneNeverRunsAndAForgottenDisplayIsNotRetried) {
    {
        Rig rig;
        const Uuid id = Uuid::random();
        rig.made.insert(id);
        rig.removals->retire(id, 30);
        rig.run(20);
        rig.removals->retire(id, 0);  // the user stopped the panel: at once
        rig.run(60);
        EXPECT_EQ(rig.attempts, (std::vector<double>{20}));
    }
    {
        Rig rig;
        const Uuid id = Uuid::random();
        rig.removals->retire(id, 30);
        rig.removals->cancel(id);
        rig.run(60);
        EXPECT_TRUE(rig.attempts.empty());
    }
    {
        Rig rig;
        const Uuid id = Uuid::random();  // not (or no longer) a viewer's display
        rig.answers = {false};
        rig.removals->retire(id, 0);
        rig.run(60);
        EXPECT_EQ(rig.attempts, (std::vector<double>{0}));
        EXPECT_FALSE(rig.removals->scheduled(id));
    }
}

}  // namespace
}  // namespace quendrift
