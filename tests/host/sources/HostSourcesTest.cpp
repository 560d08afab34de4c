/*
 * Runs the source list inside a whole Host on a simulated computer and checks what the Host
 * publishes. Displays, windows and the behaviour of the capture listing are set up through the
 * harness, the queue is run or advanced, and the result is read from the published values. The
 * tests follow the list from what is offered, through refreshes, picks and failed listings, to the
 * retirement of a virtual display, which ends shares and rewrites the stored devices. What the
 * first listing should see has to be in place before the Host is started.
 */
#include "core/ApprovedSource.hpp"
#include "support/HostHarness.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace quendrift {
namespace {

using testing::HostHarness;
using testing::RecordingPeer;
using Listing = sim::SimCaptureKit::Listing;

// Keeps the order of the sources, so comparing the result also checks that displays come before
// windows.
std::vector<std::string> ids(const std::vector<CaptureSource>& sources) {
    std::vector<std::string> result;
    for (const auto& source : sources) result.push_back(source.id());
    return result;
}

// A monitor that presents the agent's own virtual-display identity.
sim::SimDisplaySystem::Monitor ownVirtualDisplay(std::uint32_t serial) {
    auto monitor = sim::SimDisplaySystem::monitor("Pelmora V" + std::to_string(serial), serial,
                                                  {sim::SimDisplaySystem::mode(2560, 1080)});
    // Vendor and product number come from the workspace's own constants, so the simulated monitor
    // is taken for one of the agent's displays and not for a foreign one.
    monitor.vendor = VirtualDisplayWorkspace::vendorNumber;
    monitor.model = VirtualDisplayWorkspace::productNumbers[0];
    return monitor;
}

// The coroutine takes its shared pointers by value, so the Host and the result slot stay alive
// while it is suspended, whatever the caller does.
Task<void> collect(std::shared_ptr<Host> host, bool onScreen, std::optional<platform::DisplayID> resized,
                   std::shared_ptr<std::optional<CaptureListing>> out) {
    *out = co_await host->sources().available(onScreen, resized);
}

// Asks for a listing directly, without going through the published list. The result is empty if
// the listing has not finished once the queue is idle, which is why callers assert on it before
// using it.
std::optional<CaptureListing> available(HostHarness& h, bool onScreen,
                                              std::optional<platform::DisplayID> resized = std::nullopt) {
    auto out = std::make_shared<std::optional<CaptureListing>>();
    spawn(h.queue, collect(h.host, onScreen, resized, out));
    h.queue.runUntilIdle();
    return *out;
}

TEST(HostSources, OffersDisplaysThenNormalWindowsOfOtherApplications) {
    HostHarness h;
    auto main = h.plugInDisplay("Main", 1);
    h.openWindow(10, 500, 120, 80);              // exactly the smallest listed size
    h.openWindow(11, 500, 119, 80);              // too narrow
    h.openWindow(12, 500, 120, 79);              // too low
    h.openWindow(13, 4242, 800, 600);            // the agent's own window
    h.openWindow(14, 500, 800, 600, 3);          // a panel above normal windows
    h.openWindow(15, 501, 800, 600, 0, false);   // off screen
    // Large enough to be listed, but it names no owning application, so it has to be left out.
    platform::CaptureKit::Window ownerless;
    ownerless.windowID = 16;
    ownerless.frame = Rect{{0, 0}, {800, 600}};
    h.computer.content->putWindow(ownerless);
    h.openWindow(17, 502, 1024, 768);
    auto& host = h.start();

    EXPECT_EQ(ids(*host.published().sources),
              (std::vector<std::string>{"display-" + std::to_string(main), "window-10", "window-17"}));
    EXPECT_FALSE(*host.published().refreshingSources);
    EXPECT_FALSE(host.published().sourceListingError->has_value());

    // Asking for windows off screen as well adds only window 15. The small windows, the agent's
    // own, the panel and the ownerless one stay out in both listings.
    auto all = available(h, false);
    ASSERT_TRUE(all);
    EXPECT_EQ(ids(all->sources),
              (std::vector<std::string>{"display-" + std::to_string(main), "window-10", "window-15", "window-17"}))
        << "the listing of all windows includes those off screen";
}

TEST(HostSources, AnOwnVirtualDisplayIsOfferedOnlyWhileItIsLive) {
    HostHarness h;
    h.plugInDisplay("Main", 1);
    auto wide = h.computer.plugInDisplay(ownVirtualDisplay(7));
    auto& host = h.start();
    auto wideID = "display-" + std::to_string(wide);
    EXPECT_EQ(ids(*host.published().sources).size(), 1u) << "not recorded as live: not offered";

    // Recording the display as live leads to a new listing, which needs the queue to run before
    // the published list shows it.
    host.workspaceDisplayDidAppear(wide, std::nullopt);
    h.queue.runUntilIdle();
    EXPECT_EQ(ids(*host.published().sources).back(), wideID);
    auto epoch = h.host->workspaceDisplays().live().at(wide).epoch;

    host.workspaceDisplayDidAppear(wide, std::nullopt);
    h.queue.runUntilIdle();
    EXPECT_EQ(h.host->workspaceDisplays().live().at(wide).epoch, epoch) << "the same display keeps its epoch";
    ASSERT_TRUE(host.sources().selected(wideID));

    // While marked as resizing, the display is missing from the normal list. Passing its number to
    // the listing lifts that for this one request, so the code that resizes can still find it.
    h.host->workspaceDisplays().setResizing(wide);
    host.sources().refresh();
    h.queue.runUntilIdle();
    EXPECT_EQ(ids(*host.published().sources).size(), 1u) << "hidden while it is resized";
    auto forResize = available(h, true, wide);
    ASSERT_TRUE(forResize);
    EXPECT_EQ(ids(forResize->sources).back(), wideID) << "except from the resize itself";
}

TEST(HostSources, RequestsDuringARefreshCollapseIntoOneMore) {
    HostHarness h;
    h.plugInDisplay("Main", 1);
    // Each listing now takes 1 s and then succeeds, which leaves room to ask again while one is
    // running.
    h.computer.captureKit->setListing(Listing{1.0, false, std::nullopt});
    auto& host = h.start();
    int started = 0;
    // Only changes to true add to the count. The observer is attached after the start, so the
    // refresh already running is not counted and the three asks below must add exactly 1.
    auto watch = host.published().refreshingSources.observe([&](bool refreshing) { started += refreshing; });
    EXPECT_TRUE(*host.published().refreshingSources);
    for (int i = 0; i < 3; ++i) host.sources().refresh();
    h.queue.advance(1);
    EXPECT_EQ(started, 1) << "one more refresh follows the running one";
    h.queue.advance(1);
    EXPECT_EQ(started, 1);
    EXPECT_FALSE(*host.published().refreshingSources);
}

TEST(HostSources, APickedDisplayThatChangedIsDroppedWithANoticeWhileADeviceWaits) {
    HostHarness h;
    auto main = h.plugInDisplay("Main", 1);
    auto& host = h.start();
    auto id = "display-" + std::to_string(main);
    h.host->sources().select(id);
    // Puts a device in the waiting state; the notice below is tied to a share that waits for this
    // pick.
    h.presentApproval(Approval::Share{HostHarness::device()});
    ASSERT_TRUE(host.sources().selected(id));

    h.computer.displays->setModes(main, {sim::SimDisplaySystem::mode(1920, 1080), sim::SimDisplaySystem::mode(2560, 1440)});
    // Changing the current mode makes the display differ from its listed state, so the pick stops
    // matching at once, before any refresh has run.
    h.computer.displays->switchMode(main, h.computer.displays->modes(main)[1].id);
    EXPECT_FALSE(host.sources().selected(id)) << "the pick no longer matches what was listed";
    // The simulation keeps the capture content apart from the display system, so the changed
    // display has to be entered there for the next listing to report its new state.
    sim::SimPlatform::listDisplay(*h.computer.displays, *h.computer.content, main);
    h.queue.runUntilIdle();  // the display change refreshes the list
    EXPECT_FALSE(host.published().sourceID->has_value());
    EXPECT_EQ(*host.published().notice, "선택한 디스플레이의 구성이 바뀌었습니다. 공유 대상을 다시 선택한 뒤 승인하세요.");
}

TEST(HostSources, APickedWindowThatClosedIsDroppedQuietly) {
    HostHarness h;
    h.plugInDisplay("Main", 1);
    h.openWindow(20, 600);
    auto& host = h.start();
    h.host->sources().select(std::string("window-20"));
    ASSERT_TRUE(host.sources().selected(std::string("window-20")));
    // The window leaves the capture content, so the next listing no longer has the picked id. The
    // pick is cleared, but the notice stays empty.
    h.computer.content->removeWindow(20);
    host.sources().refresh();
    h.queue.runUntilIdle();
    EXPECT_FALSE(host.published().sourceID->has_value());
    EXPECT_EQ(*host.published().notice, "");
}

TEST(HostSources, AListingThatTimesOutIsRetriedOnceWhenTheSystemAnswers) {
    HostHarness h;
    h.plugInDisplay("Main", 1);
    // With the hang flag set, a listing stays open until the test answers the pending ones, so it
    // runs into the 5 s deadline.
    h.computer.captureKit->setListing(Listing{0, true, std::nullopt});
    auto& host = h.start();
    // Picks an id that was never listed, to show below that a failed listing clears the pick.
    h.host->sources().select(std::string("window-1"));
    int started = 0;
    auto watch = host.published().refreshingSources.observe([&](bool refreshing) { started += refreshing; });
    auto endsWith = [](const std::string& text, const std::string& tail) { return text.ends_with(tail); };

    // Construction asks twice (the permission is gained, then the first listing): the first times out,
    // the second finds the system still busy.
    h.queue.advance(4.9);
    EXPECT_FALSE(host.published().sourceListingError->has_value());
    h.queue.advance(0.1);
    ASSERT_TRUE(host.published().sourceListingError->has_value());
    EXPECT_TRUE(endsWith(**host.published().sourceListingError, " 컴퓨터가 응답하면 자동으로 다시 확인합니다."));
    EXPECT_FALSE(host.published().sourceID->has_value());
    EXPECT_TRUE(host.sourceChoices().empty());
    EXPECT_FALSE(host.sources().selected(std::string("display-1")));

    // This refresh is refused at once and starts no new query, so the error changes from the
    // timeout text to the busy text while the promise of an automatic retry stays.
    host.sources().refresh();  // the hung query still holds the lookup
    h.queue.runUntilIdle();
    EXPECT_EQ(*host.published().sourceListingError,
              std::string("컴퓨터가 이전 화면 목록 요청에 아직 응답하지 않았습니다. 컴퓨터가 응답하면 자동으로 다시 확인합니다."));
    int beforeAnswer = started;

    // The late answer frees the lookup, which sets off the promised refresh. The hang setting is
    // still in force, so that refresh opens a query that hangs as well.
    h.computer.captureKit->answerPendingListings();  // the system answers late; the automatic retry hangs too
    h.queue.runUntilIdle();
    EXPECT_EQ(started, beforeAnswer + 1) << "exactly one automatic refresh";
    // The automatic retry times out after 5 s of its own. Its message now asks for a manual
    // refresh, since a retry that promised another would loop for as long as the system hangs.
    h.queue.advance(5);
    EXPECT_EQ(*host.published().sourceListingError,
              std::string("컴퓨터 화면 목록 조회가 시간 초과됐습니다. 새로고침으로 다시 시도하세요."));

    h.computer.captureKit->setListing(Listing{});
    // This answer frees the lookup once more and listings would now succeed, yet the count must
    // not move, because the one automatic retry is used up.
    h.computer.captureKit->answerPendingListings();
    h.queue.advance(10);
    EXPECT_EQ(started, beforeAnswer + 1) << "the automatic retry is made once";

    // A refresh by hand is still possible after that, and its success clears the error.
    host.sources().refresh();
    h.queue.runUntilIdle();
    EXPECT_FALSE(host.published().sourceListingError->has_value());
    EXPECT_EQ(host.published().sources->size(), 1u);
}

TEST(HostSources, ASystemErrorAsksForAManualRefresh) {
    HostHarness h;
    h.plugInDisplay("Main", 1);
    auto& host = h.start();
    // The listing fails at once with the system's own text. Nothing hangs, so there is no later
    // answer to wait for, and the message asks for a manual refresh.
    h.computer.captureKit->setListing(Listing{0, false, platform::CaptureKitError(-3801, "거부됨")});
    host.sources().refresh();
    h.queue.runUntilIdle();
    EXPECT_EQ(*host.published().sourceListingError, std::string("거부됨 새로고침으로 다시 시도하세요."));
    EXPECT_EQ(host.published().sources->size(), 1u) << "the previous list stays";
}

// A computer with one ordinary and one live virtual display, plus two registered devices: A is
// approved for the virtual display and B for the ordinary one. Retiring the virtual display should
// therefore take the approval from A and leave B as it was.
struct RetiredDisplay : ::testing::Test {
    HostHarness h;
    platform::DisplayID main = 0, wide = 0;
    std::string wideUUID;

    void SetUp() override {
        main = h.plugInDisplay("Main", 1);
        wide = h.computer.plugInDisplay(ownVirtualDisplay(7));
        wideUUID = *h.computer.displays->display(wide)->uuid;
        h.start();
        // No UUID is passed, yet the entry ends up under the display's own one, as the tests below
        // show when they find that UUID retired.
        h.host->workspaceDisplayDidAppear(wide, std::nullopt);
        h.queue.runUntilIdle();
        ApprovedSource onWide;
        onWide.displayUUID = wideUUID;
        onWide.displayMirroring = DisplayMirroring::independent();
        onWide.label = "Wide";
        // A copy in which only the display UUID differs, so that UUID alone decides which of the
        // two approvals a retirement removes.
        ApprovedSource onMain = onWide;
        onMain.displayUUID = *h.computer.displays->display(main)->uuid;
        h.probe().published().devices = {RegisteredDevice("A", "A", std::string(64, 'a'), onWide),
                                          RegisteredDevice("B", "B", std::string(64, 'b'), onMain)};
    }

    // Reads the file and not the published list, so a test can check that both hold the same
    // devices.
    std::vector<RegisteredDevice> storedDevices() {
        return RegisteredDevice::decodeList(LocalFiles::read(h.files().file(RegisteredDevice::fileName)));
    }
};

TEST_F(RetiredDisplay, EndsTheShareOnItAndForgetsItsApprovals) {
    auto peer = std::make_shared<RecordingPeer>();
    h.addSession(peer, h.displaySource(wide));
    auto panelPeer = std::make_shared<RecordingPeer>();
    // The second panel shows the ordinary display, so it ends below only because the primary
    // session does, not because its own display went away.
    h.addSession(panelPeer, h.displaySource(main), WorkspacePanel::second);

    h.host->workspaceDisplayWillDisappear(wide);
    const char* reason = "컴퓨터에서 가상 디스플레이를 제거하거나 다시 설정했습니다.";
    EXPECT_FALSE(h.host->session());
    EXPECT_TRUE(h.host->additionalSessions().empty()) << "the primary's stop ends every panel";
    EXPECT_EQ(peer->closedImmediately, true);
    EXPECT_EQ(*h.host->published().notice, reason);
    auto stored = storedDevices();
    // Both devices stay registered; only the approval of the first, which pointed at the removed
    // display, is gone.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_FALSE(stored[0].approvedSource);
    EXPECT_TRUE(stored[1].approvedSource);
    EXPECT_EQ(*h.host->published().devices, stored);
    // The queue has not run since the removal, so the display has to leave the published list
    // within the call itself and not through a later refresh.
    EXPECT_EQ(ids(*h.host->published().sources), (std::vector<std::string>{"display-" + std::to_string(main)}));
    EXPECT_TRUE(h.host->workspaceDisplays().isRetired(wideUUID));
    EXPECT_FALSE(h.host->workspaceDisplays().live().contains(wide));
}

TEST_F(RetiredDisplay, OnlyAPanelOnItEndsAlone) {
    auto primary = std::make_shared<RecordingPeer>();
    h.addSession(primary, h.displaySource(main));
    auto panel = std::make_shared<RecordingPeer>();
    // The reverse arrangement: the primary shows the ordinary display and only the panel is on the
    // one that goes, so the primary session has to survive.
    h.addSession(panel, h.displaySource(wide), WorkspacePanel::second);
    h.host->workspaceDisplayWillDisappear(wide);
    EXPECT_TRUE(h.host->session());
    EXPECT_TRUE(h.host->additionalSessions().empty());
    EXPECT_EQ(panel->closedImmediately, true);
    EXPECT_FALSE(primary->closed());
}

TEST_F(RetiredDisplay, ANumberTakenOverRetiresTheOldIdentityAndGivesANewEpoch) {
    auto peer = std::make_shared<RecordingPeer>();
    h.addSession(peer, h.displaySource(wide));
    auto before = h.host->workspaceDisplays().live().at(wide).epoch;
    // The same display number now comes with another UUID. That counts as the old display's
    // removal followed by a new one, so the share on the old display ends.
    h.host->workspaceDisplayDidAppear(wide, std::string("11111111-2222-3333-4444-555555555555"));
    EXPECT_FALSE(h.host->session());
    EXPECT_TRUE(h.host->workspaceDisplays().isRetired(wideUUID));
    const auto& live = h.host->workspaceDisplays().live().at(wide);
    EXPECT_EQ(live.uuid, "11111111-2222-3333-4444-555555555555");
    // The display number is unchanged, so a new epoch is what lets a holder of the old one notice
    // that this is a different display.
    EXPECT_NE(live.epoch, before);
}

TEST_F(RetiredDisplay, AFailedWriteKeepsTheLiveEntryForALaterRetry) {
    std::filesystem::create_directories(h.files().directory());
    // A directory at the path of the device file makes the write fail.
    std::filesystem::create_directory(h.files().file(RegisteredDevice::fileName));  // cannot be replaced
    auto devices = *h.host->published().devices;
    // The error has to reach the caller, with the live entry and the published devices left as
    // they were, so that the same call can be made again later.
    EXPECT_THROW(h.host->workspaceDisplayWillDisappear(wide), std::exception);
    EXPECT_TRUE(h.host->workspaceDisplays().live().contains(wide));
    EXPECT_EQ(*h.host->published().devices, devices) << "nothing is published when the write fails";
}

TEST(HostSources, PersistedDisplaysAreFoundByUUIDWhileOnline) {
    HostHarness h;
    auto main = h.plugInDisplay("Main", 1);
    auto& host = h.start();
    auto uuid = *h.computer.displays->display(main)->uuid;
    std::string lower = uuid;
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold.
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(host.persistedDisplayID(uuid), main);
    EXPECT_EQ(host.persistedDisplayID(lower), main);
    // Text that is no UUID and a UUID that belongs to no display both give an empty result and no
    // error.
    EXPECT_FALSE(host.persistedDisplayID("not-a-uuid"));
    EXPECT_FALSE(host.persistedDisplayID("00000000-0000-0000-0000-000000000000"));
    // The same UUID was found a moment ago; once the display is unplugged it no longer resolves to
    // a number.
    h.computer.displays->unplug(main);
    EXPECT_FALSE(host.persistedDisplayID(uuid));
}

}  // namespace
}  // namespace quendrift

namespace quendrift {
namespace {

TEST(HostSources, AHostReleasedDuringAListingIsFreedAndTheLateAnswerFindsNobody) {
    testing::HostHarness h;
    h.plugInDisplay("Main", 1);
    h.computer.captureKit->setListing(Listing{0, true, std::nullopt});
    h.start();
    std::weak_ptr<Host> weak = h.host;
    // Drops the harness's own reference while the listing hangs. If the waiting request held the
    // Host, the weak pointer below would not expire.
    h.host.reset();
    h.queue.runUntilIdle();
    EXPECT_TRUE(weak.expired()) << "a waiting listing does not keep the coordinator alive";
    h.computer.captureKit->answerPendingListings();
    // Moves past the 5 s deadline too, so both the late answer and the timeout get their chance to
    // run with no Host left to receive them.
    h.queue.advance(10);
}

}  // namespace
}  // namespace quendrift
