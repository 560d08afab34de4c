/*
 * Exercises the state a host session keeps about its viewer and the host's choice of sources for
 * further panels. The fixture builds sessions directly around a fake peer, while the source tests
 * register them on a started host, so the checks can depend on what is already shared. The session
 * tests first settle what the viewer gets from its offer or LAN request, then how numbered focus
 * changes pass control between peers. The remaining tests cover what depends on outside state:
 * input handoffs, sound scopes that end with their window or display, and displays that are
 * mirrored or change mode.
 */
#include "support/HostHarness.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using testing::FakeRTCPeer;
using testing::HostHarness;
using testing::RecordingPeer;
using FocusChange = Host::Session::FocusChange;

// The single display has only a 1920x1200 mode; the adaptive desktop test relies on those 1200
// lines falling between two height steps. It is plugged in before the host starts, and its ID must
// be set before make() looks up the source.
struct SessionRecords : ::testing::Test {
    HostHarness h;
    platform::DisplayID main = 0;
    void SetUp() override {
        main = h.computer.plugInDisplay(sim::SimDisplaySystem::monitor(
            "Main", 1, {sim::SimDisplaySystem::mode(1920, 1200)}));
        h.start();
    }
    // Builds a session without any approval or registration on the host. The start time is the
    // harness clock, which the liveness check compares against, and a peer without a LAN request
    // gets the default one.
    std::shared_ptr<Host::Session> make(std::shared_ptr<SessionPeer> peer, WorkspacePanel panel = WorkspacePanel::primary,
                                        Host::Session::LanRequest lan = {}) {
        return std::make_shared<Host::Session>(std::move(peer), HostHarness::device(), h.inputFor(h.displaySource(main)),
                                               panel, false, std::nullopt, h.queue.now(), lan);
    }
};

// The workspace depends on the panel first, then on the kind of viewer. A first panel gets a
// dynamic four-panel workspace for a mobile LAN viewer or a dynamic WebRTC offer, and otherwise
// the offered count, or one for a LAN desktop. A second panel is always a single fixed one here,
// whatever its peer offered.
TEST_F(SessionRecords, TheWorkspaceFollowsWhatTheViewerAskedFor) {
    struct Case {
        const char* name;
        std::shared_ptr<SessionPeer> peer;
        WorkspacePanel panel;
        Host::Session::LanRequest lan;
        bool dynamic;
        std::int64_t panels;
        bool hasWorkspace;
    };
    // Copied from the mobile profile with one flag changed, so the two LAN cases on the first
    // panel differ in nothing else that could explain their results.
    VideoProfile desktop = VideoProfile::mobile;
    desktop.desktop = true;
    auto rtc = [](bool dynamic, std::int64_t count) {
        RTCWorkspaceOffer offer;
        offer.dynamic = dynamic;
        offer.panelCount = count;
        return std::make_shared<FakeRTCPeer>(offer);
    };
    // In "rtcDynamic" the offer says one panel and the session still reports 4, because a dynamic
    // workspace does not take its size from the offered count. "secondPanel" offers dynamic with 3
    // and ends at 1 with no identifier, since the panel it starts on outweighs the offer.
    const std::vector<Case> cases = {
        {"lanMobile", std::make_shared<RecordingPeer>(), WorkspacePanel::primary, {VideoProfile::mobile, true}, true, 4, true},
        {"lanDesktop", std::make_shared<RecordingPeer>(), WorkspacePanel::primary, {desktop, true}, false, 1, false},
        {"rtcSinglePanel", rtc(false, 1), WorkspacePanel::primary, {}, false, 1, false},
        {"rtcThreePanels", rtc(false, 3), WorkspacePanel::primary, {}, false, 3, true},
        {"rtcDynamic", rtc(true, 1), WorkspacePanel::primary, {}, true, 4, true},
        {"secondPanel", rtc(true, 3), WorkspacePanel::second, {}, false, 1, false},
        {"secondLanPanel", std::make_shared<RecordingPeer>(), WorkspacePanel::second, {VideoProfile::mobile, true}, false, 1, false},
    };
    for (const auto& c : cases) {
        auto session = make(c.peer, c.panel, c.lan);
        EXPECT_EQ(session->workspace().dynamic(), c.dynamic) << c.name;
        EXPECT_EQ(session->workspace().panelCount(), c.panels) << c.name;
        EXPECT_EQ(session->workspace().identifier().has_value(), c.hasWorkspace) << c.name;
        if (session->workspace().identifier()) {
            // Parsing the identifier and printing it again must give the same text, so a valid
            // UUID in a different spelling would still fail.
            auto parsed = Uuid::parse(*session->workspace().identifier());
            ASSERT_TRUE(parsed) << c.name;
            EXPECT_EQ(*session->workspace().identifier(), parsed->uuidString()) << "upper-case UUID text";
        }
    }
}

// With no LAN request passed, the offer alone decides: the wide flag selects the wide mobile
// profile and the 60 is applied on top. The capture starts with that same profile, and desktop
// quality stays unset because this is not a desktop request.
TEST_F(SessionRecords, AWebRTCViewersProfileComesFromItsOffer) {
    RTCWorkspaceOffer offer;
    offer.wideNativeVideo = true;
    offer.framesPerSecond = 60;
    auto session = make(std::make_shared<FakeRTCPeer>(offer));
    EXPECT_EQ(session->requestedProfile(), VideoProfile::mobileWide.atFramesPerSecond(60));
    EXPECT_EQ(session->capture().profile(), session->requestedProfile());
    EXPECT_FALSE(session->capture().desktopQuality());
}

// A request for 2160 lines cannot exceed what the display has. With 1200 source lines the start
// drops to 1080, and both the quality and the profile's maximum must agree on it.
TEST_F(SessionRecords, AnAdaptiveDesktopViewerStartsAtTheSourcesHeight) {
    VideoProfile requested = VideoProfile::mobile;
    requested.desktop = true;
    requested.adaptive = true;
    // This assignment replaces the whole profile, so the maximum height is set after it.
    requested = requested.atHeight(2160);
    requested.maxHeight = 2160;
    auto session = make(std::make_shared<RecordingPeer>(), WorkspacePanel::primary, {requested, false});
    ASSERT_TRUE(session->capture().desktopQuality());
    EXPECT_EQ(session->capture().desktopQuality()->height, 1080) << "1200 source lines round down to the 1080 step";
    EXPECT_EQ(session->capture().profile().maxHeight, 1080);
    // Nothing has run the queue since make(), so the clock still shows the session's start time.
    EXPECT_DOUBLE_EQ(session->liveness().lastSignal(), h.queue.now());
}

// A null pointer stands for a change that carries no revision. A higher number is accepted from
// either peer and makes that peer the owner; the same number again is a harmless repeat from the
// owner but is refused from anyone else.
TEST_F(SessionRecords, FocusRevisionsOnlyGrowAndBelongToTheirSender) {
    auto peerA = std::make_shared<RecordingPeer>();
    auto peerB = std::make_shared<RecordingPeer>();
    auto session = make(peerA);
    auto a = peerA->id(), b = peerB->id();
    Json three = 3, two = 2, four = 4;
    EXPECT_EQ(session->focusChange(nullptr, a), FocusChange::accepted(std::nullopt));
    EXPECT_FALSE(session->focusRevision()) << "an unversioned change records nothing";
    EXPECT_EQ(session->focusChange(&three, a), FocusChange::accepted(3));
    EXPECT_EQ(session->focusChange(&three, a), FocusChange::repeated(3));
    EXPECT_EQ(session->focusChange(&three, b), FocusChange::rejected());
    EXPECT_EQ(session->focusChange(&two, a), FocusChange::rejected());
    // Revision 4 passes from the other peer because it is above 3, and ownership moves with it.
    EXPECT_EQ(session->focusChange(&four, b), FocusChange::accepted(4));
    // Even the current owner may not go back to unversioned changes once a revision is recorded.
    EXPECT_EQ(session->focusChange(nullptr, b), FocusChange::rejected());
    // JSON null is a value that is present, unlike the null pointer above. 6.0 is greater than the
    // recorded 4, so only its being a floating-point number can get it refused.
    for (Json bad : {Json(0), Json(1.5), Json("5"), Json(true), Json(nullptr), Json(6.0)})
        EXPECT_EQ(session->focusChange(&bad, b), FocusChange::rejected()) << bad.dump();
    EXPECT_EQ(session->focusRevision(), 4);
}

// Before any revision exists, only the session's own peer may take audio focus, and only without
// naming one. After peer B records 4, the request must both name 4 and come from B; the session's
// original peer loses its right.
TEST_F(SessionRecords, AudioFocusFollowsTheFocusRevision) {
    auto peerA = std::make_shared<RecordingPeer>();
    auto peerB = std::make_shared<RecordingPeer>();
    auto session = make(peerA);
    Json one = 1, four = 4;
    EXPECT_TRUE(session->allowsAudioFocus(nullptr, peerA->id()));
    EXPECT_FALSE(session->allowsAudioFocus(nullptr, peerB->id()));
    EXPECT_FALSE(session->allowsAudioFocus(&one, peerA->id()));
    session->focusChange(&four, peerB->id());
    EXPECT_TRUE(session->allowsAudioFocus(&four, peerB->id()));
    EXPECT_FALSE(session->allowsAudioFocus(&four, peerA->id()));
    EXPECT_FALSE(session->allowsAudioFocus(nullptr, peerB->id()));
}

// The constructor takes the revision, then enabled, releasing and acknowledged. A message without
// a revision counts as revision 0, which is why it passes a fresh handoff and fails one at
// revision 1.
TEST(InputHandoff, AllowsOnlyAnEnabledAcknowledgedHandoffAtItsRevision) {
    Json zero = 0, one = 1, fraction = 0.0;
    InputHandoff fresh;
    EXPECT_TRUE(fresh.allows(nullptr));
    EXPECT_TRUE(fresh.allows(&zero));
    EXPECT_FALSE(fresh.allows(&one));
    EXPECT_FALSE(fresh.allows(&fraction)) << "0.0 is not a wire integer";
    // Each of these three breaks exactly one condition and keeps revision 0, so the matching zero
    // cannot be what refuses them.
    const InputHandoff unacknowledged(0, true, false, false);
    const InputHandoff releasing(0, true, true, true);
    const InputHandoff disabled(0, false, false, true);
    for (const auto& handoff : {unacknowledged, releasing, disabled}) {
        EXPECT_FALSE(handoff.allows(nullptr));
        EXPECT_FALSE(handoff.allows(&zero));
    }
    const InputHandoff later(1, true, false, true);
    EXPECT_FALSE(later.allows(nullptr));
    EXPECT_TRUE(later.allows(&one));
}

// An application scope is checked against the window list each time: the window must still be
// listed with the same owner. The name is for display and does not count, so a different one stays
// current.
TEST_F(SessionRecords, ASoundScopeLastsAsLongAsWhatItNames) {
    h.openWindow(30, 700);
    auto& windows = *h.computer.windowOwners;
    auto& displays = *h.computer.displays;
    auto app = AppAudioScope::application(30, 700, "Editor");
    EXPECT_TRUE(app.isCurrent(windows, displays));
    EXPECT_TRUE(AppAudioScope::application(30, 700, "Other name").isCurrent(windows, displays));
    EXPECT_FALSE(AppAudioScope::application(30, 701, "Editor").isCurrent(windows, displays));
    // A lookup that fails counts as not current, so sound stops rather than continuing on an
    // unconfirmed owner.
    windows.failLookups(1);
    EXPECT_FALSE(app.isCurrent(windows, displays));
    windows.describeWindow(30, {std::nullopt, 700});
    EXPECT_FALSE(app.isCurrent(windows, displays)) << "an entry without a number is skipped";
    // The owner is 700 + 4294967296 = 4294967996. Cut to 32 bits it would be 700 again and match
    // the scope by mistake.
    windows.describeWindow(30, {30, std::int64_t(700) + (std::int64_t(1) << 32)});
    EXPECT_FALSE(app.isCurrent(windows, displays)) << "an owner beyond 32 bits is skipped";
    windows.closeWindow(30);
    EXPECT_FALSE(app.isCurrent(windows, displays));

    auto system = AppAudioScope::system(main);
    EXPECT_TRUE(system.isCurrent(windows, displays));
    // A sleeping display ends the system scope although it is still plugged in.
    h.computer.displays->setAwake(main, false);
    EXPECT_FALSE(system.isCurrent(windows, displays));
    h.computer.displays->unplug(main);
    EXPECT_FALSE(system.isCurrent(windows, displays));
    EXPECT_NE(app, system);
    EXPECT_EQ(AppAudioScope::system(5), AppAudioScope::system(5));
}

// The answer depends on the sessions already running, so the same display is allowed at first and
// refused once a panel shows it.
TEST(HostWorkspaceSources, APanelMayShowOnlyWhatNoOtherPanelShowsOrMirrors) {
    HostHarness h;
    auto main = h.plugInDisplay("Main", 1);
    auto side = h.plugInDisplay("Side", 2);
    auto mirrored = h.plugInDisplay("Mirrored", 3);
    auto mirror = h.plugInDisplay("Mirror", 4);
    // The first argument follows the second. Both ends of the pair are refused later, while the
    // unrelated side display stays allowed.
    h.computer.displays->mirror(mirror, mirrored);
    h.openWindow(40, 800);
    h.openWindow(41, 801);
    auto& host = h.start();

    EXPECT_TRUE(host.canAddWorkspaceSource(h.displaySource(main))) << "nothing shared yet";
    h.addSession(std::make_shared<RecordingPeer>(), h.windowSource(40));
    EXPECT_FALSE(host.canAddWorkspaceSource(h.windowSource(40))) << "already shared";
    EXPECT_TRUE(host.canAddWorkspaceSource(h.windowSource(41)));
    EXPECT_TRUE(host.canAddWorkspaceSource(h.displaySource(main))) << "beside window shares";

    h.addSession(std::make_shared<RecordingPeer>(), h.displaySource(main), WorkspacePanel::second);
    EXPECT_FALSE(host.canAddWorkspaceSource(h.displaySource(main)));
    EXPECT_TRUE(host.canAddWorkspaceSource(h.displaySource(side)));
    EXPECT_FALSE(host.canAddWorkspaceSource(h.displaySource(mirrored))) << "the source of a mirror set";
    EXPECT_FALSE(host.canAddWorkspaceSource(h.displaySource(mirror))) << "a follower";

    // The display of a running panel changed since it was approved: nothing more is added beside it.
    h.computer.displays->setModes(main, {sim::SimDisplaySystem::mode(1920, 1080), sim::SimDisplaySystem::mode(1280, 720)});
    // Index 1 is the 1280x720 mode from the list just set. The side display itself is untouched
    // and was allowed a moment ago, so the refusal comes from the changed display beside it.
    h.computer.displays->switchMode(main, h.computer.displays->modes(main)[1].id);
    EXPECT_FALSE(host.canAddWorkspaceSource(h.displaySource(side)));
}

// The kind of prompt decides whether the list is filtered. Of two displays one is shared, which
// leaves one choice for an additional panel and two for a plain share.
TEST(HostWorkspaceSources, ThePickerOffersOnlyWhatAnAdditionalPanelMayShow) {
    HostHarness h;
    auto main = h.plugInDisplay("Main", 1);
    h.plugInDisplay("Side", 2);
    auto& host = h.start();
    EXPECT_EQ(host.sourceChoices().size(), 2u);
    h.addSession(std::make_shared<RecordingPeer>(), h.displaySource(main));
    h.presentApproval(Approval::Share{HostHarness::device()});
    EXPECT_EQ(host.sourceChoices().size(), 2u) << "a plain share prompt offers every source";
    h.presentApproval(Approval::AdditionalDisplay{HostHarness::device(), WorkspacePanel::second, "W"});
    ASSERT_EQ(host.sourceChoices().size(), 1u);
    EXPECT_NE(host.sourceChoices()[0].id(), h.displaySource(main).id());
    // A failed listing empties the choices even though the side display would otherwise still
    // qualify.
    h.probe().published().sourceListingError = std::string("오류");
    EXPECT_TRUE(host.sourceChoices().empty());
}

}  // namespace
}  // namespace quendrift
