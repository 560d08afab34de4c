// The owned wide display's mirror upkeep on the simulated clock: the first panel quieted and prepared
// again after the mirror ends (the 50-check wait, a table), the restores after a neighbour display went
// (first attempt at 0.25 s, 40 at most, a table), and overlapping restores where only the last closes
// and every hold a restore set is let go.

#include "host/displays/OwnedMirrorUpkeep.hpp"

#include "host/session/HostSession.hpp"
#include "support/HostHarness.hpp"
#include "platform/sim/MemoryDefaults.hpp"
#include "support/LogRecorder.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quendrift {
namespace {

using Session = Host::Session;
using testing::RecordingInput;
using testing::RecordingPeer;

struct Rig final : SessionDirectory, OwnedMirrorUpkeep::Coordinator {
    sim::ManualQueue queue{1000};
    std::shared_ptr<Session> primarySession;
    std::map<WorkspacePanel, std::shared_ptr<Session>> panels;
    // Keyed by raw address, which keeps no session alive; a test must hold its shared_ptr for as
    // long as the entry matters.
    std::set<const Session*> inactive, invalid;
    // How many reads of a session's display miss its mapping before one matches (-1: never).
    std::map<const Session*, int> missesBeforeMatch;
    // Mutable because the mapping check that counts its reads is const.
    mutable std::map<const Session*, int> reads;
    int reassertFailures = 0;  // -1: never stands
    bool mirrorInForce = true;
    // Starts filled, so an empty value at the end of a test proves that the upkeep took the held
    // display.
    std::optional<platform::DisplayID> held = 42;
    std::vector<std::pair<const Session*, double>> prepared;
    std::vector<platform::DisplayID> gone;
    int reasserts = 0;
    int mirrorsEnded = 0;
    std::shared_ptr<OwnedMirrorUpkeep> upkeep = OwnedMirrorUpkeep::make(queue, *this, *this);

    std::shared_ptr<Session> primary() const override { return primarySession; }
    // Further panels come first in panel order, the first panel last. No session is listed twice,
    // since session() keeps the primary one out of the map.
    std::vector<std::shared_ptr<Session>> sessions() const override {
        std::vector<std::shared_ptr<Session>> all;
        for (const auto& [panel, session] : panels) all.push_back(session);
        if (primarySession) all.push_back(primarySession);
        return all;
    }
    std::shared_ptr<Session> panelSession(WorkspacePanel panel) const override {
        if (panel == WorkspacePanel::primary) return primarySession;
        auto found = panels.find(panel);
        return found == panels.end() ? nullptr : found->second;
    }
    // Knows nothing of the panel map: a session erased or replaced there still counts as active
    // until a test puts it in the inactive set.
    bool isActive(const std::shared_ptr<Session>& s) const override { return !inactive.contains(s.get()); }

    bool validateSourceMapping(const std::shared_ptr<Session>& s) override { return !invalid.contains(s.get()); }
    void prepareCapture(const std::shared_ptr<Session>& s) override { prepared.emplace_back(s.get(), elapsed()); }
    bool mappingMatchesLiveDisplay(const Session& s) const override {
        int misses = missesBeforeMatch.contains(&s) ? missesBeforeMatch.at(&s) : 0;
        // The count before this read decides, and the read is counted whether it matches or not.
        // With 3 misses, reads 0, 1 and 2 fail and read 3, the fourth check, matches; with -1 the
        // first half of the condition below fails each time.
        const int read = reads[&s]++;
        return misses >= 0 && read >= misses;
    }
    bool ownedMirrorInForce() const override { return mirrorInForce; }
    bool reassertOwnedMirror() override {
        ++reasserts;
        // The counter is already raised here, so with 2 failures attempts 1 and 2 give false and
        // attempt 3 gives true. Once it stands it stays standing for later attempts.
        return reassertFailures >= 0 && reasserts > reassertFailures;
    }
    void endPhysicalMirror() override { ++mirrorsEnded; }
    void holdOwnedWide(platform::DisplayID wide) override { held = wide; }
    // Hands the display out once; a second caller gets nothing. Two closings could therefore not
    // both announce the same display as gone.
    std::optional<platform::DisplayID> takeHeldOwnedWide() override {
        auto h = held;
        held.reset();
        return h;
    }
    void workspaceDisplayWillDisappear(platform::DisplayID d) override { gone.push_back(d); }

    // Seconds since the queue's start at 1000, rounded to the millisecond. Repeated delays of 0.1
    // s add up with floating-point error, and the tables compare with exact equality, for example
    // against 0.3.
    double elapsed() const { return std::round((queue.now() - 1000) * 1000) / 1000; }
    std::shared_ptr<Session> session(WorkspacePanel panel) {
        CaptureSource source(platform::CaptureKit::Display{7, 1920, 1080, {}});
        auto input = std::make_shared<RecordingInput>(source, std::nullopt);
        auto s = std::make_shared<Session>(std::make_shared<RecordingPeer>(), testing::HostHarness::device(), input,
                                           panel, false, std::nullopt, queue.now());
        // A second call for the same panel replaces the directory's entry, while the older session
        // lives on through the caller's pointer. The overlapping-restores test depends on this.
        if (panel == WorkspacePanel::primary) primarySession = s;
        else panels[panel] = s;
        return s;
    }
    void run(double seconds) { queue.advance(seconds); }
};

TEST(OwnedMirrorUpkeepTest, SuspendingTheFirstPanelReleasesButtonsAndHoldsItsMapping) {
    Rig rig;
    auto s = rig.session(WorkspacePanel::primary);
    rig.upkeep->suspendPrimary(s);
    // The downcast holds because session() gives each session it makes a RecordingInput.
    EXPECT_EQ(static_cast<RecordingInput&>(*s->input()).releases, 1);
    EXPECT_TRUE(s->input()->holdsMappingForOwnedMirror);
}

// Checks run 0.1 s apart starting at once, so n misses mean a match at n times 0.1 s: 3 misses
// give 0.3 s and 4 reads, 49 give 4.9 s and 50 reads. Without a match the 50th read at 4.9 s is
// followed by one more delay, and at 5.0 s the source validation alone decides whether the capture
// is prepared.
TEST(OwnedMirrorUpkeepTest, TheFirstPanelIsPreparedAgainOnceItsDisplayIsItsOwn) {
    struct Case {
        std::string name;
        WorkspacePanel panel;
        int misses;
        bool active, valid, primaryValid;
        // Empty when the capture must not be prepared at all.
        std::optional<double> preparedAt;
        int reads;
    };
    // The endedMeanwhile row is inactive from the start and still expects 3 reads after 2 misses,
    // so a session that has ended is noticed when the wait is over and not during it. The last two
    // rows differ only in the first panel's validity, on which a further panel's preparation
    // depends.
    const std::vector<Case> cases = {
        {"matchesAtOnce", WorkspacePanel::primary, 0, true, true, true, 0.0, 1},
        {"matchesAtTheFourthCheck", WorkspacePanel::primary, 3, true, true, true, 0.3, 4},
        {"matchesAtTheLastCheck", WorkspacePanel::primary, 49, true, true, true, 4.9, 50},
        {"neverMatchesButStillValid", WorkspacePanel::primary, -1, true, true, true, 5.0, 50},
        {"neverMatchesAndTheValidationStopsIt", WorkspacePanel::primary, -1, true, false, true, std::nullopt, 50},
        {"endedMeanwhile", WorkspacePanel::primary, 2, false, true, true, std::nullopt, 3},
        {"furtherPanelWhileTheFirstIsValid", WorkspacePanel::second, 0, true, true, true, 0.0, 1},
        {"furtherPanelWhileTheFirstIsNot", WorkspacePanel::second, 0, true, true, false, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        testing::LogRecorder log;
        Rig rig;
        auto first = rig.session(WorkspacePanel::primary);
        // For the first panel this is the same session, not a second one, so the validity set for
        // either name would apply to both.
        auto s = c.panel == WorkspacePanel::primary ? first : rig.session(c.panel);
        rig.missesBeforeMatch[s.get()] = c.misses;
        if (!c.active) rig.inactive.insert(s.get());
        if (!c.valid) rig.invalid.insert(s.get());
        if (!c.primaryValid) rig.invalid.insert(first.get());
        // Set by hand, since this test does not go through suspendPrimary; otherwise the check
        // that the hold is released would pass without any work done.
        s->input()->holdsMappingForOwnedMirror = true;
        rig.upkeep->resumePrimary(s);
        // Twice the longest wait of 5 s, so a 51st check or a second preparation would show in the
        // counts below.
        rig.run(10);
        // The hold must go in every row, also where nothing is prepared; a hold left behind would
        // outlast the mirror it was set for.
        EXPECT_FALSE(s->input()->holdsMappingForOwnedMirror) << c.name;
        EXPECT_EQ(rig.reads[s.get()], c.reads) << c.name;
        if (c.preparedAt) {
            // Asserted rather than expected, because the next line reads element 0.
            ASSERT_EQ(rig.prepared.size(), 1u) << c.name;
            EXPECT_EQ(rig.prepared[0].second, *c.preparedAt) << c.name;
            // Nothing in Rig touches this flag, as its prepareCapture only notes the call; the
            // flag has to come from the resume itself.
            EXPECT_TRUE(s->capture().changingFormat()) << c.name;
            EXPECT_TRUE(log.contains("Physical display has its own desktop again")) << c.name;
        } else {
            EXPECT_TRUE(rig.prepared.empty()) << c.name;
            EXPECT_FALSE(s->capture().changingFormat()) << c.name;
        }
    }
}

// Attempts start at 0.25 s and repeat every 0.1 s, and a restore closes at the attempt that
// settles it: the third is at 0.25 + 2 × 0.1 = 0.45 s, the fortieth and last at 0.25 + 39 × 0.1 =
// 4.15 s. Success needs both the mirror standing and the wide display's mapping matching again.
TEST(OwnedMirrorUpkeepTest, ARestorePutsTheMirrorBackAndTheLastOneCloses) {
    struct Case {
        std::string name;
        int reassertFailures, misses;
        bool mirrorInForce, viewerLeaves;
        int reasserts;
        double closedAt;
        // Here wideGone is the opposite of restored: a mirror that stands without the same mapping
        // does not count as a lost display. The capture is prepared again in every row but the one
        // where the viewer left.
        bool restored, sameMapping, wideGone, prepared;
    };
    // In the fifth-attempt row the mirror stands each time but the mapping misses 4 times, so the
    // reassertion is repeated until both agree. With no mirror in force, or no viewer, the restore
    // closes at its first check without a single reassertion.
    const std::vector<Case> cases = {
        {"backAtTheFirstAttempt", 0, 0, true, false, 1, 0.25, true, true, false, true},
        {"backAtTheThirdAttempt", 2, 0, true, false, 3, 0.45, true, true, false, true},
        {"backButMovedUntilTheFifth", 0, 4, true, false, 5, 0.65, true, true, false, true},
        {"neverBack", -1, 0, true, false, 40, 4.15, false, false, true, true},
        {"backButNeverTheSameMapping", 0, -1, true, false, 40, 4.15, true, false, false, true},
        {"mirrorGone", 0, 0, false, false, 0, 0.25, false, false, true, true},
        {"viewerLeft", 0, 0, true, true, 0, 0.25, false, false, true, false},
    };
    for (const auto& c : cases) {
        testing::LogRecorder log;
        Rig rig;
        rig.session(WorkspacePanel::primary);
        auto wide = rig.session(WorkspacePanel::second);
        rig.reassertFailures = c.reassertFailures;
        rig.missesBeforeMatch[wide.get()] = c.misses;
        rig.mirrorInForce = c.mirrorInForce;
        // Both steps are needed to model a viewer who left, because Rig's activity answer does not
        // follow the panel map. The local pointer keeps the session alive so that its hold can
        // still be inspected.
        if (c.viewerLeaves) {
            rig.panels.erase(WorkspacePanel::second);
            rig.inactive.insert(wide.get());
        }
        // The hold is set by this call, before the restore itself is asked for, so the mapping is
        // already held during the 0.25 s before the first attempt.
        rig.upkeep->restoreStarting(wide, 42);
        EXPECT_TRUE(wide->input()->holdsMappingForOwnedMirror);
        rig.upkeep->restoreOwnedWide(wide);
        // Brackets the closing time to one millisecond on each side: for 0.45 the restore must
        // still run at 0.449 and be over at 0.451. This also absorbs rounding in the summed
        // delays.
        rig.run(c.closedAt - 0.001);
        EXPECT_EQ(rig.upkeep->restoresRunning(), 1) << c.name << ": closed too early";
        rig.run(0.002);
        EXPECT_EQ(rig.upkeep->restoresRunning(), 0) << c.name;
        // Lets any stray attempt happen before the reassertions are counted.
        rig.run(10);
        EXPECT_EQ(rig.reasserts, c.reasserts) << c.name;
        EXPECT_FALSE(wide->input()->holdsMappingForOwnedMirror) << c.name;
        // Taken in every row, also on success, so that no later restore finds a stale display.
        EXPECT_FALSE(rig.held) << c.name;
        EXPECT_TRUE(log.contains(std::string("Wide display after the display beside it went: restored=") +
                                 (c.restored ? "true" : "false") + " sameMapping=" + (c.sameMapping ? "true" : "false")))
            << c.name;
        // The 42 reported as gone is the held display; when the mirror came back nothing may be
        // reported.
        EXPECT_EQ(rig.gone, c.wideGone ? std::vector<platform::DisplayID>{42} : std::vector<platform::DisplayID>{})
            << c.name;
        EXPECT_EQ(rig.prepared.size(), c.prepared ? 1u : 0u) << c.name;
        EXPECT_EQ(wide->capture().changingFormat(), c.prepared) << c.name;
    }
}

// The first restore starts at 0 s and checks at 0.25 s; the second starts at 0.1 s and checks
// first at 0.35 s. Looking at 0.3 s therefore falls between the two first checks, when one restore
// has ended and the other has not begun its attempts.
TEST(OwnedMirrorUpkeepTest, OverlappingRestoresCloseOnceAndLetGoOfEveryHold) {
    testing::LogRecorder log;
    Rig rig;
    rig.session(WorkspacePanel::primary);
    auto replaced = rig.session(WorkspacePanel::second);
    rig.reassertFailures = 3;  // the mirror stands from the fourth attempt
    rig.upkeep->restoreStarting(replaced, 42);
    rig.upkeep->restoreOwnedWide(replaced);
    // Less than the 0.25 s before the first attempt, so the session is replaced before its restore
    // has checked anything.
    rig.run(0.1);
    // The panel's session is replaced before the second neighbour goes.
    auto wide = rig.session(WorkspacePanel::second);
    rig.upkeep->restoreStarting(wide, 42);
    rig.upkeep->restoreOwnedWide(wide);
    EXPECT_EQ(rig.upkeep->restoresRunning(), 2);
    rig.run(0.2);
    // Rig still calls the replaced session active and its mapping would match, so the end of this
    // restore comes from the directory now naming another session for the panel.
    EXPECT_EQ(rig.upkeep->restoresRunning(), 1) << "the replaced session's restore ended at its first check";
    EXPECT_FALSE(log.contains("Wide display after the display beside it went"));
    EXPECT_TRUE(wide->input()->holdsMappingForOwnedMirror);
    EXPECT_EQ(rig.held, platform::DisplayID(42)) << "the held display stays held until the last restore";
    rig.run(10);
    EXPECT_EQ(rig.upkeep->restoresRunning(), 0);
    EXPECT_FALSE(wide->input()->holdsMappingForOwnedMirror);
    EXPECT_FALSE(replaced->input()->holdsMappingForOwnedMirror) << "the replaced session's hold goes too";
    EXPECT_FALSE(rig.held);
    // Counted line by line because contains() could not tell one closing from two.
    int closings = 0;
    for (const auto& line : log.lines())
        if (line.message.find("Wide display after the display beside it went") != std::string::npos) ++closings;
    EXPECT_EQ(closings, 1);
    // One preparation for two restores, and it goes to the session now on the panel.
    ASSERT_EQ(rig.prepared.size(), 1u);
    EXPECT_EQ(rig.prepared[0].first, wide.get());
    EXPECT_TRUE(rig.gone.empty());
}

}  // namespace
}  // namespace quendrift

namespace quendrift {
namespace {

// Ending the owned mirror on the simulated computer: a mirror of the agent's wide display ends; with
// none in force (a share that failed before it was made) the physical monitor is left as it is, even
// when it mirrors something of the user's own.
class EndOwnedMirrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        physical = h.plugInDisplay("Main", 1);
        h.start();
        VirtualDisplayWorkspace::Options options;
        // Inside the harness's own directory, so the creation lock is not shared with anything
        // outside this test.
        options.creationLockPath = h.dir / "lock";
        workspace = VirtualDisplayWorkspace::make(h.queue, h.computer.displays, std::make_shared<sim::MemoryDefaults>(),
                                                  std::move(options));
        h.host->setWideWorkspace(workspace);
    }
    // Adds a display by driving the coroutine on the simulated clock, for at most 200 steps of
    // 0.125 s, which is 25 s. The bound makes a creation that hangs end in a failed expectation
    // instead of an endless loop.
    VirtualDisplayWorkspace::Display add(VirtualDisplayWorkspace::Mode mode) {
        auto added = spawn(h.queue, workspace->addConfirmed(mode, false, nullptr, nullptr, nullptr));
        for (int i = 0; i < 200 && !added.isFinished(); ++i) h.queue.advance(0.125);
        EXPECT_TRUE(added.isFinished());
        return added.result();
    }
    // Reads the simulated computer's own state, not the workspace's record, so the tests see what
    // really happened to the monitor; nullDisplay means it mirrors nothing.
    platform::DisplayID mirrored() const { return h.computer.displays->display(physical)->mirrorsDisplay; }

    // Declared before the workspace so that it is destroyed after it: the workspace is made with
    // this harness's queue and displays.
    testing::HostHarness h;
    platform::DisplayID physical = 0;
    std::shared_ptr<VirtualDisplayWorkspace> workspace;
};

TEST_F(EndOwnedMirrorTest, TheOwnedMirrorEnds) {
    auto wide = add(VirtualDisplayWorkspace::Mode::wide2560x1080);
    workspace->mirrorPhysical(wide.id);
    // Without a mirror in place first, the check after endMirror would prove nothing.
    ASSERT_EQ(mirrored(), wide.displayID);
    h.host->ownedMirrorUpkeep().endMirror();
    h.queue.runUntilIdle();
    EXPECT_EQ(mirrored(), platform::nullDisplay);
    EXPECT_FALSE(workspace->ownedMirror());
}

TEST_F(EndOwnedMirrorTest, WithNoOwnedMirrorThePhysicalMonitorIsLeftAlone) {
    auto other = add(VirtualDisplayWorkspace::Mode::standard);
    {
        // The user's own mirror, not the agent's.
        auto configuration = h.computer.displays->beginConfiguration();
        // Set straight on the display layer, past workspace->mirrorPhysical, so the workspace has
        // no record of owning this mirror.
        ASSERT_TRUE(configuration && configuration->setMirror(physical, other.displayID));
        ASSERT_TRUE(configuration->complete());
    }
    h.queue.runUntilIdle();
    ASSERT_EQ(mirrored(), other.displayID);
    h.host->ownedMirrorUpkeep().endMirror();
    // Longer than the 5 s that the 50 checks can take, so a delayed change to the monitor would
    // show as well.
    h.queue.advance(6);
    EXPECT_EQ(mirrored(), other.displayID);
}

// No mirror is made in this test, so ending one must bring a quieted panel back even when there
// was nothing to take down.
TEST_F(EndOwnedMirrorTest, AQuietedFirstPanelComesBackWhenTheMirrorEnds) {
    auto peer = std::make_shared<testing::RecordingPeer>();
    auto first = h.addSession(peer, h.displaySource(physical));
    h.host->ownedMirrorUpkeep().suspendPrimary(first);
    ASSERT_TRUE(first->input()->holdsMappingForOwnedMirror);
    h.host->ownedMirrorUpkeep().endMirror();
    h.queue.runUntilIdle();
    EXPECT_FALSE(first->input()->holdsMappingForOwnedMirror) << "its display matches at the first check";
    EXPECT_TRUE(first->capture().current()) << "its capture is prepared again";
}

}  // namespace
}  // namespace quendrift
