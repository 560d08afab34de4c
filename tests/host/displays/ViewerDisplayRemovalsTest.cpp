// The removals of viewers' displays, without a Host. On the simulated clock: after the grace, again every
// 10 s while the removal may not happen yet, one schedule per display (a new one replaces the old), and
// none once cancelled or once the display no longer counts as a viewer's. The decision itself: which
// check keeps a display, which one only postpones its removal, and what a removal does in which order.

#include "host/displays/ViewerDisplayRemovals.hpp"

#include "platform/sim/ManualQueue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quendrift {
namespace {

using Display = ViewerDisplayRemovals::Display;
using DisplayID = ViewerDisplayRemovals::DisplayID;

// A scripted coordinator: the workspace's rows, which of them a session shows or a pre-approval holds,
// whether a start or a resize runs, and which displays cannot be retired. Every removal attempt begins
// with the workspace lookup, whose times `attempts` records (the sweep looks displays up as well).
struct Rig final : ViewerDisplayRemovals::Coordinator {
    sim::ManualQueue queue{1000};
    std::map<Uuid, Display> listed;
    std::set<DisplayID> shown, preapproved;
    mutable std::deque<bool> busy;  // per start check, popped; absent: nothing under way
    bool resizing = false;
    std::set<DisplayID> unretirable;
    mutable std::vector<double> attempts;
    std::vector<std::string> calls;  // retire, remove, refresh in the order asked
    std::shared_ptr<ViewerDisplayRemovals> removals = ViewerDisplayRemovals::make(queue, *this);

    Uuid display(DisplayID displayID) {
        Display row;
        row.id = Uuid::random();
        row.displayID = displayID;
        row.pixelWidth = 1920;
        row.pixelHeight = 1080;
        listed[row.id] = row;
        removals->markViewerMade(row.id);
        return row.id;
    }

    std::optional<Display> listedDisplay(const Uuid& id) const override {
        attempts.push_back(std::round(queue.now() - 1000));
        auto found = listed.find(id);
        if (found == listed.end()) return std::nullopt;
        return found->second;
    }
    bool sessionShows(DisplayID display) const override { return shown.contains(display); }
    bool preapprovalHolds(DisplayID display) const override { return preapproved.contains(display); }
    bool startOrPromptUnderWay() const override {
        if (busy.empty()) return false;
        bool underWay = busy.front();
        busy.pop_front();
        return underWay;
    }
    bool resizeRuns() const override { return resizing; }
    bool retireDisplay(DisplayID display) override {
        calls.push_back("retire " + std::to_string(display));
        return !unretirable.contains(display);
    }
    void removeBesideOwnedWide(const Uuid& id) override {
        calls.push_back("remove " + std::to_string(listed.at(id).displayID));
        listed.erase(id);
    }
    void refreshSources() override { calls.push_back("refresh"); }

    void run(double seconds) {
        for (double t = 0; t < seconds; t += 0.5) queue.advance(0.5);
    }
};

TEST(ViewerDisplayRemovalsTest, ARemovalComesAfterTheGraceAndIsRetriedEveryTenSecondsUntilSettled) {
    Rig rig;
    const Uuid id = rig.display(7);
    rig.busy = {true, true};
    rig.removals->retire(id, ViewerDisplayRemovals::keepAfterViewerLeft);
    rig.run(100);
    EXPECT_EQ(rig.attempts, (std::vector<double>{30, 40, 50}));
    EXPECT_EQ(rig.calls, (std::vector<std::string>{"retire 7", "remove 7", "refresh"}));
    EXPECT_FALSE(rig.removals->scheduled(id));
    EXPECT_FALSE(rig.removals->isViewerMade(id));
}

TEST(ViewerDisplayRemovalsTest, ANewScheduleReplacesTheOldACancelledOneNeverRunsAndAForgottenDisplayIsNotRetried) {
    {
        Rig rig;
        const Uuid id = rig.display(7);
        rig.removals->retire(id, 30);
        rig.run(20);
        rig.removals->retire(id, 0);  // the user stopped the panel: at once
        rig.run(60);
        EXPECT_EQ(rig.attempts, (std::vector<double>{20}));
    }
    {
        Rig rig;
        const Uuid id = rig.display(7);
        rig.removals->retire(id, 30);
        rig.removals->cancel(id);
        rig.run(60);
        EXPECT_TRUE(rig.attempts.empty());
        EXPECT_TRUE(rig.removals->isViewerMade(id));
    }
    {
        Rig rig;
        Display row;  // listed, but not (or no longer) a viewer's display
        row.id = Uuid::random();
        row.displayID = 7;
        rig.listed[row.id] = row;
        rig.busy = {true};
        rig.removals->retire(row.id, 0);
        rig.run(60);
        EXPECT_EQ(rig.attempts, (std::vector<double>{0}));
        EXPECT_FALSE(rig.removals->scheduled(row.id));
        EXPECT_TRUE(rig.calls.empty());
    }
}

// Each case changes one check against a display that may go.
TEST(ViewerDisplayRemovalsTest, EachCheckEitherKeepsTheDisplayOrPostponesItsRemoval) {
    struct Case {
        const char* name;
        void (*change)(Rig&, DisplayID);
        bool settled;
        bool stillViewerMade;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"nothing holds it", [](Rig&, DisplayID) {}, true, false, {"retire 7", "remove 7", "refresh"}},
        {"no longer listed", [](Rig& r, DisplayID) { r.listed.clear(); }, true, false, {}},
        {"a session shows it", [](Rig& r, DisplayID d) { r.shown.insert(d); }, true, true, {}},
        {"a pre-approval holds it", [](Rig& r, DisplayID d) { r.preapproved.insert(d); }, true, true, {}},
        {"a start or a prompt is under way", [](Rig& r, DisplayID) { r.busy = {true}; }, false, true, {}},
        {"a resize runs", [](Rig& r, DisplayID) { r.resizing = true; }, false, true, {}},
        {"its approvals cannot be dropped", [](Rig& r, DisplayID d) { r.unretirable.insert(d); }, false, true,
         {"retire 7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const Uuid id = rig.display(7);
        c.change(rig, 7);
        EXPECT_EQ(rig.removals->removeNow(id), c.settled);
        EXPECT_EQ(rig.removals->isViewerMade(id), c.stillViewerMade);
        EXPECT_EQ(rig.calls, c.calls);
    }
}

TEST(ViewerDisplayRemovalsTest, TheSweepRemovesEveryUnshownViewerDisplayNowAndRetriesThoseThatMayNotGoYet) {
    Rig rig;
    const Uuid shown = rig.display(5);
    const Uuid free = rig.display(6);
    const Uuid stuck = rig.display(7);
    rig.shown.insert(5);
    rig.unretirable.insert(7);
    rig.removals->retire(shown, ViewerDisplayRemovals::keepAfterViewerLeft);
    rig.removals->retire(free, ViewerDisplayRemovals::keepAfterViewerLeft);
    auto listedDisplays = [&rig] {
        std::set<DisplayID> ids;
        for (const auto& [id, row] : rig.listed) ids.insert(row.displayID);
        return ids;
    };

    rig.removals->removeDisplaysViewersLeft();
    EXPECT_EQ(listedDisplays(), (std::set<DisplayID>{5, 7}));
    EXPECT_FALSE(rig.removals->isViewerMade(free));
    EXPECT_FALSE(rig.removals->scheduled(free));  // its pending removal went with it
    EXPECT_TRUE(rig.removals->scheduled(shown));  // a shown display keeps its grace
    EXPECT_TRUE(rig.removals->scheduled(stuck));

    rig.unretirable.clear();
    rig.run(ViewerDisplayRemovals::retryAfter);
    EXPECT_EQ(listedDisplays(), (std::set<DisplayID>{5}));
    EXPECT_FALSE(rig.removals->isViewerMade(stuck));
    EXPECT_TRUE(rig.removals->isViewerMade(shown));
    EXPECT_TRUE(rig.removals->scheduled(shown));
}

}  // namespace
}  // namespace quendrift
