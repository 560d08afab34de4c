// The coordinator's checks of its own virtual displays: which mapping shows which mode (every preset,
// the HiDPI one both ways), the last blank check before a new display's capture starts, and the mode a
// session's own display verifiably shows.

#include "support/HostHarness.hpp"

#include "host/session/HostSession.hpp"
#include "platform/sim/MemoryDefaults.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using Mode = VirtualDisplayWorkspace::Mode;
using Mapping = RemoteInput::DisplayMapping;
using testing::HostHarness;
using testing::RecordingPeer;

// Checks three decisions the host makes about virtual displays. The mode comparison runs on
// mappings built by hand, where the uuid and the origin stay fixed and a test varies the point
// size, pixel size or mirroring. The startup check and the mode report run on a HostHarness: a
// test plugs in displays, adds sessions, sets the window list where it matters and asks the host,
// and runs the queue before it looks at what a peer was sent and which sessions are left. The
// primary session is found in session(), the others by their panel in additionalSessions().
Mapping mappingOf(double width, double height, std::int64_t pixelWidth, std::int64_t pixelHeight,
                  DisplayMirroring mirroring = DisplayMirroring::independent()) {
    Mapping mapping;
    mapping.uuid = "UUID";
    mapping.bounds = {{1920, 0}, {width, height}};
    mapping.pixelWidth = pixelWidth;
    mapping.pixelHeight = pixelHeight;
    mapping.mirroring = mirroring;
    return mapping;
}

TEST(DisplayChecksTest, AMappingShowsAModeOnlyWithItsPointAndPixelSizes) {
    for (Mode mode : Mode::allCases()) {
        const double w = mode.width(), h = mode.height();
        EXPECT_TRUE(Host::matchesVirtualDisplayMode(mode, mappingOf(w, h, mode.pixelWidth(), mode.pixelHeight())))
            << mode.rawValue();
        EXPECT_FALSE(Host::matchesVirtualDisplayMode(
            mode, mappingOf(w, h, mode.pixelWidth(), mode.pixelHeight(), DisplayMirroring::source())))
            << mode.rawValue() << " mirrored";
        // Each refusal changes one quantity: here one point of width with the pixels kept, next
        // two pixel rows with the points kept, so a comparison that skips either shows up.
        EXPECT_FALSE(Host::matchesVirtualDisplayMode(mode, mappingOf(w + 1, h, mode.pixelWidth(), mode.pixelHeight())))
            << mode.rawValue() << " other points";
        EXPECT_FALSE(Host::matchesVirtualDisplayMode(mode, mappingOf(w, h, mode.pixelWidth(), mode.pixelHeight() + 2)))
            << mode.rawValue() << " other pixels";
    }
    // The scaled mode both ways: twice the pixels of its points is HiDPI, not the plain mode of the same
    // points; as many pixels as points is the plain mode, and the HiDPI pixel size read as points is neither.
    EXPECT_TRUE(Host::matchesVirtualDisplayMode(Mode::hiDPI, mappingOf(1920, 1080, 3840, 2160)));
    EXPECT_FALSE(Host::matchesVirtualDisplayMode(Mode::standard, mappingOf(1920, 1080, 3840, 2160)));
    EXPECT_FALSE(Host::matchesVirtualDisplayMode(Mode::hiDPI, mappingOf(1920, 1080, 1920, 1080)));
    EXPECT_TRUE(Host::matchesVirtualDisplayMode(Mode::standard, mappingOf(1920, 1080, 1920, 1080)));
    EXPECT_FALSE(Host::matchesVirtualDisplayMode(Mode::hiDPI, mappingOf(3840, 2160, 3840, 2160)));
}

class StartupContentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        h.plugInDisplay("Main", 1);
        allocated = h.plugInDisplay("Pelmora V2", 2);
        h.start();
    }
    // Looks in `finished` first and then through `sent`, as serialized JSON; a text with a
    // quotation mark would be escaped there and not be found.
    bool told(const RecordingPeer& peer, const std::string& text) {
        auto has = [&](const Json& m) { return m.dump().find(text) != std::string::npos; };
        if (peer.finished && has(*peer.finished)) return true;
        for (const auto& m : peer.sent)
            if (has(m)) return true;
        return false;
    }

    HostHarness h;
    platform::DisplayID allocated = 0;
};

TEST_F(StartupContentsTest, ANewDisplayIsSharedOnlyWhenNoWindowLiesOnIt) {
    using Window = platform::WindowServer::Window;
    const Rect elsewhere{{100, 100}, {400, 300}}, onIt{{2000, 100}, {400, 300}};
    struct Case {
        std::string name;
        WorkspacePanel panel;
        bool allocatedForIt, mirroredWide;
        // No value means the window list could not be read, which differs from a list that is
        // empty.
        std::optional<std::vector<Window>> windows;
        bool carriesOn;
    };
    // The last two rows expect the share to go on although the list is unreadable: without an
    // allocation of its own, or with one that is also the mirrored wide display, the windows do
    // not decide. The invisible window differs from the one above it only in its last value, 0.0.
    const std::vector<Case> cases = {
        {"blank", WorkspacePanel::second, true, false, std::vector<Window>{{1, 10, elsewhere, 0}}, true},
        {"windowOnIt", WorkspacePanel::second, true, false, std::vector<Window>{{1, 10, onIt, 0}}, false},
        {"invisibleWindowOnIt", WorkspacePanel::second, true, false, std::vector<Window>{{1, 10, onIt, 0, 0.0}}, true},
        {"unreadableList", WorkspacePanel::second, true, false, std::nullopt, false},
        {"firstPanelWithAWindow", WorkspacePanel::primary, true, false, std::vector<Window>{{1, 10, onIt, 0}}, false},
        {"notAllocatedForTheShare", WorkspacePanel::second, false, false, std::nullopt, true},
        {"mirroredWide", WorkspacePanel::second, true, true, std::nullopt, true},
    };
    for (const auto& c : cases) {
        // A further panel is tested beside a primary session. The firstPanelWithAWindow row ends
        // that session, so the row after it has to add one again.
        if (c.panel != WorkspacePanel::primary && !h.host->session())
            h.addSession(std::make_shared<RecordingPeer>(), h.displaySource(1));
        auto peer = std::make_shared<RecordingPeer>();
        auto session = h.addSession(peer, h.displaySource(allocated), c.panel);
        SessionDisplays::AtStart made;
        if (c.allocatedForIt) made.unsharedAllocation = VirtualDisplayWorkspace::Display{.displayID = allocated};
        if (c.mirroredWide) made.mirroredWide = VirtualDisplayWorkspace::Display{.displayID = allocated};
        session->displays() = SessionDisplays(made);
        h.computer.windowServer->setWindows(c.windows);
        EXPECT_EQ(h.host->checkVirtualDisplayStartupContents(session), c.carriesOn) << c.name;
        // What the peer is told may still be queued; without this run the check that it was told
        // nothing could pass too early.
        h.queue.runUntilIdle();
        if (c.carriesOn) {
            EXPECT_FALSE(told(*peer, texts::host::blankDisplayUnconfirmed)) << c.name;
            continue;
        }
        EXPECT_TRUE(told(*peer, texts::host::blankDisplayUnconfirmed)) << c.name;
        if (c.panel == WorkspacePanel::primary)
            EXPECT_FALSE(h.host->session()) << c.name;
        else
            EXPECT_FALSE(h.host->additionalSessions().contains(c.panel)) << c.name;
    }
}

TEST_F(StartupContentsTest, ASessionNoLongerRegisteredStopsNothing) {
    auto first = h.addSession(std::make_shared<RecordingPeer>(), h.displaySource(1));
    auto peer = std::make_shared<RecordingPeer>();
    auto session = h.addSession(peer, h.displaySource(allocated), WorkspacePanel::second);
    // Takes the same panel, so the earlier session of that panel is no longer the registered one,
    // though the test still holds it.
    auto replacement = h.addSession(std::make_shared<RecordingPeer>(), h.displaySource(allocated), WorkspacePanel::second);
    session->displays() = SessionDisplays({.unsharedAllocation = VirtualDisplayWorkspace::Display{.displayID = allocated}});
    // An unreadable list would stop a registered session, as the unreadableList row shows; here
    // the check still returns false, but must leave the panel's new holder in place.
    h.computer.windowServer->setWindows(std::nullopt);
    EXPECT_FALSE(h.host->checkVirtualDisplayStartupContents(session));
    h.queue.runUntilIdle();
    EXPECT_EQ(h.host->additionalSessions().at(WorkspacePanel::second), replacement);
    EXPECT_EQ(h.host->session(), first);
}

TEST(VerifiedWorkspaceModeTest, OnlyAFurtherPanelOnItsApprovedOwnDisplayReportsTheMode) {
    HostHarness h;
    h.plugInDisplay("Main", 1);
    h.start();
    VirtualDisplayWorkspace::Options options;
    options.creationLockPath = h.dir / "lock";
    auto workspace = VirtualDisplayWorkspace::make(h.queue, h.computer.displays, std::make_shared<sim::MemoryDefaults>(),
                                                   std::move(options));
    auto added = spawn(h.queue, workspace->addConfirmed(Mode::portrait, false, nullptr, nullptr, nullptr));
    // At most 200 steps of 0.125 s, so 25 s of virtual time, for the creation to finish; the bound
    // keeps a stuck creation from hanging the test.
    for (int i = 0; i < 200 && !added.isFinished(); ++i) h.queue.advance(0.125);
    ASSERT_TRUE(added.isFinished());
    const auto row = added.result();
    h.host->setWideWorkspace(workspace);
    // The epoch read next belongs to this appearance of the display; the sessions below hold it as
    // their approval.
    h.host->workspaceDisplays().appear(row.displayID, "PORTRAIT-UUID");
    const Uuid epoch = *h.host->workspaceDisplays().epoch(row.displayID);

    auto mapping = RemoteInput::DisplayMapping::read(row.displayID, *h.computer.displays, h.host->ownedMirror());
    ASSERT_TRUE(mapping);
    // Only the panel and the approved epoch vary; source and input are on the new display each
    // time, so a refusal comes from one of those two.
    auto sessionOn = [&](WorkspacePanel panel, std::optional<Uuid> approved) {
        CaptureSource source(platform::CaptureKit::Display{row.displayID, 1080, 1920, {}});
        auto input = std::make_shared<testing::RecordingInput>(source, mapping);
        return std::make_shared<Host::Session>(std::make_shared<RecordingPeer>(), HostHarness::device(), input, panel,
                                               false, approved, h.queue.now());
    };
    EXPECT_EQ(h.host->verifiedWorkspaceMode(*sessionOn(WorkspacePanel::second, epoch)), Mode::portrait);
    EXPECT_FALSE(h.host->verifiedWorkspaceMode(*sessionOn(WorkspacePanel::primary, epoch)));
    EXPECT_FALSE(h.host->verifiedWorkspaceMode(*sessionOn(WorkspacePanel::second, std::nullopt)));
    EXPECT_FALSE(h.host->verifiedWorkspaceMode(*sessionOn(WorkspacePanel::second, Uuid::random())));
    // The remade display no longer has the approved epoch, so the very arguments that reported
    // portrait above now report nothing.
    h.remakeWorkspaceDisplay(row.displayID);
    EXPECT_FALSE(h.host->verifiedWorkspaceMode(*sessionOn(WorkspacePanel::second, epoch))) << "made again since";
}

}  // namespace
}  // namespace quendrift
