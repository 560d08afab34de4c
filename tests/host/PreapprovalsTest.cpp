// The user's pre-approvals: a device's approved first panel set and cleared from its card, the
// pre-approvals of a shared panel made, checked against the display as it is now, and revoked.

#include "ShareRig.hpp"

#include "host/share/Texts.hpp"

namespace quendrift {
namespace {

using testing::RecordingPeer;
using testing::ShareRig;

// Asks the user to pick a display or a titled app window first. The host gives the same notice
// when a display was picked but the screen is locked.
const std::string selectFirst = "사전 승인할 디스플레이 또는 제목이 있는 앱 창을 먼저 선택하세요.";

// Kept apart from the fixture below so that a table test can build a rig of its own for each row.
struct PreapprovalRig : ShareRig {
    void setUpRig() {
        display = plugInDisplay("Main", 1);
        start();
        probe().published().devices = std::vector{device()};
        host->refreshSources();
        // Lets the refresh finish, so that the display can be picked as soon as the rig is set up.
        queue.runUntilIdle();
    }
    // Needs at least one device in the list. The reference points into the published list, so a
    // test that wants to alter the device or replace the list takes a copy first.
    const RegisteredDevice& stored() const { return host->published().devices->front(); }
    void pick(platform::DisplayID id) { host->selectSource(displaySource(id).id()); }
    // A workspace pre-approval of the device for `panel` on `id`, as the sharing card would have made it.
    WorkspacePreapproval preapproval(WorkspacePanel panel, platform::DisplayID id) {
        WorkspacePreapproval p;
        p.id = Uuid::random();
        p.deviceID = device().id();
        p.panel = panel;
        p.displayID = id;
        // Dereferenced at once, so the display must exist and be readable. The mapping is that of
        // the moment of this call; tests change the display afterwards to see whether the entry
        // still fits.
        p.mapping = *RemoteInput::DisplayMapping::read(id, *computer.displays, host->ownedMirror());
        // In the entries the host makes itself, this is set for a virtual display and empty for a
        // physical one, as WhichPanelsMayBePreapproved checks.
        p.nativeEpoch = probe().workspaceDisplays().epoch(id);
        return p;
    }
    // Replaces the whole list without going through the host's own checks.
    void keep(std::vector<WorkspacePreapproval> list) { probe().published().workspacePreapprovals = std::move(list); }
};

struct Preapprovals : ::testing::Test, PreapprovalRig {
    void SetUp() override { setUpRig(); }
};

TEST_F(Preapprovals, EnablingTakesThePickedSourceOrSaysWhy) {
    struct Case {
        const char* name;
        // Works on the row's own rig, after its device is in place and just before the
        // pre-approval is attempted.
        std::function<void(PreapprovalRig&)> arrange;
        std::string notice;
        bool approved;
    };
    const std::vector<Case> cases = {
        {"nothing picked", [](PreapprovalRig&) {}, selectFirst, false},
        {"the screen is locked",
         [](PreapprovalRig& t) {
             // A display is picked first, so it is the lock that leads to the refusal and not a
             // missing pick.
             t.pick(t.display);
             t.host->setScreenBlock(Host::ScreenBlocker::lock, true);
             t.queue.runUntilIdle();
         },
         selectFirst, false},
        {"one of the agent's own virtual displays",
         [](PreapprovalRig& t) {
             // The new display has to be refreshed into the sources before it can be picked. The
             // expected notice says that such a display is pre-approved while it is being shared.
             auto own = t.ownDisplay(7, {1920, 0});
             t.host->refreshSources();
             t.queue.runUntilIdle();
             t.pick(own);
         },
         "Pelmora 가상 화면의 사전 승인은 화면을 공유하는 동안 설정할 수 있습니다.", false},
        {"a first panel pre-approved on a workspace display",
         [](PreapprovalRig& t) {
             t.pick(t.display);
             t.keep({t.preapproval(WorkspacePanel::primary, t.display)});
         },
         "이 기기에 사전 승인한 첫 화면을 해제한 뒤 다른 대상을 지정하세요.", false},
        {"a second panel's pre-approval does not stand in the way",
         [](PreapprovalRig& t) {
             // The same device and display as in the row above; only the panel differs, and only a
             // primary entry competes with the approved first panel.
             t.pick(t.display);
             t.keep({t.preapproval(WorkspacePanel::second, t.display)});
         },
         "", true},
        {"a display picked", [](PreapprovalRig& t) { t.pick(t.display); }, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing carries over between rows; the rig that SetUp prepared is not used in this test.
        PreapprovalRig t;
        t.setUpRig();
        auto before = t.stored();
        // Set beforehand so that both outcomes show: a successful enable empties the field, a
        // refused one leaves it true.
        before.allowsAutomaticPrimary = true;
        t.probe().published().devices = std::vector{before};
        c.arrange(t);
        t.host->setPreapproval(t.device(), true);
        EXPECT_EQ(*t.host->published().notice, c.notice);
        EXPECT_EQ(t.stored().approvedSource.has_value(), c.approved);
        if (c.approved) {
            EXPECT_EQ(t.stored().allowsAutomaticPrimary, std::nullopt) << "enabling resets the automatic start";
            EXPECT_TRUE(t.host->persistedDisplayIsCurrent(*t.stored().approvedSource));
        } else {
            EXPECT_EQ(t.stored().allowsAutomaticPrimary, true) << "a refused enable leaves the device as it was";
        }
    }
}

TEST_F(Preapprovals, ADeviceNoLongerRegisteredChangesNothing) {
    pick(display);
    // A good display is picked, so the unknown device alone stops this call, and it does so
    // without a notice.
    host->setPreapproval(RegisteredDevice("GONE", "Old", std::string(64, 'c')), true);
    EXPECT_EQ(*host->published().notice, "");
    EXPECT_FALSE(stored().approvedSource);
}

TEST_F(Preapprovals, DisablingEndsTheDevicesShareWhateverStartedIt) {
    pick(display);
    host->setPreapproval(device(), true);
    auto peer = std::make_shared<RecordingPeer>();
    // Built directly and not through the approval, to show that disabling ends the share however
    // it began.
    auto s = session(peer, displaySource(display));
    s->publishing = true;

    host->setPreapproval(device(), false);
    EXPECT_FALSE(stored().approvedSource);
    // Disabling stores an explicit false, whereas enabling leaves the field empty; the two are not
    // the same when a source is resolved.
    EXPECT_EQ(stored().allowsAutomaticPrimary, false);
    EXPECT_FALSE(host->session());
    ASSERT_TRUE(peer->finished);
    EXPECT_EQ(peer->finished->value("code", ""), "revoked");
    EXPECT_EQ(peer->finished->value("message", ""), "컴퓨터에서 사전 승인을 해제했습니다.");
}

TEST_F(Preapprovals, AnApprovedDisplayWhoseRoleChangedNoLongerResolves) {
    auto side = plugInDisplay("Side", 2);
    host->refreshSources();
    queue.runUntilIdle();
    pick(side);
    host->setPreapproval(device(), true);
    // The same list is passed again after the mirroring, so the different answer comes from the
    // state of the displays and not from a new list.
    auto sources = host->sourceChoices();
    auto resolved = host->resolvePrimarySource(stored(), sources);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->source.displayID(), side);

    // The side display now mirrors the main one: the approval no longer fits. The device shares its
    // first panel automatically (an independent display was approved), so the main display, now the
    // mirror's source, stands in.
    computer.displays->mirror(side, display);
    queue.runUntilIdle();
    EXPECT_FALSE(host->persistedDisplayIsCurrent(*stored().approvedSource));
    resolved = host->resolvePrimarySource(stored(), sources);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->source.displayID(), display);

    // Without the automatic start nothing stands in.
    auto manual = stored();
    // Enabling had left this empty, and the main display could still stand in. Only the explicit
    // false rules that out.
    manual.allowsAutomaticPrimary = false;
    EXPECT_FALSE(host->resolvePrimarySource(manual, sources));
}

TEST_F(Preapprovals, WhichPanelsMayBePreapproved) {
    auto own = ownDisplay(7, {1920, 0});
    auto side = plugInDisplay("Side", 2);
    openWindow(40, 700);
    host->refreshSources();
    queue.runUntilIdle();
    struct Case {
        const char* name;
        WorkspacePanel panel;
        CaptureSource source;
        bool publishing;
        bool alreadyApproved;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"a second panel on a physical display", WorkspacePanel::second, displaySource(side), true, false, true},
        {"the first panel on a live virtual display", WorkspacePanel::primary, displaySource(own), true, false, true},
        {"the first panel on a physical display", WorkspacePanel::primary, displaySource(display), true, false, false},
        {"a window", WorkspacePanel::second, windowSource(40), true, false, false},
        {"a panel that is not publishing", WorkspacePanel::second, displaySource(side), false, false, false},
        {"a panel already pre-approved", WorkspacePanel::second, displaySource(side), true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one host, so the sessions and pre-approvals of the row before are cleared
        // by hand; a leftover entry would make the next row count as already approved.
        probe().session().reset();
        probe().additionalSessions().clear();
        keep({});
        // Only a session on the virtual display carries an epoch, the live one, which ties it to
        // the display as it exists now.
        auto s = session(std::make_shared<RecordingPeer>(), c.source, c.panel,
                         c.source.displayID() == own ? std::optional(liveEpoch(own)) : std::nullopt);
        s->publishing = c.publishing;
        if (c.alreadyApproved) keep({preapproval(c.panel, *c.source.displayID())});
        EXPECT_EQ(host->canSetWorkspacePreapproval(c.panel), c.allowed);
        // Called for the refused rows too: the setter has to check for itself and not rely on its
        // caller having asked first.
        host->setWorkspacePreapproval(c.panel);
        const auto& list = *host->published().workspacePreapprovals;
        // The window row, for example, ends with 0 entries, while the row that was already
        // approved keeps its 1 and gains no second.
        EXPECT_EQ(list.size(), (c.allowed || c.alreadyApproved) ? 1u : 0u);
        if (c.allowed) {
            EXPECT_EQ(list.front().panel, c.panel);
            EXPECT_EQ(list.front().nativeEpoch.has_value(), c.source.displayID() == own);
            EXPECT_TRUE(host->workspacePreapprovalSnapshot(list.front()));
        }
    }
}

TEST_F(Preapprovals, APhysicalDisplaysPreapprovalDiesWithAnyChangeAndAVirtualOneSurvivesAMove) {
    auto side = plugInDisplay("Side", 2);
    auto own = ownDisplay(7, {3840, 0});
    auto physical = preapproval(WorkspacePanel::second, side);
    auto virtualOne = preapproval(WorkspacePanel::third, own);
    EXPECT_TRUE(host->workspacePreapprovalSnapshot(physical));
    EXPECT_TRUE(host->workspacePreapprovalSnapshot(virtualOne));

    // Both displays change after their entries were made, but differently: the side display gets
    // new modes, while the virtual one keeps its x of 3840 and goes from 0 to 200 in y.
    computer.displays->setModes(side, {sim::SimDisplaySystem::mode(1920, 1080), sim::SimDisplaySystem::mode(1280, 720)}, 1);
    computer.displays->move(own, {3840, 200});
    EXPECT_FALSE(host->workspacePreapprovalSnapshot(physical)) << "a new resolution";
    EXPECT_TRUE(host->workspacePreapprovalSnapshot(virtualOne)) << "only moved";
}

TEST_F(Preapprovals, RevokingEndsOnlyAPanelThatStillShowsTheDisplay) {
    auto side = plugInDisplay("Side", 2);
    auto other = plugInDisplay("Other", 3);
    host->refreshSources();
    queue.runUntilIdle();
    // Runs beside the second panel so that the last check can show that a revocation leaves the
    // other panel alone.
    auto first = session(std::make_shared<RecordingPeer>(), displaySource(display));
    first->publishing = true;
    // A WebRTC viewer hears why its panel ended (a LAN one is closed at once).
    auto peer = std::make_shared<testing::FakeRTCPeer>();
    auto s = session(peer, displaySource(side), WorkspacePanel::second);
    s->publishing = true;
    auto onSide = preapproval(WorkspacePanel::second, side);
    auto onOther = preapproval(WorkspacePanel::second, other);
    keep({onOther, onSide});

    // Not in the list (any more): nothing happens.
    auto stranger = onSide;
    // Device, panel and display stay equal to those of an entry in the list, so this shows that
    // entries are matched by their id.
    stranger.id = Uuid::random();
    host->revokeWorkspacePreapproval(stranger);
    EXPECT_EQ(host->published().workspacePreapprovals->size(), 2u);

    // The panel shows another display than this pre-approval's: the entry goes, the panel stays.
    host->revokeWorkspacePreapproval(onOther);
    EXPECT_EQ(host->published().workspacePreapprovals->size(), 1u);
    EXPECT_TRUE(probe().additionalSessions().contains(WorkspacePanel::second));

    host->revokeWorkspacePreapproval(onSide);
    EXPECT_TRUE(host->published().workspacePreapprovals->empty());
    EXPECT_FALSE(probe().additionalSessions().contains(WorkspacePanel::second));
    ASSERT_TRUE(peer->recorder.finished);
    EXPECT_EQ(peer->recorder.finished->value("code", ""), "revoked");
    // The message names the panel, here the second one, because the viewer's other panels go on.
    EXPECT_EQ(peer->recorder.finished->value("message", ""), "컴퓨터에서 두 번째 화면의 사전 승인을 해제했습니다.");
    EXPECT_TRUE(host->session()) << "the first panel goes on";
}

}  // namespace
}  // namespace quendrift
