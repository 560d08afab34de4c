// The physical display monitor on a real X server: Xorg with the dummy driver, whose DUMMY0 carries an
// EDID and reads as the physical monitor, beside the agent's own virtual displays on the other outputs.

#include "windows/WorkspacePhysicalDisplayMonitor.hpp"

#include "displays/VirtualDisplayRuntime.hpp"
#include "displays/WorkspaceSerials.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "platform/linux/x11/X11DisplaySystem.hpp"
#include "support/XorgDummy.hpp"

#include <gtest/gtest.h>

namespace quendrift::windows {
namespace {

using Physical = displays::WorkspacePhysicalDisplay;
using Mode = displays::VirtualDisplayRuntime::Mode;

TEST(DummyServerPhysicalDisplayTest, OneMonitorIsIndependentTwoAreMultipleAndAMirroredOneIsMirrored) {
    std::string why;
    auto server = testing::XorgDummyServer::start(why);
    if (!server) GTEST_SKIP() << why;
    sim::ManualQueue queue;
    platform::x11::X11DisplaySystem system(queue, platform::x11::XcbConnection::open(server->display()));
    auto monitor = WorkspacePhysicalDisplayMonitor::make(queue, system);
    auto classify = [&] {
        monitor->refresh();
        queue.runUntilIdle();  // the reader's queue drains with the manual queue
        return monitor->status().get();
    };
    const platform::DisplayID physical = system.mainDisplay();
    ASSERT_NE(physical, platform::nullDisplay);
    EXPECT_EQ(classify(), Physical::independent(physical));

    {
        // The agent's own display beside it, then showing its picture: the one monitor is mirrored.
        const std::int64_t slot = 1;
        auto own = displays::VirtualDisplayRuntime::make(
            system, slot, Mode::standard,
            displays::WorkspaceSerials::serialNumber(slot, displays::WorkspaceSerials::product(slot), Mode::standard, 0, false));
        displays::VirtualDisplayRuntime::configure(*own, slot, Mode::standard);
        ASSERT_NE(own->displayID(), platform::nullDisplay);
        EXPECT_EQ(classify(), Physical::independent(physical));

        auto mirror = system.beginConfiguration();
        ASSERT_TRUE(mirror);
        ASSERT_TRUE(mirror->setMirror(own->displayID(), physical));
        ASSERT_TRUE(mirror->complete());
        EXPECT_EQ(classify(), Physical::mirrored());
    }
    EXPECT_EQ(classify(), Physical::independent(physical));

    testing::XorgDummyServer::Options second;
    second.width = 1280;
    second.height = 1024;
    second.vendor = 0x1E6D;  // "GSM"
    second.product = 0x5B11;
    second.serial = 7;
    ASSERT_TRUE(server->plugInMonitor(second, why)) << why;
    EXPECT_EQ(classify(), Physical::multiple(2));
}

}  // namespace
}  // namespace quendrift::windows
