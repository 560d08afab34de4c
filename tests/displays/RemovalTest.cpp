/*
 * Checks how a workspace's virtual displays change mode, fail, retry and go away, on a simulated
 * system whose clock the tests advance by hand. The fixture tests share the rig's queue, workspace
 * and system: they add displays, act on the workspace, advance the clock and then look the rows up
 * again, because a Display they hold is a copy that does not follow later changes. The waits that
 * prove a display gone or a list settled are called directly, with coroutines that answer from a
 * scripted list of reads and throw wherever the script holds a failure kind.
 */
#include "WorkspaceRig.hpp"

namespace quendrift {
namespace {

using Kind = VirtualDisplayWorkspace::Failure::Kind;
using IDs = std::set<platform::DisplayID>;

class RemovalTest : public WorkspaceRig {
protected:
    // Drives an addition to its end in steps of 0.125 s, at most 200 of them, so 25 s of virtual
    // time. A failed addition is recorded with its message and then rethrown, because callers
    // cannot go on without a Display.
    Display add(Mode mode = Mode::standard) {
        auto handle = spawn(queue, workspace->addConfirmed(mode, false, nullptr, nullptr, nullptr));
        for (int i = 0; i < 200 && !handle.isFinished(); ++i) queue.advance(0.125);
        try {
            return handle.result();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "addition failed: " << e.what();
            throw;
        }
    }
    // Returns a fresh copy of the row, or nullopt once the workspace no longer lists the id. Call
    // it again after each advance.
    std::optional<Display> row(const Uuid& id) {
        for (const auto& d : workspace->displays())
            if (d.id == id) return d;
        return std::nullopt;
    }
};

TEST_F(RemovalTest, ModeChangesFollowTheTransitionRules) {
    struct Case {
        Mode from, to;
        std::optional<Kind> failure;
    };
    // Changes within the wide modes pass, while entering them from portrait is refused. From hiDPI
    // to wide2560x1080 both the scale and the wide rule could apply, and the scale failure is the
    // one reported.
    const Case cases[] = {
        {Mode::standard, Mode::standard, std::nullopt},
        {Mode::standard, Mode::widescreen, std::nullopt},
        {Mode::standard, Mode::hiDPI, Kind::scaleRequiresCreation},
        {Mode::hiDPI, Mode::wide2560x1080, Kind::scaleRequiresCreation},
        {Mode::portrait, Mode::wide3440x1440, Kind::wideRequiresCreation},
        {Mode::wide2560x1080, Mode::wide5120x1440, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from.rawValue()) + " to " + std::string(c.to.rawValue()));
        Display display = add(c.from);
        ASSERT_TRUE(display.available);
        std::size_t applied = system->appliedSettings().size();
        EXPECT_EQ(kindOf([&] { workspace->update(display.id, c.to); }), c.failure);
        // Choosing the mode a display already has succeeds without applying settings, so the count
        // must stay where it was, just as it does after a refusal.
        bool changes = !c.failure && c.to != c.from;
        EXPECT_EQ(system->appliedSettings().size(), applied + (changes ? 1 : 0));
        if (changes) {
            // The simulated system applies settings at once, so the new window closes on the first look.
            queue.advance(0.25);
            EXPECT_TRUE(row(display.id)->available);
            EXPECT_EQ(row(display.id)->mode, c.to);
        }
        workspace->remove(display.id);
        queue.runUntilIdle();  // the system lets it go before the next addition
    }
}

TEST_F(RemovalTest, UpdateAndRetryNeedTheRightState) {
    sim::SimDisplaySystem::VirtualDisplayScript late;
    late.appearAfter = 6.0;
    system->scriptNextVirtualDisplay(late);
    auto handle = spawn(queue, workspace->addConfirmed(Mode::standard, false, nullptr, nullptr, nullptr));
    queue.advance(0.2);
    // The id is unknown here too, yet the running creation is reported first. The same call after
    // the addition has finished gives unavailableDisplay, which shows the order of the two checks.
    EXPECT_EQ(kindOf([&] { workspace->update(Uuid::random(), Mode::standard); }), Kind::creationInProgress);
    for (int i = 0; i < 200 && !handle.isFinished(); ++i) queue.advance(0.125);
    Display display = add();
    EXPECT_EQ(kindOf([&] { workspace->retryConfirmation(display.id); }), Kind::unavailableDisplay);  // confirmed
    EXPECT_EQ(kindOf([&] { workspace->update(Uuid::random(), Mode::standard); }), Kind::unavailableDisplay);
    // The system shows it in another mode: it fails after 5 s, and a retry starts a new window.
    system->setModes(display.displayID, {sim::SimDisplaySystem::mode(1920, 1080, 50)});
    queue.advance(5.2);
    ASSERT_TRUE(row(display.id)->confirmationFailed);
    // The id is known this time: a row whose confirmation failed cannot change mode until a retry
    // has confirmed it.
    EXPECT_EQ(kindOf([&] { workspace->update(display.id, Mode::widescreen); }), Kind::unavailableDisplay);
    std::size_t applied = system->appliedSettings().size();
    workspace->retryConfirmation(display.id);
    EXPECT_EQ(system->appliedSettings().size(), applied + 1);  // it did not match: the mode is applied again
    EXPECT_FALSE(row(display.id)->confirmationFailed);
    queue.advance(0.25);
    EXPECT_TRUE(row(display.id)->available);
}

TEST_F(RemovalTest, RemoveAndConfirmSkipsUnknownIdsAndKeepsWhatBeforeReleaseRefuses) {
    Display a = add(), b = add(), c = add();
    std::vector<platform::DisplayID> released;
    auto handle = spawn(queue, workspace->removeAndConfirm({Uuid::random(), a.id, b.id, c.id},
                                                           [&](platform::DisplayID id) {
                                                               // Throwing refuses the release of b alone. The loop
                                                               // still reaches c, the error is handed back in the
                                                               // outcome instead of being thrown, and b counts
                                                               // neither as confirmed nor as unconfirmed; it simply
                                                               // keeps its row.
                                                               if (id == b.displayID) throw std::runtime_error("kept");
                                                               released.push_back(id);
                                                           }));
    for (int i = 0; i < 200 && !handle.isFinished(); ++i) queue.advance(0.125);
    ASSERT_TRUE(handle.isFinished());
    auto outcome = handle.result();
    EXPECT_EQ(outcome.confirmed, 2);
    EXPECT_EQ(outcome.unconfirmed, 0);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(released, (std::vector<platform::DisplayID>{a.displayID, c.displayID}));
    ASSERT_EQ(workspace->displays().size(), 1u);
    EXPECT_EQ(workspace->displays()[0].id, b.id);
}

TEST_F(RemovalTest, ADisplayStillListedStaysUnconfirmed) {
    sim::SimDisplaySystem::VirtualDisplayScript stays;
    // With no vanish time the simulated system goes on listing the display after its release, so
    // the wait has to run out.
    stays.vanishAfter = std::nullopt;
    system->scriptNextVirtualDisplay(stays);
    Display a = add();
    auto handle = spawn(queue, workspace->removeAndConfirm({a.id}, nullptr));
    queue.advance(13);
    ASSERT_TRUE(handle.isFinished());
    EXPECT_EQ(handle.result().confirmed, 0);
    EXPECT_EQ(handle.result().unconfirmed, 1);
}

// Takes pointers so that successive calls share one position in the script. Nothing wraps at the
// end: a read beyond the last entry would be out of bounds, so each case must finish within its
// own list.
Task<IDs> scripted(std::vector<std::variant<IDs, Kind>>* reads, int* index) {
    auto next = (*reads)[std::size_t((*index)++)];
    if (std::holds_alternative<Kind>(next)) throw VirtualDisplayWorkspace::Failure(std::get<Kind>(next));
    co_return std::get<IDs>(next);
}

TEST_F(RemovalTest, TwoConsecutiveMissesProveAbsence) {
    struct Case {
        const char* name;
        std::vector<std::variant<IDs, Kind>> reads;
        IDs proven;
        int used;
    };
    // With {}, {7}, {}, {} the first miss is cancelled by the listing and reads three and four
    // prove the absence, hence 4 reads. A busy read has the same effect; had it kept the count,
    // three reads would do. Other failures end the wait with an empty set, not an exception.
    const Case cases[] = {
        {"two misses", {IDs{}, IDs{}}, {7}, 2},
        {"a listing in between", {IDs{}, IDs{7}, IDs{}, IDs{}}, {7}, 4},
        {"a busy read restarts the count", {IDs{}, Kind::additionPreflightBusy, IDs{}, IDs{}}, {7}, 4},
        {"a time-out keeps nothing yet proven", {IDs{}, Kind::additionPreflightTimedOut}, {}, 2},
        {"another failure proves nothing", {IDs{}, Kind::displayEnumerationFailed}, {}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reads = c.reads;
        int index = 0;
        std::function<Task<IDs>(double)> read = [&](double) { return scripted(&reads, &index); };
        auto handle = spawn(queue, VirtualDisplayWorkspace::confirmRemovedDisplays({7}, queue.now() + 12, read));
        queue.advance(2);
        ASSERT_TRUE(handle.isFinished());
        EXPECT_EQ(handle.result(), c.proven);
        EXPECT_EQ(index, c.used);
    }
    // An empty set has nothing to prove, so it must return before touching the reader: calling an
    // empty std::function would throw, and result() would pass that on.
    auto empty = spawn(queue, VirtualDisplayWorkspace::confirmRemovedDisplays({}, queue.now() + 12, nullptr));
    queue.runUntilIdle();
    EXPECT_TRUE(empty.result().empty());
}

TEST_F(RemovalTest, SurvivorsTakeTheirNewOrigin) {
    Display row;
    row.id = Uuid::random();
    row.slot = 2;
    row.mode = Mode::standard;
    row.displayID = 5;
    row.available = true;
    row.bounds = Rect{{3840, 0}, {1920, 1080}};
    row.pixelWidth = 1920;
    row.pixelHeight = 1080;
    row.refreshRate = 60;
    VirtualDisplayWorkspace::ProfileSaveTarget owner{{2, row.id, Mode::standard}, 5, 0x4453, 0x20166F02};
    displays::ExistingDisplay observed{"UUID", Rect{{1920, 0}, {1920, 1080}}, 3, 1920, 1080, 60.0, 0, true, false, 0};
    VirtualDisplayWorkspace::DisplayIdentity identity{2, 0x4453, 0x20166F02};
    EXPECT_EQ(VirtualDisplayWorkspace::reconciledSurvivor(row, owner, observed, identity).bounds.origin, (Point{1920, 0}));
    // Applies one change to copies of the matching observation and identity, then expects the
    // whole row back untouched, including its old origin at 3840. One mismatch is enough to reject
    // the new position, even 59.9 against 60 Hz.
    auto unchanged = [&](auto change) {
        auto o = observed;
        auto i = identity;
        change(o, i);
        return VirtualDisplayWorkspace::reconciledSurvivor(row, owner, o, i) == row;
    };
    EXPECT_TRUE(unchanged([](auto& o, auto&) { o.rotation = 90; }));
    EXPECT_TRUE(unchanged([](auto& o, auto&) { o.refreshRate = 59.9; }));
    EXPECT_TRUE(unchanged([](auto& o, auto&) { o.bounds.origin.x = 0.5; }));
    EXPECT_TRUE(unchanged([](auto&, auto& i) { i.serial ^= 4; }));
    EXPECT_TRUE(unchanged([](auto& o, auto&) { o.modeID.reset(); }));
}

TEST_F(RemovalTest, RemoveAllEndsTheMirrorFirst) {
    Display wide = add(Mode::wide2560x1080);
    add();
    add();
    workspace->mirrorPhysical(wide.id);
    ASSERT_TRUE(workspace->ownedMirror());
    workspace->removeAll();
    EXPECT_FALSE(workspace->ownedMirror());
    EXPECT_TRUE(workspace->displays().empty());
    // The panel is already free of the mirror before the queue runs again, whereas the virtual
    // displays are checked as gone only after the pending work is done.
    EXPECT_EQ(system->display(panel)->mirrorsDisplay, platform::nullDisplay);
    queue.runUntilIdle();
    EXPECT_EQ(system->liveVirtualDisplays(), 0u);
}

}  // namespace
}  // namespace quendrift

namespace quendrift {
namespace {

using Topology = VirtualDisplayWorkspace::AdditionTopology;

Task<Topology> scriptedTopology(std::vector<std::variant<Topology, Kind>>* reads, int* index) {
    // The modulo starts the script over when it runs out, so one entry stands for an endless row
    // of equal reads. The list must not be empty.
    auto next = (*reads)[std::size_t(*index) % reads->size()];
    ++*index;
    if (std::holds_alternative<Kind>(next)) throw VirtualDisplayWorkspace::Failure(std::get<Kind>(next));
    co_return std::get<Topology>(next);
}

TEST(FailedAdditionCleanupTest, ASettledListIsTwoAlikeReadsWithoutTheCandidate) {
    displays::ExistingDisplay panel{"P", Rect{{0, 0}, {1920, 1080}}, 1, 1920, 1080, 60.0, 0, true, false, 0};
    displays::ExistingDisplay candidate{"C", Rect{{1920, 0}, {1920, 1080}}, 2, 1920, 1080, 60.0, 0, true, false, 0};
    Topology a{1, {{1, panel}}};
    Topology b = a;
    b.displays[1].rotation = 180;
    Topology withCandidate = a;
    withCandidate.displays[9] = candidate;
    struct Case {
        const char* name;
        std::vector<std::variant<Topology, Kind>> reads;  // repeated while the wait lasts
        std::optional<Topology> settled;
    };
    // Two alike reads count only if they lack display 9: in the second case the first pair matches
    // but still lists it, so the next pair settles the list. Since a and b differ in rotation
    // alone, alternating them never gives two alike in a row.
    const Case cases[] = {
        {"two alike", {a}, a},
        {"candidate still listed first", {withCandidate, withCandidate, a, a}, a},
        {"a busy read restarts the count", {a, Kind::additionPreflightBusy, a, a}, a},
        {"reads alternating for the whole wait", {a, b}, std::nullopt},
        {"the candidate never leaves", {withCandidate}, std::nullopt},
        {"an unusable read ends the wait", {a, Kind::noPrimaryDisplay}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A queue for each case keeps the clock and leftover timers of one wait out of the next.
        sim::ManualQueue queue;
        auto reads = c.reads;
        int index = 0;
        std::function<Task<Topology>(double)> read = [&](double) { return scriptedTopology(&reads, &index); };
        auto handle = spawn(queue, VirtualDisplayWorkspace::confirmFailedAdditionCleanup({9}, queue.now() + 12, read));
        queue.advance(13);  // no real sleep: the virtual clock runs the 12 s wait
        ASSERT_TRUE(handle.isFinished());
        EXPECT_EQ(handle.result(), c.settled);
    }
}

}  // namespace
}  // namespace quendrift
