// The source catalogue without a Host: the simulated computer's displays and windows, the virtual clock,
// and the fixture as the coordinator that holds the published listing.

#include "host/sources/SourceCatalogue.hpp"

#include "core/RemoteInputTypes.hpp"
#include "displays/VirtualDisplayWorkspace.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/SimPlatform.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using Listing = sim::SimCaptureKit::Listing;

// These texts have to match the catalogue's word for word. The two endings below begin with a
// space because they follow directly on an error's own sentence.
const char* changedSelection = "선택한 디스플레이의 구성이 바뀌었습니다. 공유 대상을 다시 선택한 뒤 승인하세요.";
const char* retriesAutomatically = " 컴퓨터가 응답하면 자동으로 다시 확인합니다.";
const char* retryByHand = " 새로고침으로 다시 시도하세요.";

// Stands in for the Host as the catalogue's coordinator. The catalogue asks it for permission,
// waiting devices and what was last published, and hands results back through the publish methods,
// which do no more than store them. A test can therefore set a field directly to create a state
// and read the same fields to check the outcome.
struct CatalogueRig final : SourceCatalogue::Coordinator {
    bool captureAllowed() const override { return capture; }
    bool deviceApprovalWaits() const override { return deviceWaits; }
    std::optional<DisplaySourceSnapshot> currentDisplaySnapshot(platform::DisplayID display) const override {
        // Reads the display as it is now, not as it was listed. This is the current side of the
        // comparison that makes a pick stop matching after a mode change. If the display cannot be
        // read there is no snapshot.
        auto mapping = RemoteInputTypes::DisplayMapping::read(display, *computer.displays, *ownedMirror);
        if (!mapping) return std::nullopt;
        ListedDisplay listed{*mapping, VirtualDisplayWorkspace::usesQuendriftIdentity(display, *computer.displays)};
        return catalogue->snapshot(display, listed, std::nullopt);
    }
    // Collected and not overwritten, so a test can tell one notice from several and from none.
    void notice(const std::string& text) override { notices.push_back(text); }
    const std::vector<CaptureSource>& offeredSources() const override { return sources; }
    const std::optional<std::string>& pickedSourceID() const override { return picked; }
    const std::optional<std::string>& listingError() const override { return error; }
    bool refreshingSources() const override { return refreshing; }
    void publishSources(std::vector<CaptureSource> next) override { sources = std::move(next); }
    void publishLeftOutWindows(CaptureListing::LeftOut next) override { leftOut = next; }
    void publishPick(std::optional<std::string> id) override { picked = std::move(id); }
    void publishListingError(std::optional<std::string> next) override { error = std::move(next); }
    void publishRefreshing(bool next) override {
        refreshing = next;
        // True adds 1 and false adds 0, so this counts starts and not ends.
        refreshesStarted += next;
    }

    platform::DisplayID plug(const std::string& name, std::uint32_t serial) {
        return computer.plugInDisplay(sim::SimDisplaySystem::monitor(name, serial, {sim::SimDisplaySystem::mode(1920, 1080)}));
    }
    // A monitor that presents the agent's own virtual-display identity.
    platform::DisplayID plugOwn(std::uint32_t serial) {
        auto monitor = sim::SimDisplaySystem::monitor("Pelmora V" + std::to_string(serial), serial,
                                                      {sim::SimDisplaySystem::mode(2560, 1080)});
        monitor.vendor = VirtualDisplayWorkspace::vendorNumber;
        monitor.model = VirtualDisplayWorkspace::productNumbers[0];
        return computer.plugInDisplay(monitor);
    }
    // The default size is well above the smallest one offered; tests pass a smaller size to have a
    // window left out.
    void openWindow(std::uint32_t windowID, double width = 800, double height = 600) {
        platform::CaptureKit::Window window;
        window.windowID = windowID;
        window.owningApplication = platform::CaptureKit::RunningApplication{500, "Editor", "dev.example.editor"};
        window.frame = Rect{{10, 10}, {width, height}};
        computer.content->putWindow(window);
        // The owner is recorded a second time because the catalogue is given the window owners
        // separately from the capture content; both have to name process 500.
        computer.windowOwners->openWindow(windowID, 500);
    }
    std::vector<std::string> offeredIDs() const {
        std::vector<std::string> ids;
        for (const auto& source : sources) ids.push_back(source.id());
        return ids;
    }
    // Enough for a listing that answers or fails without delay. A delayed or hanging one is still
    // open on return and needs the clock advanced or the pending listings answered.
    void refreshNow() {
        catalogue->refresh();
        queue.runUntilIdle();
    }

    // Members are built in the order written, and the simulated computer takes this queue, so the
    // queue has to stay ahead of it.
    sim::ManualQueue queue{1000};
    sim::SimPlatform computer{queue};
    std::shared_ptr<DisplayMirroring::OwnedMirrorSource> ownedMirror =
        std::make_shared<DisplayMirroring::OwnedMirrorSource>();
    WorkspaceDisplays workspaceDisplays;

    bool capture = true;
    bool deviceWaits = false;
    std::vector<CaptureSource> sources;
    CaptureListing::LeftOut leftOut;
    std::optional<std::string> picked;
    std::optional<std::string> error;
    bool refreshing = false;
    int refreshesStarted = 0;
    std::vector<std::string> notices;

    // Declared last because its initializer uses the queue, the computer, the mirror source and
    // the workspace displays, and passes on the rig itself. It is also the first member to be
    // destroyed, so the rig's reference goes while the others still exist.
    std::shared_ptr<SourceCatalogue> catalogue = SourceCatalogue::make(
        {queue, computer.captureKit, computer.applications, computer.windowOwners, computer.displays, ownedMirror, workspaceDisplays}, *this);
};

TEST(SourceCatalogueAlone, ARefreshNeedsThePermissionAndRequestsWhileOneRunsGiveExactlyOneMore) {
    CatalogueRig r;
    auto main = r.plug("Main", 1);
    r.openWindow(10);
    r.openWindow(11, 119, 80);  // too narrow to offer
    r.capture = false;
    // Without the permission, refresh returns before it publishes anything, so not even the start
    // is counted.
    r.refreshNow();
    EXPECT_EQ(r.refreshesStarted, 0);
    EXPECT_TRUE(r.sources.empty());

    r.capture = true;
    r.computer.captureKit->setListing(Listing{1.0, false, std::nullopt});
    // The first call starts a listing of 1 s and the other three fall within it. They lead to one
    // more listing, from 1 s to 2 s, so the count goes from 1 to 2 and stays there.
    for (int i = 0; i < 4; ++i) r.catalogue->refresh();
    EXPECT_EQ(r.refreshesStarted, 1);
    r.queue.advance(1);
    EXPECT_EQ(r.refreshesStarted, 2) << "the asks made meanwhile collapse into one more";
    r.queue.advance(2);
    EXPECT_EQ(r.refreshesStarted, 2);
    EXPECT_FALSE(r.refreshing);
    EXPECT_EQ(r.offeredIDs(), (std::vector<std::string>{"display-" + std::to_string(main), "window-10"}));
    // Window 11 is 119 wide, one short of the 120 needed, and is reported as left out for its size
    // instead of vanishing without a trace.
    EXPECT_EQ(r.leftOut.tooSmall, 1);
    // Two sources are offered but there is one snapshot, because only the display gets one and the
    // window does not.
    EXPECT_EQ(r.catalogue->snapshots().size(), 1u);
}

// What becomes of the pick after its source changed, and whether the user hears of it: only a display
// that is no longer the same display, and only while a device's share waits for the pick.
TEST(SourceCatalogueAlone, APickWhoseSourceChangedIsDroppedWithTheNoticeOnlyForADisplayWhileADeviceWaits) {
    // Each row gives the kind of pick, whether a device waits, and whether a notice is expected.
    // The notice needs both a changed display and a waiting device; the second and third rows each
    // lack one of the two.
    struct Case {
        const char* name;
        bool display;  // the pick is the display (its mode changes), else the window (it closes)
        bool deviceWaits;
        bool notice;
    } cases[] = {
        {"changed display, device waits", true, true, true},
        {"changed display, nothing waits", true, false, false},
        {"closed window, device waits", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each row, so that no pick or notice carries over from the row before.
        CatalogueRig r;
        auto main = r.plug("Main", 1);
        r.openWindow(20);
        r.refreshNow();
        r.deviceWaits = c.deviceWaits;
        std::string id = c.display ? "display-" + std::to_string(main) : "window-20";
        r.catalogue->select(id);
        // Makes sure the pick matches before the change; otherwise the checks that it is gone
        // would prove nothing.
        ASSERT_TRUE(r.catalogue->selected(r.picked));

        if (c.display) {
            auto& displays = *r.computer.displays;
            displays.setModes(main, {sim::SimDisplaySystem::mode(1920, 1080), sim::SimDisplaySystem::mode(2560, 1440)});
            displays.switchMode(main, displays.modes(main)[1].id);
            EXPECT_FALSE(r.catalogue->selected(r.picked)) << "no longer the display that was listed";
            // Brings the capture content up to date with the new mode, so the refresh below lists
            // the display as it now is.
            sim::SimPlatform::listDisplay(displays, *r.computer.content, main);
        } else {
            r.computer.content->removeWindow(20);
        }
        r.refreshNow();
        EXPECT_FALSE(r.picked);
        EXPECT_EQ(r.notices, c.notice ? std::vector<std::string>{changedSelection} : std::vector<std::string>{});
    }
}

TEST(SourceCatalogueAlone, ALookupThatTimesOutIsRetriedOnceWhenTheLookupIsIdleAgain) {
    CatalogueRig r;
    r.plug("Main", 1);
    r.computer.captureKit->setListing(Listing{0, true, std::nullopt});
    // Set directly because nothing has been listed yet, so there is no source to select.
    r.picked = "window-1";
    r.catalogue->refresh();
    r.queue.advance(4.9);
    EXPECT_FALSE(r.error);
    // 4.9 + 0.1 reaches the 5 s deadline of the listing; before that no error may show.
    r.queue.advance(0.1);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->ends_with(retriesAutomatically)) << *r.error;
    EXPECT_FALSE(r.picked) << "no pick survives a failed listing";
    EXPECT_FALSE(r.catalogue->selected(std::string("display-1")));

    r.refreshNow();  // the hung query still holds the lookup: the same promise of a retry
    // A refresh that is refused by the busy lookup still counts as started, so the count is 2
    // although only one query is open.
    EXPECT_EQ(r.refreshesStarted, 2);
    EXPECT_TRUE(r.error->ends_with(retriesAutomatically)) << *r.error;

    // Both failures promised a retry, but they share a single one: the count goes from 2 to 3 and
    // not to 4.
    r.computer.captureKit->answerPendingListings();  // late; the automatic retry hangs as well
    r.queue.runUntilIdle();
    EXPECT_EQ(r.refreshesStarted, 3) << "one automatic retry, however many failures promised it";
    // The automatic retry meets its own 5 s deadline and ends with the manual hint, which breaks
    // what would otherwise be an endless chain of retries.
    r.queue.advance(5);
    EXPECT_TRUE(r.error->ends_with(retryByHand)) << "the retry does not promise another: " << *r.error;

    r.computer.captureKit->setListing(Listing{});
    // The lookup is free again and a listing would now succeed, but no retry is left, so the count
    // stays at 3 until the refresh by hand.
    r.computer.captureKit->answerPendingListings();
    r.queue.advance(10);
    EXPECT_EQ(r.refreshesStarted, 3);

    r.refreshNow();
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.sources.size(), 1u);
}

TEST(SourceCatalogueAlone, AnOwnDisplayIsOfferedWhileLiveAndLeavesTheOfferOnlyUnderItsListedIdentity) {
    CatalogueRig r;
    auto main = r.plug("Main", 1);
    auto own = r.plugOwn(7);
    auto mainID = "display-" + std::to_string(main), ownID = "display-" + std::to_string(own);
    r.refreshNow();
    EXPECT_EQ(r.offeredIDs(), std::vector<std::string>{mainID}) << "not live: not offered";

    auto uuid = *r.computer.displays->display(own)->uuid;
    // The catalogue was built with these workspace displays and sees the change made here, but the
    // offer follows only with the next refresh.
    r.workspaceDisplays.appear(own, uuid);
    r.refreshNow();
    ASSERT_EQ(r.offeredIDs(), (std::vector<std::string>{mainID, ownID}));
    // With a device waiting, losing the picked display has to produce the notice checked at the
    // end.
    r.deviceWaits = true;
    r.catalogue->select(ownID);

    // The display number matches but the UUID does not, so the entry, the pick and the notices
    // must stay untouched. Going by number alone would drop a display that had since taken over
    // the number.
    r.catalogue->forgetRetired(own, "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(r.offeredIDs(), (std::vector<std::string>{mainID, ownID})) << "another identity leaves it alone";
    EXPECT_EQ(r.picked, ownID);

    // Number and UUID both match the listed display, so it leaves the offer, the pick and the
    // snapshots within this call, without a refresh or a run of the queue.
    r.catalogue->forgetRetired(own, uuid);
    EXPECT_EQ(r.offeredIDs(), std::vector<std::string>{mainID});
    EXPECT_FALSE(r.picked);
    EXPECT_EQ(r.notices, std::vector<std::string>{changedSelection});
    EXPECT_FALSE(r.catalogue->snapshots().contains(ownID));
}

TEST(SourceCatalogueAlone, ACatalogueReleasedDuringAListingIsFreedAndTheLateAnswerFindsNobody) {
    CatalogueRig r;
    r.plug("Main", 1);
    r.computer.captureKit->setListing(Listing{0, true, std::nullopt});
    r.catalogue->refresh();
    std::weak_ptr<SourceCatalogue> weak = r.catalogue;
    // Only the catalogue goes; the rig lives on as its coordinator, so anything published after
    // this point would show up in the rig's fields.
    r.catalogue.reset();
    r.queue.runUntilIdle();
    EXPECT_TRUE(weak.expired()) << "a waiting listing does not keep the catalogue alive";
    r.computer.captureKit->answerPendingListings();
    // 10 s also covers the 5 s deadline, so neither the late answer nor the timeout may publish.
    // The refreshing flag was set before the release and stays true for that reason.
    r.queue.advance(10);
    EXPECT_TRUE(r.refreshing) << "nothing is published once the catalogue went";
    EXPECT_TRUE(r.sources.empty());
}

}  // namespace
}  // namespace quendrift
