// The user's pre-approvals: a device's approved first panel set and cleared from its card, the
// pre-approvals of a shared panel made, checked against the display as it is now, and revoked. The
// road is built on its own over a table of sessions where the coordinator's answers do not matter;
// what comes from listing, locking and the prompt is driven through the Host.

#include "host/ShareRig.hpp"

#include "host/preapprovals/Preapprovals.hpp"
#include "host/share/Texts.hpp"
#include "support/SessionFakes.hpp"

#include <stdexcept>

namespace quendrift {
namespace {

using testing::FakeSessions;
using testing::RecordingPeer;
using testing::ShareRig;

// Runs the same pre-approval rules over two set-ups. PreapprovalRig starts a whole Host with one
// display and one registered device, lets the listing finish, then picks a source and calls the
// Host, whose published notice, device list and workspace pre-approvals hold the outcome.
// PreapprovalRoad builds the road object alone and is itself its Coordinator: the road asks the
// fixture for the pick, the devices and the display snapshots, and the fixture records each
// notice, stop and publication. In both, display changes are made on the simulated computer
// between calls, so a stored approval is compared with the state of that moment.
const std::string selectFirst = "사전 승인할 디스플레이 또는 제목이 있는 앱 창을 먼저 선택하세요.";

struct PreapprovalRig : ShareRig {
    // An ordinary method, because the fixture runs it from SetUp and the table test runs it on a
    // fresh rig for each case. The order counts: the display is there before the Host starts, and
    // the refreshed listing finishes only when the queue runs, so a pick made after this call has
    // a listing behind it.
    void setUpRig() {
        display = plugInDisplay("Main", 1);
        start();
        host->persist(std::vector{device()});
        host->sources().refresh();
        queue.runUntilIdle();
    }
    // Needs at least one registered device. It returns a reference to the published entry, so a
    // test that edits the device takes a copy and persists that.
    const RegisteredDevice& stored() const { return host->published().devices->front(); }
    void pick(platform::DisplayID id) { host->sources().select(displaySource(id).id()); }
    // A workspace pre-approval of the device for `panel` on `id`, as the sharing card would have made it.
    WorkspacePreapproval preapproval(WorkspacePanel panel, platform::DisplayID id) {
        WorkspacePreapproval p;
        p.id = Uuid::random();
        p.deviceID = device().id();
        p.panel = panel;
        p.displayID = id;
        // The mapping is dereferenced unchecked, so the display must be plugged in when the entry
        // is made. It freezes the geometry of this moment, which later checks compare with the
        // current one.
        p.mapping = *RemoteInput::DisplayMapping::read(id, *computer.displays, host->ownedMirror());
        // Stays empty for a physical display; one of the agent's own virtual displays gets the
        // epoch of its current life.
        p.nativeEpoch = host->workspaceDisplays().epoch(id);
        return p;
    }
    // Replaces the whole published list without going through the Host's own checks. That lets a
    // test plant an entry the Host would refuse to make, such as a first panel on a physical
    // display.
    void keep(std::vector<WorkspacePreapproval> list) { probe().published().workspacePreapprovals = std::move(list); }
};

struct Preapprovals : ::testing::Test, PreapprovalRig {
    void SetUp() override { setUpRig(); }
};

TEST_F(Preapprovals, EnablingTakesThePickedSourceOrSaysWhy) {
    struct Case {
        const char* name;
        // Runs after the device is stored with its automatic start on and before the enabling
        // call. An empty notice is the expected text of a successful enable.
        std::function<void(PreapprovalRig&)> arrange;
        std::string notice;
        bool approved;
    };
    const std::vector<Case> cases = {
        {"nothing picked", [](PreapprovalRig&) {}, selectFirst, false},
        {"the screen is locked",
         [](PreapprovalRig& t) {
             // The pick comes before the lock, so the notice shows that a pick does not count on a
             // locked screen, not that none was made.
             t.pick(t.display);
             t.host->setScreenBlock(ScreenBlocker::lock, true);
             t.queue.runUntilIdle();
         },
         selectFirst, false},
        {"one of the agent's own virtual displays",
         [](PreapprovalRig& t) {
             auto own = t.ownDisplay(7, {1920, 0});
             // The virtual display appeared after the rig's first listing, so it has to be listed
             // again before it can be picked.
             t.host->sources().refresh();
             t.queue.runUntilIdle();
             t.pick(own);
         },
         "Pelmora 가상 화면의 사전 승인은 화면을 공유하는 동안 설정할 수 있습니다.", false},
        {"a first panel pre-approved on a workspace display",
         [](PreapprovalRig& t) {
             // The pick itself is valid here, so the only obstacle is the device's existing first
             // panel entry. The next case differs from this one in the panel alone and succeeds.
             t.pick(t.display);
             t.keep({t.preapproval(WorkspacePanel::primary, t.display)});
         },
         "이 기기에 사전 승인한 첫 화면을 해제한 뒤 다른 대상을 지정하세요.", false},
        {"a second panel's pre-approval does not stand in the way",
         [](PreapprovalRig& t) {
             t.pick(t.display);
             t.keep({t.preapproval(WorkspacePanel::second, t.display)});
         },
         "", true},
        {"a display picked", [](PreapprovalRig& t) { t.pick(t.display); }, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, because a lock, a notice or a planted entry would otherwise
        // carry over into the next one.
        PreapprovalRig t;
        t.setUpRig();
        auto before = t.stored();
        // Starting from true keeps the two outcomes apart: a successful enable empties the value,
        // a refused one leaves true.
        before.allowsAutomaticPrimary = true;
        t.host->persist(std::vector{before});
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
    // A source is picked, so only the missing registration can stop the call. It does so silently:
    // the notice stays empty, and the device that is registered gets no approval in its place.
    host->setPreapproval(RegisteredDevice("GONE", "Old", std::string(64, 'c')), true);
    EXPECT_EQ(*host->published().notice, "");
    EXPECT_FALSE(stored().approvedSource);
}

TEST_F(Preapprovals, DisablingEndsTheDevicesShareWhateverStartedIt) {
    pick(display);
    host->setPreapproval(device(), true);
    auto peer = std::make_shared<RecordingPeer>();
    // The session is set up directly by the rig, not started from the pre-approval, which is what
    // shows that disabling ends a share regardless of its origin.
    auto s = session(peer, displaySource(display));
    s->readiness().startPublishing();

    host->setPreapproval(device(), false);
    EXPECT_FALSE(stored().approvedSource);
    // Disabling writes an explicit false, whereas enabling leaves the value empty. With an
    // independent display approved, an empty value still counts as an automatic start.
    EXPECT_EQ(stored().allowsAutomaticPrimary, false);
    EXPECT_FALSE(host->session());
    ASSERT_TRUE(peer->finished);
    EXPECT_EQ(peer->finished->value("code", ""), "revoked");
    EXPECT_EQ(peer->finished->value("message", ""), "컴퓨터에서 사전 승인을 해제했습니다.");
}

TEST_F(Preapprovals, AnApprovedDisplayWhoseRoleChangedNoLongerResolves) {
    auto side = plugInDisplay("Side", 2);
    host->sources().refresh();
    queue.runUntilIdle();
    pick(side);
    host->setPreapproval(device(), true);
    // Taken once, before the mirroring, and used for every resolution below. The changed result
    // therefore comes from the state of the displays and not from a new listing.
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
    // Only the local copy changes; the resolution works on the device it is handed, so nothing
    // needs to be persisted.
    manual.allowsAutomaticPrimary = false;
    EXPECT_FALSE(host->resolvePrimarySource(manual, sources));
}

TEST_F(Preapprovals, WhichPanelsMayBePreapproved) {
    auto own = ownDisplay(7, {1920, 0});
    auto side = plugInDisplay("Side", 2);
    openWindow(40, 700);
    host->sources().refresh();
    queue.runUntilIdle();
    // The two allowed rows come first. The last two rows repeat the first one with a single
    // condition changed: not publishing, or already pre-approved.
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
        // One rig serves all cases here, so the sessions and the list of the previous case are
        // cleared first. A leftover entry for the same panel would make the next case look already
        // approved.
        probe().session().reset();
        probe().additionalSessions().clear();
        keep({});
        auto s = session(std::make_shared<RecordingPeer>(), c.source, c.panel,
                         c.source.displayID() == own ? std::optional(liveEpoch(own)) : std::nullopt);
        // The state is set in both directions, so no case depends on how a new session starts out.
        if (c.publishing) s->readiness().startPublishing(); else s->readiness().stopPublishing();
        if (c.alreadyApproved) keep({preapproval(c.panel, *c.source.displayID())});
        EXPECT_EQ(host->canSetWorkspacePreapproval(c.panel), c.allowed);
        // Called even when the check above said no, to show that the setter refuses by itself and
        // does not rely on its caller asking first.
        host->setWorkspacePreapproval(c.panel);
        const auto& list = *host->published().workspacePreapprovals;
        // A panel already approved keeps its one entry: the refused call neither adds a second nor
        // removes the first.
        EXPECT_EQ(list.size(), (c.allowed || c.alreadyApproved) ? 1u : 0u);
        if (c.allowed) {
            EXPECT_EQ(list.front().panel, c.panel);
            EXPECT_EQ(list.front().nativeEpoch.has_value(), c.source.displayID() == own);
            EXPECT_TRUE(host->workspacePreapprovalSnapshot(list.front()));
        }
    }
}

// ---- The road alone -------------------------------------------------------------------------------

// The road over the simulated computer's displays; the coordinator's answers and the stops are the
// fixture's, the sessions a table.
class PreapprovalRoad : public ::testing::Test, public ::quendrift::Preapprovals::Coordinator {
protected:
    // Each display is 1920 wide, so an origin at x = 1920 puts the second directly to the right of
    // the first. The road exists before these displays do and has to read them at the time of each
    // call.
    void SetUp() override {
        main = plug("Main", 1, {0, 0});
        side = plug("Side", 2, {1920, 0});
    }

    // This answer and the next are fixed to true, so a refusal in these tests cannot come from a
    // lock or a missing permission.
    bool screenAvailable() const override { return true; }
    bool captureAndInputAllowed() const override { return true; }
    std::optional<CaptureSource> pickedSource() const override { return picked; }
    // Reads mapping and epoch afresh on each call and caches nothing. A test can thus change a
    // display between two calls and see the answer change; a display without a mapping gives no
    // snapshot.
    std::optional<DisplaySourceSnapshot> currentDisplaySnapshot(platform::DisplayID display) const override {
        auto mapping = RemoteInput::DisplayMapping::read(display, *computer.displays, ownedMirror);
        if (!mapping) return std::nullopt;
        return DisplaySourceSnapshot{*mapping, workspaceDisplays.epoch(display)};
    }
    // False for a display registered in workspaceDisplays, which keeps the agent's virtual
    // displays out of a device's stored approval.
    bool canPersistDisplayApproval(platform::DisplayID display) const override {
        return !workspaceDisplays.find(display);
    }
    std::optional<double> launchDate(std::int32_t) const override { return std::nullopt; }
    const std::vector<RegisteredDevice>& devices() const override { return registered; }
    // Throws before the assignment, so a failed write leaves the registered devices as they were.
    // The exception's text is what the test expects as the notice.
    void persist(std::vector<RegisteredDevice> devices) override {
        if (persistFails) throw std::runtime_error("devices.json could not be written");
        registered = std::move(devices);
    }
    const std::vector<WorkspacePreapproval>& workspacePreapprovals() const override { return list; }
    // The count tells a call that did nothing from one that published an identical list.
    void publishWorkspacePreapprovals(std::vector<WorkspacePreapproval> next) override {
        list = std::move(next);
        ++publications;
    }
    void notice(const std::string& text) override { notices.push_back(text); }
    struct Stop {
        std::shared_ptr<HostSession> session;  // none: the whole share
        std::string reason, code;
        bool immediate;
    };
    // Stops are only recorded. The session stays in the table afterwards, so a test must not read
    // the table to learn whether a share ended.
    void stop(const std::string& reason, const std::string& code, bool immediate) override {
        stops.push_back({nullptr, reason, code, immediate});
    }
    void stopPanel(const std::shared_ptr<HostSession>& session, const std::string& reason, const std::string& code,
                   bool immediate) override {
        stops.push_back({session, reason, code, immediate});
    }

    platform::DisplayID plug(const std::string& name, std::uint32_t serial, Point origin) {
        auto monitor = sim::SimDisplaySystem::monitor(name, serial, {sim::SimDisplaySystem::mode(1920, 1080)});
        monitor.origin = origin;
        return computer.plugInDisplay(monitor);
    }
    // The display must be plugged in, since its content entry is dereferenced. The panel decides
    // which place in the session table the share takes.
    std::shared_ptr<HostSession> share(std::shared_ptr<SessionPeer> peer, platform::DisplayID display,
                                       WorkspacePanel panel = WorkspacePanel::primary) {
        CaptureSource source(*computer.content->display(display));
        auto input = std::make_shared<RemoteInput>(
            source, RemoteInput::DisplayMapping::read(display, *computer.displays, ownedMirror));
        return sessions.add(std::move(peer), std::move(input), panel);
    }
    // A workspace pre-approval of the device for `panel` on `id`, as the sharing card would have made it.
    WorkspacePreapproval preapproval(WorkspacePanel panel, platform::DisplayID id) const {
        WorkspacePreapproval p;
        p.id = Uuid::random();
        p.deviceID = FakeSessions::device().id();
        p.panel = panel;
        p.displayID = id;
        p.mapping = *RemoteInput::DisplayMapping::read(id, *computer.displays, ownedMirror);
        p.nativeEpoch = workspaceDisplays.epoch(id);
        return p;
    }

    // Members are built from top to bottom: the computer needs the queue, and the road needs the
    // computer's displays, the mirror source, the workspace displays and the sessions. Keep the
    // road below all of them.
    sim::ManualQueue queue{1000};
    sim::SimPlatform computer{queue};
    DisplayMirroring::OwnedMirrorSource ownedMirror;
    WorkspaceDisplays workspaceDisplays;
    FakeSessions sessions;
    std::optional<CaptureSource> picked;
    std::vector<RegisteredDevice> registered{FakeSessions::device()};
    bool persistFails = false;
    std::vector<WorkspacePreapproval> list;
    int publications = 0;
    std::vector<std::string> notices;
    std::vector<Stop> stops;
    ::quendrift::Preapprovals road{*computer.displays, ownedMirror, workspaceDisplays, sessions, *this};
    platform::DisplayID main = 0, side = 0;
};

TEST_F(PreapprovalRoad, ADevicesFirstPanelIsApprovedOnThePickedDisplayAndReleasedWithItsShare) {
    // Nothing picked, then a write that fails: the device stays as it was and the notice says why.
    road.setPrimary(FakeSessions::device(), true);
    EXPECT_EQ(notices, std::vector<std::string>{selectFirst});
    picked = CaptureSource(*computer.content->display(main));
    persistFails = true;
    road.setPrimary(FakeSessions::device(), true);
    EXPECT_EQ(notices.back(), "devices.json could not be written");
    EXPECT_FALSE(registered.front().approvedSource);

    persistFails = false;
    // The same call with the same pick now succeeds, so the failed write left nothing behind that
    // blocks another try.
    road.setPrimary(FakeSessions::device(), true);
    ASSERT_TRUE(registered.front().approvedSource);
    EXPECT_TRUE(stops.empty());

    // Releasing it ends the device's running share, however that share started.
    share(std::make_shared<RecordingPeer>(), main);
    road.setPrimary(FakeSessions::device(), false);
    EXPECT_FALSE(registered.front().approvedSource);
    EXPECT_EQ(registered.front().allowsAutomaticPrimary, false);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_FALSE(stops.front().session) << "the whole share";
    EXPECT_EQ(stops.front().code, "revoked");
    EXPECT_EQ(stops.front().reason, "컴퓨터에서 사전 승인을 해제했습니다.");
}

TEST_F(PreapprovalRoad, APhysicalDisplaysPreapprovalDiesWithAnyChangeAndAVirtualOneSurvivesAMove) {
    auto own = plug("Pelmora V1", 7, {3840, 0});
    // The display has to appear before its pre-approval is made, or the entry would carry no
    // epoch.
    workspaceDisplays.appear(own, Uuid::random().uuidString());
    auto physical = preapproval(WorkspacePanel::second, side);
    auto virtualOne = preapproval(WorkspacePanel::third, own);
    ASSERT_TRUE(virtualOne.nativeEpoch);
    EXPECT_TRUE(road.snapshot(physical));
    EXPECT_TRUE(road.snapshot(virtualOne));

    // The second mode is the current one afterwards, so the display goes from 1920 × 1080 to 1280
    // × 720 and no longer fits the stored mapping.
    computer.displays->setModes(side, {sim::SimDisplaySystem::mode(1920, 1080), sim::SimDisplaySystem::mode(1280, 720)}, 1);
    computer.displays->move(own, {3840, 200});
    EXPECT_FALSE(road.snapshot(physical)) << "a new resolution";
    EXPECT_TRUE(road.snapshot(virtualOne)) << "only moved";

    // A new life of the same virtual display is another display.
    auto uuid = workspaceDisplays.live().at(own).uuid;
    // The uuid is read before the display is forgotten and then used again. As uuid and geometry
    // are the same, only the new epoch can make the snapshot fail.
    workspaceDisplays.forget(own);
    workspaceDisplays.appear(own, uuid);
    EXPECT_FALSE(road.snapshot(virtualOne));
}

TEST_F(PreapprovalRoad, APanelIsPreapprovedOnceAndRevokingEndsItOnlyWhileItStillShowsTheDisplay) {
    auto other = plug("Other", 3, {3840, 0});
    share(std::make_shared<RecordingPeer>(), main);
    auto panel = share(std::make_shared<RecordingPeer>(), side, WorkspacePanel::second);
    ASSERT_TRUE(road.canSetWorkspace(WorkspacePanel::second));
    road.setWorkspace(WorkspacePanel::second);
    ASSERT_EQ(list.size(), 1u);
    // A copy, because the list grows and shrinks below and a reference into it would not survive
    // that.
    const auto onSide = list.front();
    EXPECT_EQ(onSide.panel, WorkspacePanel::second);
    EXPECT_EQ(onSide.displayID, side);
    EXPECT_FALSE(road.canSetWorkspace(WorkspacePanel::second)) << "already pre-approved";
    EXPECT_FALSE(road.canSetWorkspace(WorkspacePanel::primary)) << "a physical display's first panel";
    // Put into the list by hand, since the road refuses a second entry for a panel. Both entries
    // name the second panel, but only the first names the display it shows.
    const auto onOther = preapproval(WorkspacePanel::second, other);
    list.push_back(onOther);

    // Not in the list (any more): nothing happens.
    auto stranger = onSide;
    // Equal to a listed entry in everything but its id, which shows that entries are matched by id
    // and not by content.
    stranger.id = Uuid::random();
    // The approval made above has already published once, so the count restarts here.
    publications = 0;
    road.revokeWorkspace(stranger);
    EXPECT_EQ(publications, 0);
    EXPECT_EQ(list.size(), 2u);

    // The panel shows another display than this pre-approval's: the entry goes, the panel stays.
    road.revokeWorkspace(onOther);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().id, onSide.id);
    EXPECT_TRUE(stops.empty());

    road.revokeWorkspace(onSide);
    EXPECT_TRUE(list.empty());
    ASSERT_EQ(stops.size(), 1u);
    // Only the second panel's session is stopped. A stop without a session would mean the whole
    // share, first panel included.
    EXPECT_EQ(stops.front().session, panel);
    EXPECT_EQ(stops.front().code, "revoked");
    EXPECT_EQ(stops.front().reason, "컴퓨터에서 두 번째 화면의 사전 승인을 해제했습니다.");
    EXPECT_TRUE(stops.front().immediate);
}

}  // namespace
}  // namespace quendrift
