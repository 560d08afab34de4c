// A share start's new display on the simulated clock: the blank confirmation's put-back schedule and run
// of empty reads (a table), the retries with their pause, the unseen serial of the third creation, the
// retired serial of a display never found blank, and requests withdrawn at each wait.

#include "host/start/NativeDisplayAllocation.hpp"

#include "core/QuendriftError.hpp"
#include "host/Texts.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/SimPlatform.hpp"
#include "support/LogRecorder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

namespace quendrift {
namespace {

using Allocation = NativeDisplayAllocation;
using Mode = VirtualDisplayWorkspace::Mode;
using Window = platform::WindowServer::Window;
using Windows = std::optional<std::vector<Window>>;

// Drives the allocation stage through a Rig whose services are scripted callbacks on a manual
// clock. A test fills creations, listed and reads first; run() spawns the stage, whose calls take
// entries from the front of those queues and note when they came; finish() then moves the clock in
// small steps until the task has ended, and only after that is its result read. The shared record
// shows which display the stage has left in place. confirmBlank is also run by itself, and
// physicalBounds needs no rig at all.
const Rect newDisplay{{1920, 0}, {1920, 1080}};
const Window visitor{7, 70, {{2000, 100}, {400, 300}}, 0};

// The stage's world: creations that a test scripts (a display or an error each), and for each check a
// source listing and a window list (missing entries: listed and empty).
struct Rig {
    sim::ManualQueue queue{1000};
    double start = 1000;
    std::deque<std::variant<Allocation::Display, std::string>> creations;
    std::deque<bool> listed;     // per source lookup; absent: listed
    // An entry without a value is an unreadable list, unlike a missing entry, which reads as
    // empty.
    std::deque<Windows> reads;   // per window read; absent: empty
    std::vector<bool> unseen;
    std::vector<double> createdAt, putBackAt, removedAt;
    std::vector<std::pair<std::int64_t, Mode>> retired;
    std::vector<Allocation::Record> removed;
    int lookups = 0;
    std::function<void()> checkRequest = [] {};
    std::function<void()> checkAuthorization = [] {};
    std::shared_ptr<std::optional<Allocation::Record>> record = std::make_shared<std::optional<Allocation::Record>>();
    Uuid epoch = Uuid::random();

    // Rounded to milliseconds, so that sums of 0.05 s steps compare equal to literals such as 3.4.
    double elapsed() const { return std::round((queue.now() - start) * 1000) / 1000; }

    // The callbacks hold this rig by pointer and read its members when called, so a test can
    // replace checkRequest or checkAuthorization while the stage runs; the rig must outlive the
    // task.
    Allocation::Services services() {
        Allocation::Services s;
        s.add = [this](Mode, bool unseenSerial, VirtualDisplayWorkspace::Diagnose,
                       std::function<void()> authorize) -> Task<Allocation::Display> {
            unseen.push_back(unseenSerial);
            // Noted before authorize() can throw: an attempt counts even when its approval has
            // gone, so a single entry proves that the stage never asked for a second display.
            createdAt.push_back(elapsed());
            authorize();
            if (creations.empty()) throw QuendriftError("no creation scripted");
            auto next = creations.front();
            creations.pop_front();
            if (auto* refusal = std::get_if<std::string>(&next)) throw QuendriftError(*refusal);
            co_return std::get<Allocation::Display>(next);
        };
        s.retireSerial = [this](std::int64_t slot, Mode mode) { retired.emplace_back(slot, mode); };
        s.sourceBounds = [this](platform::DisplayID) -> std::optional<Rect> {
            // Counts the checks, since the table below expects one lookup for each.
            ++lookups;
            bool isListed = true;
            if (!listed.empty()) {
                isListed = listed.front();
                listed.pop_front();
            }
            return isListed ? std::optional<Rect>(newDisplay) : std::nullopt;
        };
        s.displayBounds = [](platform::DisplayID) { return std::optional<Rect>(newDisplay); };
        s.windowsOn = [this](const Rect&, const std::optional<Rect>&) -> Windows {
            if (reads.empty()) return std::vector<Window>{};
            auto next = reads.front();
            reads.pop_front();
            return next;
        };
        s.snapshotWindows = [] { return windows::WorkspaceReturnedWindows{}; };
        // Only the moment is noted; no window moves. Whether a put-back helped is decided by the
        // next entry in reads.
        s.putBack = [this](const windows::WorkspaceReturnedWindows&, Rect) -> Task<void> {
            putBackAt.push_back(elapsed());
            co_return;
        };
        s.checkCurrentRequest = [this] { checkRequest(); };
        s.checkOriginalDisplayAuthorization = [this] { checkAuthorization(); };
        s.epochOf = [this](platform::DisplayID) { return std::optional<Uuid>(epoch); };
        s.removeAllocation = [this](const Allocation::Record& r) {
            removed.push_back(r);
            removedAt.push_back(elapsed());
        };
        return s;
    }

    TaskHandle<Allocation::Display> run(Mode mode = Mode::standard) {
        return spawn(queue, Allocation::run(mode, std::nullopt, services(), record));
    }
    void finish(const TaskHandle<Allocation::Display>& handle) {
        // Up to 10 s of virtual time. The longest course, three displays of 1.9 s each with two
        // pauses of 1.5 s, would take 8.7 s.
        for (int i = 0; i < 200 && !handle.isFinished(); ++i) queue.advance(0.05);
        ASSERT_TRUE(handle.isFinished());
    }
};

// The random id keeps two displays in the same slot apart. The mode stays standard whatever a test
// asks run() for.
Allocation::Display display(std::int64_t slot, platform::DisplayID id) {
    Allocation::Display d;
    d.id = Uuid::random();
    d.slot = slot;
    d.displayID = id;
    d.mode = Mode::standard;
    d.available = true;
    return d;
}

// Which check ran at a moment: the checks are 0.1 s apart from the creation on.
std::vector<int> checksAt(const std::vector<double>& times) {
    std::vector<int> checks;
    // Rounds, as a cast alone would cut off too much: 0.3 / 0.1 is just under 3 in floating point
    // and would count as check 2.
    for (double t : times) checks.push_back(int(std::lround(t / 0.1)));
    return checks;
}

TEST(NativeDisplayAllocationTest, BlankConfirmationNeedsThreeEmptyReadsInARowAndPutsWindowsBackAtEveryFifthCheck) {
    const Windows window = std::vector<Window>{visitor};
    const Windows empty = std::vector<Window>{};
    struct Case {
        std::string name;
        std::deque<bool> listed;
        std::deque<Windows> reads;
        bool confirmed;
        // Checks are counted up to the third empty read in a row. With empty, empty, window the
        // run starts again at check 3 and ends at check 5, so six checks ran.
        int checks;
        // A put-back needs both a check number divisible by five and a list that shows a window or
        // cannot be read: a window at check 2 causes none, and neither does the empty read at
        // check 5.
        std::vector<int> putBacks;
    };
    std::deque<Windows> always(20, window);
    // A check at which the source does not list the display neither counts nor breaks the run:
    // listed, not listed, listed, listed confirms at the fourth check. After 20 checks the display
    // is given up, even when, as in the last row, the two final reads were empty and one more
    // might have been enough.
    const std::vector<Case> cases = {
        {"blankAtOnce", {}, {}, true, 3, {}},
        {"movedOntoItAtCheck0", {}, {window}, true, 4, {0}},
        {"unreadableListAtCheck0", {}, {std::nullopt}, true, 4, {0}},
        {"windowBreaksTheRunBetweenPutBacks", {}, {empty, empty, window}, true, 6, {}},
        {"windowAtCheck5", {}, {window, window, window, window, window, window}, true, 9, {0, 5}},
        {"notListedAtFirst", {false, false}, {}, true, 5, {}},
        {"notListedBetweenEmptyReads", {true, false, true}, {}, true, 4, {}},
        {"windowsKeepComingBack", {}, always, false, 20, {0, 5, 10, 15}},
        {"twoEmptyReadsAtTheEnd", {}, std::deque<Windows>(18, window), false, 20, {0, 5, 10, 15}},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.listed = c.listed;
        rig.reads = c.reads;
        Allocation::Services services = rig.services();
        auto handle = spawn(rig.queue, Allocation::confirmBlank(5, std::nullopt,
                                                                std::make_shared<windows::WorkspaceReturnedWindows>(),
                                                                services));
        for (int i = 0; i < 100 && !handle.isFinished(); ++i) rig.queue.advance(0.05);
        ASSERT_TRUE(handle.isFinished()) << c.name;
        // Here a display that is never blank is a plain false; run() is what turns it into a retry
        // or a Failure.
        EXPECT_EQ(handle.result(), c.confirmed) << c.name;
        EXPECT_EQ(rig.lookups, c.checks) << c.name;
        EXPECT_EQ(checksAt(rig.putBackAt), c.putBacks) << c.name;
    }
}

TEST(NativeDisplayAllocationTest, ADisplayNeverFoundBlankIsDroppedWithARetiredSerialAndMadeAgainAfterThePause) {
    testing::LogRecorder log;
    Rig rig;
    const auto first = display(2, 11), second = display(2, 12);
    rig.creations = {first, second};
    // Once these entries are used up every read is empty, so the second display is confirmed at
    // its third check.
    rig.reads = std::deque<Windows>(21, std::vector<Window>{visitor});  // twenty checks, then the log's read
    auto handle = rig.run(Mode::portrait);
    rig.finish(handle);
    EXPECT_EQ(handle.result(), second);
    // The slot comes from the display, the mode from the request: display() made it standard, yet
    // portrait is retired.
    EXPECT_EQ(rig.retired, (std::vector<std::pair<std::int64_t, Mode>>{{2, Mode::portrait}}));
    ASSERT_EQ(rig.removed.size(), 1u);
    EXPECT_EQ(rig.removed[0].display, first);
    EXPECT_EQ(rig.removed[0].epoch, rig.epoch);
    // Checks 0 to 19 take 1.9 s; the pause of 1.5 s follows the removal.
    EXPECT_EQ(rig.removedAt, std::vector<double>{1.9});
    EXPECT_EQ(rig.createdAt, (std::vector<double>{0, 3.4}));
    EXPECT_EQ(rig.unseen, (std::vector<bool>{false, false}));
    ASSERT_TRUE(*rig.record);
    EXPECT_EQ((*rig.record)->display, second);
    EXPECT_TRUE(log.contains("New display not blank: verified=true, display=(1920, 0, 1920, 1080), windows=[layer 0 pid 70 "
                             "(2000, 100, 400, 300)]"));
    EXPECT_TRUE(log.contains(std::string("Display allocation tried again: attempt=1, reason=") +
                             texts::host::blankDisplayUnconfirmed));
}

TEST(NativeDisplayAllocationTest, ThreeRefusedCreationsFailTheStageTheLastWithAnUnseenSerial) {
    testing::LogRecorder log;
    Rig rig;
    rig.creations = {std::string("refused 1"), std::string("refused 2"), std::string("refused 3")};
    auto handle = rig.run();
    rig.finish(handle);
    try {
        handle.result();
        FAIL() << "the stage succeeded";
    } catch (const Allocation::Failure& failure) {
        EXPECT_EQ(failure.stage(), Allocation::allocateStage);
        EXPECT_STREQ(failure.what(), "refused 3");
        EXPECT_FALSE(failure.cancelled());
    }
    EXPECT_EQ(rig.unseen, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(rig.createdAt, (std::vector<double>{0, 1.5, 3.0}));
    EXPECT_TRUE(rig.removed.empty());
    EXPECT_FALSE(*rig.record);
    EXPECT_TRUE(log.contains("Display allocation tried again: attempt=1, reason=refused 1"));
    EXPECT_TRUE(log.contains("Display allocation tried again: attempt=2, reason=refused 2"));
    EXPECT_FALSE(log.contains("attempt=3"));
}

TEST(NativeDisplayAllocationTest, AWithdrawnRequestEndsTheStageWithoutAnotherAttempt) {
    struct Case {
        std::string name;
        std::function<void(Rig&, TaskHandle<Allocation::Display>&)> withdraw;
        std::string stage;
        bool cancelled;
        std::size_t creations;
        // During the checks the display is still in the record, for the start to remove; by the
        // pause it has been removed and the record is empty.
        bool displayLeftForTheStart;
    };
    const std::vector<Case> cases = {
        {"requestGoneDuringTheChecks",
         [](Rig& rig, TaskHandle<Allocation::Display>&) { rig.checkRequest = [] { throw CancellationError(); }; },
         Allocation::blankStage, true, 1, true},
        {"cancelledDuringTheChecks",
         [](Rig& rig, TaskHandle<Allocation::Display>& handle) {
             // Between check 1 at 0.1 s and check 2 at 0.2 s.
             rig.queue.advance(0.15);
             handle.cancel();
         },
         Allocation::blankStage, true, 1, true},
        {"cancelledDuringThePause",
         [](Rig& rig, TaskHandle<Allocation::Display>& handle) {
             // Inside the pause, which lasts from the removal at 1.9 s to 3.4 s.
             rig.queue.advance(2.5);
             handle.cancel();
         },
         Allocation::blankStage, false, 1, false},
        {"authorisationWithdrawnByThePausesEnd",
         [](Rig& rig, TaskHandle<Allocation::Display>&) {
             // Passes for the first second and throws by the pause's end at 3.4 s, so the second
             // display is never asked for.
             rig.checkAuthorization = [&rig] {
                 if (rig.elapsed() > 1) throw QuendriftError("no longer approved");
             };
         },
         Allocation::blankStage, false, 1, false},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.creations = {display(1, 11), display(1, 12)};
        // Enough windows for all twenty checks of the first display; with empty reads it would be
        // confirmed at 0.2 s, before the later withdrawals.
        rig.reads = std::deque<Windows>(20, std::vector<Window>{visitor});
        auto handle = rig.run();
        rig.queue.runUntilIdle();
        c.withdraw(rig, handle);
        rig.finish(handle);
        try {
            handle.result();
            ADD_FAILURE() << c.name << ": the stage succeeded";
        } catch (const Allocation::Failure& failure) {
            EXPECT_EQ(failure.stage(), c.stage) << c.name;
            if (c.cancelled) { EXPECT_TRUE(failure.cancelled()) << c.name; }
        }
        EXPECT_EQ(rig.createdAt.size(), c.creations) << c.name;
        EXPECT_EQ(rig.record->has_value(), c.displayLeftForTheStart) << c.name;
    }
}

TEST(NativeDisplayAllocationTest, ThePhysicalRectangleCountsOnlyForAMirroringRequestWithOnePhysicalDisplay) {
    sim::ManualQueue queue;
    sim::SimPlatform computer{queue};
    auto main = computer.plugInDisplay(sim::SimDisplaySystem::monitor("Main", 1));
    const Rect mainBounds = computer.displays->display(main)->bounds;
    // Without a mirroring request even a single physical display gives no rectangle.
    EXPECT_FALSE(Allocation::physicalBounds(*computer.displays, false));
    EXPECT_EQ(Allocation::physicalBounds(*computer.displays, true), mainBounds);
    computer.plugInDisplay(sim::SimDisplaySystem::monitor("Second", 2));
    EXPECT_FALSE(Allocation::physicalBounds(*computer.displays, true)) << "two physical displays";
}

}  // namespace
}  // namespace quendrift
