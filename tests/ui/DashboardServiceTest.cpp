// The coordinator's side of the dashboard: coalesced snapshots of the Host's published state, the
// actions checked again on the coordinator's queue, and the events that stop window recovery.

#include "support/HostHarness.hpp"
#include "ui/DashboardService.hpp"
#include "ui/SnapshotPublisher.hpp"
#include "windows/WorkspacePhysicalDisplayMonitor.hpp"

#include <gtest/gtest.h>

namespace quendrift::ui {
namespace {

using testing::HostHarness;

// Each assignment to notice is announced through owner, whose observer only tells the publisher
// that something changed. The builder lambda reads notice later, when the queue runs, so the test
// can count deliveries separately from announcements.
TEST(SnapshotPublisher, ManyChangesInOneTurnMakeOneSnapshotAndAnEqualOneNone) {
    sim::ManualQueue queue;
    ChangeAnnouncer owner;
    Observable<std::string> notice{owner};
    std::vector<std::shared_ptr<const DashboardSnapshot>> delivered;
    auto publisher = SnapshotPublisher::make(
        queue, [&] { DashboardSnapshot s; s.notice = *notice; return s; },
        [&](auto snapshot) { delivered.push_back(std::move(snapshot)); });
    publisher->keep(owner.observe([&] { publisher->changed(); }));

    // Posting the whole loop as one task puts all 500 assignments in a single turn. The last value
    // of i is 499, so a snapshot built after the turn holds "notice 499", while one built at the
    // first announcement would hold "notice 0".
    queue.post([&] {
        for (int i = 0; i < 500; ++i) notice = "notice " + std::to_string(i);
    });
    queue.runUntilIdle();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered.back()->notice, "notice 499") << "the snapshot is taken after the turn, not at the announcement";

    queue.post([&] { notice = "notice 499"; });  // announced, but nothing differs
    queue.runUntilIdle();
    EXPECT_EQ(delivered.size(), 1u);

    // The empty text differs from the delivered "notice 499", so the count goes from 1 to 2. This
    // shows that the skipped equal snapshot did not stop later ones.
    queue.post([&] { notice = ""; });
    queue.runUntilIdle();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered.back()->notice, "");
}

// Runs a real DashboardService against the harness's Host on one manual queue. Tests change the
// published state or call an action, drain the queue, then look at the snapshots collected in
// delivered.
struct ServiceFixture : ::testing::Test {
    HostHarness harness;
    std::vector<std::shared_ptr<const DashboardSnapshot>> delivered;
    std::shared_ptr<DashboardService> service;

    void SetUp() override {
        harness.start();
        service = DashboardService::make(harness.queue, harness.computer.platform(), harness.host, nullptr,
                                         [this](auto snapshot) { delivered.push_back(std::move(snapshot)); });
        // Drains the start-up work so that the first snapshot is in delivered before a test body
        // runs.
        harness.queue.runUntilIdle();
    }
    Host::Published& published() { return harness.probe().published(); }
    // Needs at least one delivered snapshot, since back() on an empty vector is undefined. The
    // returned reference stays valid as delivered grows, because the vector holds shared pointers
    // to the snapshots.
    const DashboardSnapshot& latest() { return *delivered.back(); }
};

TEST_F(ServiceFixture, SnapshotsCopyTheRequestTheShareAndTheDevices) {
    ASSERT_FALSE(delivered.empty());
    EXPECT_FALSE(latest().approval);

    harness.queue.post([&] {
        harness.presentApproval(Approval::Pair{}, "새 휴대폰");
        published().notice = "알림";
        published().devices = {HostHarness::device("D1")};
    });
    harness.queue.runUntilIdle();
    ASSERT_TRUE(latest().approval);
    EXPECT_EQ(latest().approval->kind, DashboardSnapshot::Request::Kind::pairing);
    EXPECT_EQ(latest().approval->name, "새 휴대폰");
    EXPECT_EQ(latest().notice, "알림");
    ASSERT_EQ(latest().devices.size(), 1u);
    EXPECT_EQ(latest().devices[0].id, "D1");

    // Taken before the next task is posted, so that its three assignments can be shown to add
    // exactly one snapshot.
    auto before = delivered.size();
    harness.queue.post([&] {
        published().approval = std::nullopt;
        published().sharingName = std::string("Phone");
        published().sharedPanels = {SharedPanel{WorkspacePanel::primary, "s1", "Display 1", true},
                                    SharedPanel{*WorkspacePanel::make(2), "s2", "Display 2", false}};
    });
    harness.queue.runUntilIdle();
    EXPECT_EQ(delivered.size(), before + 1) << "one turn, one snapshot";
    EXPECT_FALSE(latest().approval);
    EXPECT_EQ(latest().sharingName, "Phone");
    ASSERT_EQ(latest().sharedPanels.size(), 2u);
    // The label follows the panel's number, 2, and not the display name "Display 2" given above.
    EXPECT_EQ(latest().sharedPanels[1].label, "두 번째 화면");
    EXPECT_FALSE(latest().sharedPanels[1].publishing);
}

TEST_F(ServiceFixture, ActionsApplyOnlyWhileTheyStillMakeSense) {
    published().devices = {HostHarness::device("D1"), HostHarness::device("D2")};
    harness.queue.runUntilIdle();

    // A device unregistered meanwhile (the prompt still names it): nothing happens.
    service->actions().removeDevice("GONE");
    harness.queue.runUntilIdle();
    EXPECT_EQ(published().devices->size(), 2u);

    // D1 is still listed, so this removal goes through: the list shrinks from two to one and D2 is
    // left.
    service->actions().removeDevice("D1");
    harness.queue.runUntilIdle();
    ASSERT_EQ(published().devices->size(), 1u);
    EXPECT_EQ(published().devices->front().id(), "D2");

    // Stop without a share: the Host is not asked.
    published().notice = "";
    // The notice was emptied just before, so any message the Host left in answer to a stop would
    // show up in the check below.
    service->actions().stopSharing();
    harness.queue.runUntilIdle();
    EXPECT_EQ(*published().notice, "");

    // Removing displays without a workspace, or ones not listed, does nothing.
    service->actions().removeWorkspaceDisplays({"not-a-uuid"});
    harness.queue.runUntilIdle();
    EXPECT_FALSE(service->removingDisplays());
}

TEST_F(ServiceFixture, LockSwitchSleepDisplaySleepCloseAndLostAccessibilityInterruptWindowRecovery) {
    auto& session = *harness.computer.session;
    struct Case {
        const char* name;
        std::function<void()> act;
        // The expected increase for this one step, not a running total.
        std::uint64_t interruptions;
    };
    // The order matters: all steps act on the same session and service, and each starts from the
    // state the last one left. Setting inputAllowed to false counts 1 the first time and 0 the
    // second, because only the change from true to false interrupts.
    for (const auto& c : std::vector<Case>{
             {"screen lock", [&] { session.lockScreen(); }, 1},
             {"unlock", [&] { session.unlockScreen(); }, 0},
             {"another user", [&] { session.switchAway(); }, 1},
             {"back", [&] { session.switchBack(); }, 0},
             {"system sleep", [&] { session.sleep(); }, 1},
             {"wake", [&] { session.wake(); }, 0},
             {"display sleep", [&] { session.screensSleep(); }, 1},
             {"window closed", [&] { service->actions().windowClosed(); }, 1},
             {"accessibility lost", [&] { published().inputAllowed = false; }, 1},
             {"accessibility lost again (no change)", [&] { published().inputAllowed = false; }, 0},
             {"accessibility back", [&] { published().inputAllowed = true; }, 0},
         }) {
        SCOPED_TRACE(c.name);
        auto before = service->windowRecoveryInterruptions();
        c.act();
        // The count is compared only after the queue is drained, so that work queued by the step
        // is included.
        harness.queue.runUntilIdle();
        EXPECT_EQ(service->windowRecoveryInterruptions() - before, c.interruptions);
    }
}

TEST_F(ServiceFixture, ShowingTheWindowReadsThePhysicalDisplaysAndShutdownStopsTheMonitor) {
    harness.plugInDisplay("Monitor", 7);
    harness.queue.runUntilIdle();
    ASSERT_TRUE(service->physicalDisplay());
    service->actions().windowShown();
    harness.queue.runUntilIdle();
    // Moves the manual queue's time forward so that the read started by showing the window can be
    // answered.
    harness.queue.advance(5);
    EXPECT_TRUE(service->physicalDisplay()->status().get().has_value()) << "a read was answered";

    service->shutdown();
    // Checked without running the queue: shutdown has to clear the status before it returns.
    EXPECT_FALSE(service->physicalDisplay()->status().get().has_value());
    // Read after shutdown, so the final comparison covers only what the late windowShown call
    // does.
    auto before = service->windowRecoveryInterruptions();
    service->actions().windowShown();  // after shutdown the monitor stays stopped
    harness.queue.runUntilIdle();
    // The same drain and advance that produced a reading earlier, so an empty status now means
    // that no new read was answered.
    harness.queue.advance(5);
    EXPECT_FALSE(service->physicalDisplay()->status().get().has_value());
    EXPECT_EQ(service->windowRecoveryInterruptions(), before);
}

}  // namespace
}  // namespace quendrift::ui
