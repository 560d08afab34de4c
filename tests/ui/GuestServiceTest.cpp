// The coordinator's side of the guest and setup cards: their snapshot parts copied from the Host, and
// their actions carried out on the coordinator's queue.

#include "support/HostHarness.hpp"
#include "ui/DashboardService.hpp"

#include <gtest/gtest.h>

namespace quendrift::ui {
namespace {

using testing::HostHarness;

struct GuestServiceFixture : ::testing::Test {
    HostHarness harness;
    std::vector<std::shared_ptr<const DashboardSnapshot>> delivered;
    std::shared_ptr<DashboardService> service;
    std::unique_ptr<CoordinatorActions> actions;

    void SetUp() override {
        harness.start();
        service = DashboardService::make(harness.queue, harness.computer.platform(), harness.host, nullptr,
                                         [this](auto snapshot) { delivered.push_back(std::move(snapshot)); });
        actions = std::make_unique<CoordinatorActions>(harness.queue, [this] { return service; });
        harness.queue.runUntilIdle();
    }
    Host::Published& published() { return harness.probe().published(); }
    const DashboardSnapshot& latest() { return *delivered.back(); }
};

TEST_F(GuestServiceFixture, TheSetupPartCopiesEveryDevicesReadinessAndTheSettings) {
    harness.queue.post([&] {
        published().devices = {HostHarness::device("D1"), HostHarness::device("D2")};
        published().address = "192.168.1.20";
        published().loginStatus = Host::LoginStatus::requiresApproval;
        published().relayStatus = "연결됨";
    });
    harness.queue.runUntilIdle();
    const auto& setup = latest().setup;
    ASSERT_EQ(setup.readiness.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        auto expected = harness.host->remoteReadiness((*published().devices)[i]);
        EXPECT_EQ(setup.readiness[i].deviceID, (*published().devices)[i].id());
        EXPECT_EQ(setup.readiness[i].primarySummary, expected.primarySummary);
        EXPECT_EQ(setup.readiness[i].localBlocker, expected.localBlocker);
    }
    EXPECT_EQ(setup.address, "192.168.1.20");
    EXPECT_EQ(setup.port, 45873);
    EXPECT_EQ(setup.login, LoginState::requiresApproval);
    EXPECT_EQ(setup.relayStatus, "연결됨");
    EXPECT_FALSE(latest().guest.scope) << "no panel picked for a guest";
}

TEST_F(GuestServiceFixture, ActionsReachTheCoordinatorOnItsQueueAndItsOwnChecksStillHold) {
    actions->setLANDiscovery(true);
    EXPECT_FALSE(*published().lanDiscoveryEnabled) << "nothing happens before the queue runs";
    harness.queue.runUntilIdle();
    EXPECT_TRUE(*published().lanDiscoveryEnabled);
    EXPECT_TRUE(latest().setup.lanDiscoveryEnabled);

    // The coordinator's own guard stays the last word on a profile.
    actions->setRelay(RelayProfile{"http://signal.example", std::string(64, 'a'), "", false});
    harness.queue.runUntilIdle();
    EXPECT_EQ(*published().notice, "HTTPS 주소와 64자리 16진수 액세스 키를 확인하세요.");
    EXPECT_FALSE(published().remoteSettings->relay);

    // Positions outside the picture never leave the GUI's side; without a guest share the coordinator
    // keeps nothing either.
    actions->markBrowserFrame(1.5, 0.5);
    actions->sendBrowserPointer(0.5, -0.1);
    EXPECT_EQ(harness.queue.runUntilIdle(), 0u) << "nothing was posted";
    actions->markBrowserFrame(0.5, 0.5);
    actions->approveBrowserGuest();
    harness.queue.runUntilIdle();
    EXPECT_TRUE(published().browserMarks->empty());

    // Opening a readiness check reads the permissions again and lists the sources afresh.
    harness.computer.permissions->setAccessibility(false);
    actions->awayCheckOpened();
    harness.queue.runUntilIdle();
    EXPECT_FALSE(*published().inputAllowed);
    EXPECT_FALSE(latest().inputAllowed);
}

}  // namespace
}  // namespace quendrift::ui
