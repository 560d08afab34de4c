// "첫 공유 화면으로 선택" on the coordinator's queue: the choice is made only once a fresh reading still
// shows the same independent physical display, and a press overtaken by the user's own pick, or by a
// share, changes nothing.

#include "support/HostHarness.hpp"
#include "ui/DashboardService.hpp"
#include "windows/WorkspacePhysicalDisplayMonitor.hpp"

#include <gtest/gtest.h>

namespace quendrift::ui {
namespace {

using testing::HostHarness;

class PhysicalChoice : public ::testing::Test {
protected:
    HostHarness harness;
    std::shared_ptr<DashboardService> service;
    platform::DisplayID monitor = 0;

    void SetUp() override {
        monitor = harness.plugInDisplay("Monitor", 7);
        harness.start();
        harness.host->sources().refresh();
        harness.queue.runUntilIdle();
        service = DashboardService::make(harness.queue, harness.computer.platform(), harness.host, nullptr,
                                         [](auto) {});
        service->windowShown();  // the first reading
        harness.queue.runUntilIdle();
        harness.queue.advance(1);
        ASSERT_TRUE(service->physicalDisplay()->status().get().has_value());
        ASSERT_EQ(service->physicalDisplay()->status().get()->kind(), displays::WorkspacePhysicalDisplay::Kind::independent);
    }
    const std::optional<std::string>& selected() { return *harness.host->published().sourceID; }
    std::string monitorSource() { return "display-" + std::to_string(monitor); }
};

TEST_F(PhysicalChoice, ThePressSelectsTheDisplayAfterAFreshReading) {
    harness.host->sources().select(std::nullopt);
    service->choosePhysicalDisplay();
    EXPECT_FALSE(service->physicalDisplay()->status().get().has_value()) << "the line shows the reading";
    EXPECT_EQ(selected(), std::nullopt) << "nothing before the reading answers";
    harness.queue.runUntilIdle();
    harness.queue.advance(1);
    EXPECT_EQ(selected(), monitorSource());
}

TEST_F(PhysicalChoice, APickMadeMeanwhileStands) {
    harness.host->sources().select(std::nullopt);
    service->choosePhysicalDisplay();
    harness.host->sources().select(std::string("window-42"));
    harness.queue.runUntilIdle();
    harness.queue.advance(1);
    EXPECT_EQ(selected(), std::string("window-42"));
}

}  // namespace
}  // namespace quendrift::ui
