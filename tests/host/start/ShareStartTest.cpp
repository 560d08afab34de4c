// The starting share: one viewer's at a time, the virtual-display start that runs for it, and the lease
// a start holds on it.

#include "host/start/ShareStart.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "support/HostHarness.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using testing::RecordingPeer;

// Tests who holds the single starting share and what ends it, without a host: replace() puts a
// viewer in or takes it out, take() hands it over and empties the place, and a Lease clears it
// when it goes out of scope. This task sleeps for 1e9 s, so that in the tests only a cancel can
// end it.
Task<void> forever() { co_await sleep(1e9); }

TEST(ShareStart, AnotherPeerOrNoneCancelsTheVirtualDisplayStart) {
    sim::ManualQueue queue{1000};
    ShareStart start;
    auto peer = std::make_shared<RecordingPeer>();
    start.replace(ShareStart::Starting{peer, "A"});
    start.virtualDisplay() = spawn(queue, forever());
    queue.runUntilIdle();

    // The peer object decides, not the device ID, which differs here.
    start.replace(ShareStart::Starting{peer, "A-again"});
    EXPECT_FALSE(start.virtualDisplay().isCancelled()) << "the same peer keeps the start";
    EXPECT_EQ(start.current()->deviceID, "A-again");
    // A copy of the handle, as replace() with nothing also clears the one held by start.
    auto running = start.virtualDisplay();
    start.replace(std::nullopt);
    EXPECT_TRUE(running.isCancelled());
    EXPECT_FALSE(start.virtualDisplay());

    start.replace(ShareStart::Starting{peer, "A"});
    start.virtualDisplay() = spawn(queue, forever());
    running = start.virtualDisplay();
    start.replace(ShareStart::Starting{std::make_shared<RecordingPeer>(), "B"});
    EXPECT_TRUE(running.isCancelled());

    auto taken = start.take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->deviceID, "B");
    EXPECT_FALSE(start);
}

TEST(ShareStart, ALeaseEndsOnlyItsOwnViewersStart) {
    ShareStart start;
    auto first = std::make_shared<RecordingPeer>();
    auto second = std::make_shared<RecordingPeer>();

    start.replace(ShareStart::Starting{first, "A"});
    { ShareStart::Lease lease(start, first); }
    EXPECT_FALSE(start) << "the start left: its starting share ends";

    start.replace(ShareStart::Starting{first, "A"});
    {
        ShareStart::Lease lease(start, first);
        // The lease was made for the first peer, so its end must leave this share alone; clearing
        // blindly would drop the second viewer's start.
        start.replace(ShareStart::Starting{second, "B"});  // another viewer took over meanwhile
    }
    ASSERT_TRUE(start);
    EXPECT_TRUE(start.belongsTo(second));
    EXPECT_FALSE(start.belongsTo(first));
}

}  // namespace
}  // namespace quendrift
