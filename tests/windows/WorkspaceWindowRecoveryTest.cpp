/*
 * Checks when a window carried to another display counts as recoverable, and how it is put back. A
 * window before and after the change is paired into a move, and a target works on the marked
 * window through the operations it is given. The rig supplies these operations from scripted
 * answers and logs the calls, so the tests compare the result and also the exact order of lookups,
 * reads, writes and pauses. Sleeping is merely logged, so no test waits.
 */
#include "windows/WorkspaceWindowRecovery.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace quendrift::windows {
namespace {

using Recovery = WorkspaceWindowRecovery;
using Screen = Recovery::Screen;
using Window = Recovery::Window;
using Move = Recovery::Move;
using Target = Recovery::Target;
using Kind = Target::Finding::Kind;

// Display A at the origin, display B to its right; a window marked on A and carried to B at the same
// offset from B's top-left corner.
const Screen screenA{1, "AAAAAAAA-0000-0000-0000-000000000001", {{0, 0}, {1920, 1080}}, 7, 3840, 2160, 60, 0};
const Screen screenB{2, "BBBBBBBB-0000-0000-0000-000000000002", {{1920, 0}, {1280, 800}}, 3, 1280, 800, 60, 0};
const Window marked{10, 500, {{100, 200}, {800, 600}}, screenA};
// 2020 - 1920 = 100 and 200 - 0 = 200, the offset `marked` has on A. The bottom edge is 200 + 600
// = 800, exactly B's height, so the window just fits.
const Window carried{10, 500, {{2020, 200}, {800, 600}}, screenB};

// Works on a copy, so the shared constants stay as they are and a table row shows only what
// differs.
Window with(Window window, const std::function<void(Window&)>& change) {
    change(window);
    return window;
}
Screen with(Screen screen, const std::function<void(Screen&)>& change) {
    change(screen);
    return screen;
}

// A move needs the same nonzero window number and owner, the same size and offset, and a display
// that differs in both id and identity. Breaking one of these in an otherwise good pair is enough
// to get no move.
TEST(WorkspaceWindowRecoveryTest, MoveIsTheSameWindowCarriedWholeToAnotherDisplay) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Window original, displaced;
        bool moves;
    };
    // In the row with an unchanged origin, B is placed at 0,0, so the display is new but the
    // window has not moved. The covering window fills both A and an enlarged B and gives no move
    // although its offset and size agree. The last row has a bottom edge of 800 on a display 700
    // high.
    const Case cases[] = {
        {"same offset on another display", marked, carried, true},
        {"resized by one point", marked, with(carried, [](Window& w) { w.bounds.size.width = 801; }), false},
        {"taller by half a point", marked, with(carried, [](Window& w) { w.bounds.size.height = 600.5; }), false},
        {"another offset on the other display", marked, with(carried, [](Window& w) { w.bounds.origin.x = 2030; }), false},
        {"moved on the same display", marked, with(marked, [](Window& w) { w.bounds.origin = {150, 250}; }), false},
        {"another display with the same identity", marked,
         with(carried, [](Window& w) { w.screen.identity = screenA.identity; }), false},
        {"the same display id with another identity", marked,
         with(carried, [](Window& w) { w.screen.id = screenA.id; }), false},
        {"origin unchanged on a display at the same place", marked,
         with(marked, [](Window& w) { w.screen = with(screenB, [](Screen& s) { s.bounds = {{0, 0}, {1280, 800}}; }); }),
         false},
        {"another window", marked, with(carried, [](Window& w) { w.id = 11; }), false},
        {"another owner", marked, with(carried, [](Window& w) { w.owner = 501; }), false},
        {"window number 0", with(marked, [](Window& w) { w.id = 0; }), with(carried, [](Window& w) { w.id = 0; }), false},
        {"owner 0", with(marked, [](Window& w) { w.owner = 0; }), with(carried, [](Window& w) { w.owner = 0; }), false},
        {"empty frame", with(marked, [](Window& w) { w.bounds.size = {0, 0}; }),
         with(carried, [](Window& w) { w.bounds.size = {0, 0}; }), false},
        {"frame not finite", with(marked, [&](Window& w) { w.bounds.origin.y = nan; }),
         with(carried, [&](Window& w) { w.bounds.origin.y = nan; }), false},
        {"window exactly covering its display", with(marked, [](Window& w) { w.bounds = screenA.bounds; }),
         with(carried, [](Window& w) { w.bounds = {{1920, 0}, {1920, 1080}}; w.screen.bounds = w.bounds; }), false},
        {"displaced window reaching past its display", marked,
         with(carried, [](Window& w) { w.screen.bounds.size.height = 700; }), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto move = Move::make(c.original, c.displaced);
        ASSERT_EQ(move.has_value(), c.moves);
        if (move) {
            EXPECT_EQ(move->original(), c.original);
            EXPECT_EQ(move->displaced(), c.displaced);
        }
    }
}

TEST(WorkspaceWindowRecoveryTest, EqualityIsExact) {
    EXPECT_EQ(marked, with(marked, [](Window&) {}));
    // 900 - 800 = 100 and 800 - 600 = 200, so the negative size describes the same rectangle as
    // `marked` and must compare equal.
    EXPECT_EQ(marked, with(marked, [](Window& w) { w.bounds = {{900, 800}, {-800, -600}}; }));  // the same area
    EXPECT_NE(marked, with(marked, [](Window& w) { w.bounds.origin.x += 0.25; }));
    // The screen is part of the window's value: another refresh rate, rotation or mode makes the
    // window unequal even when its frame is the same.
    EXPECT_NE(marked, with(marked, [](Window& w) { w.screen.refreshRate = 59.94; }));
    EXPECT_NE(marked, with(marked, [](Window& w) { w.screen.rotation = 90; }));
    EXPECT_NE(marked, with(marked, [](Window& w) { w.screen.modeID = 8; }));
    EXPECT_NE(screenA, with(screenA, [](Screen& s) { s.pixelWidth = 1920; }));
    auto move = Move::make(marked, carried);
    ASSERT_TRUE(move);
    // Only a read equal to the original window verifies the move; no window, or one still at the
    // displaced place, does not.
    EXPECT_TRUE(move->verifies(marked));
    EXPECT_FALSE(move->verifies(std::nullopt));
    EXPECT_FALSE(move->verifies(carried));
}

// A window in the live system as a target's operations see it, with a log of every call.
struct Rig {
    // A script must leave at least one entry in each list, because `next` takes the front without
    // checking for an empty one.
    std::deque<std::optional<Screen>> destinations{screenA};  // the last one answers every further call
    std::deque<std::optional<Window>> reads{carried};
    std::deque<std::optional<Window>> readsAfterWrite{marked};  // replace `reads` once a write succeeded
    // Asking for this is not logged, so a refusal shows as an empty log.
    bool canSet = true;
    bool writeAnswer = true;
    int currentCalls = 1000;  // whileCurrent answers true this many times, then false
    std::vector<std::string> log;

    template <class T>
    static T next(std::deque<T>& queue) {
        // Copied before the pop destroys the element. One entry stands for a steady state, several
        // for a change between calls.
        T value = queue.front();
        if (queue.size() > 1) queue.pop_front();
        return value;
    }
    // The operations capture the rig, so a target must not outlive it. Two targets from one rig
    // share its lists and its log.
    Target target() {
        return Target{
            marked,
            [this] {
                log.push_back("read");
                return next(reads);
            },
            [this] {
                log.push_back("destination");
                return next(destinations);
            },
            [this] { return canSet; },
            [this](Point point, const std::function<bool()>& whileCurrent) {
                std::ostringstream line;
                // Asking `whileCurrent` here uses up one of `currentCalls`.
                line << "write " << point.x << "," << point.y << (whileCurrent() ? "" : " (not current)");
                log.push_back(line.str());
                // Discards what is left in `reads`, so later reads see the window as it is after
                // the write. A refused write leaves the old answers in place.
                if (writeAnswer) reads = readsAfterWrite;
                return writeAnswer;
            },
        };
    }
    bool restore() {
        auto move = Move::make(marked, carried);
        // Each question lowers the counter: with `currentCalls` at 1, the first answer is yes and
        // the later ones are no. The pause is cut to four characters, "0.050000" to "0.05".
        return target().restore(
            *move, [this] { return currentCalls-- > 0; },
            [this](double seconds) { log.push_back("sleep " + std::to_string(seconds).substr(0, 4)); });
    }
};

TEST(WorkspaceWindowRecoveryTest, RestorePutsTheWindowBackAndVerifiesIt) {
    using Log = std::vector<std::string>;
    // The display is looked up again after the window is read, since it may have changed
    // meanwhile; this catches it before the write. The write goes to the marked origin, 100,200.
    const Log request = {"destination", "read", "destination", "write 100,200"};
    auto then = [&](Log more) {
        Log all = request;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    struct Case {
        const char* name;
        std::function<void(Rig&)> script;
        bool restored;
        Log log;
    };
    // After the write there are at most three reads with two pauses between them, and the first
    // read equal to `marked` ends the wait. A window 25 points too low, or gone, uses all three
    // and is not restored. Earlier failures leave shorter logs: a changed display stops the run
    // before the window is read, and a window found at x 2000 instead of 2020 stops it before the
    // second lookup.
    const Case cases[] = {
        {"put back and verified at once", [](Rig&) {}, true, then({"read"})},
        {"settles after two pauses", [](Rig& r) { r.readsAfterWrite = {carried, carried, marked}; }, true,
         then({"read", "sleep 0.05", "read", "sleep 0.05", "read"})},
        {"settles elsewhere", [](Rig& r) { r.readsAfterWrite = {with(marked, [](Window& w) { w.bounds.origin.y = 225; })}; },
         false, then({"read", "sleep 0.05", "read", "sleep 0.05", "read"})},
        {"gone after the write", [](Rig& r) { r.readsAfterWrite = {std::nullopt}; }, false,
         then({"read", "sleep 0.05", "read", "sleep 0.05", "read"})},
        {"its display was re-added with another mode",
         [](Rig& r) { r.destinations = {with(screenA, [](Screen& s) { s.modeID = 9; })}; }, false, {"destination"}},
        {"its display was rotated", [](Rig& r) { r.destinations = {with(screenA, [](Screen& s) { s.rotation = 90; })}; },
         false, {"destination"}},
        {"its display is gone", [](Rig& r) { r.destinations = {std::nullopt}; }, false, {"destination"}},
        {"its display moved while the window was read",
         [](Rig& r) { r.destinations = {screenA, with(screenA, [](Screen& s) { s.bounds.origin.x = -1920; })}; }, false,
         {"destination", "read", "destination"}},
        {"moved by the user after the plan", [](Rig& r) { r.reads = {with(carried, [](Window& w) { w.bounds.origin.x = 2000; })}; },
         false, {"destination", "read"}},
        {"its position cannot be set", [](Rig& r) { r.canSet = false; }, false, {}},
        {"the write is refused", [](Rig& r) { r.writeAnswer = false; }, false, request},
        {"no longer current before it starts", [](Rig& r) { r.currentCalls = 0; }, false, {}},
        {"the deadline passes before the write", [](Rig& r) { r.currentCalls = 1; }, false,
         {"destination", "read", "destination"}},
        {"the deadline passes while it settles",
         [](Rig& r) {
             // The fifth question is answered no, so the run ends after one read and one pause,
             // and the `marked` entry waiting next is never read.
             r.currentCalls = 4;  // start, the writer, the write itself, the first pass
             r.readsAfterWrite = {carried, marked};
         },
         false, then({"read", "sleep 0.05"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each row, because a run uses up the lists and the counter.
        Rig rig;
        c.script(rig);
        EXPECT_EQ(rig.restore(), c.restored);
        EXPECT_EQ(rig.log, c.log);
    }
}

TEST(WorkspaceWindowRecoveryTest, AMarkedWindowAfterDisplaysWereAdded) {
    struct Case {
        const char* name;
        std::optional<Screen> destination;
        std::optional<Window> found;
        Kind kind;
        bool read;
    };
    // The destination is checked before the window: if it is missing or differs in any way from
    // the marked screen, here 50 instead of 60 in the refresh rate, the window is skipped unread.
    // A carried window that is one point wider, 801 for 800, is skipped too, as it makes no move.
    const Case cases[] = {
        {"still in place", screenA, marked, Kind::unchanged, true},
        {"carried to the new display", screenA, carried, Kind::recoverable, true},
        {"moved on its own display", screenA, with(marked, [](Window& w) { w.bounds.origin.x = 300; }), Kind::skipped, true},
        {"carried and resized", screenA, with(carried, [](Window& w) { w.bounds.size.width = 801; }), Kind::skipped, true},
        {"closed or minimised", screenA, std::nullopt, Kind::skipped, true},
        {"its display changed", with(screenA, [](Screen& s) { s.refreshRate = 50; }), marked, Kind::skipped, false},
        {"its display is gone", std::nullopt, marked, Kind::skipped, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.destinations = {c.destination};
        rig.reads = {c.found};
        auto finding = rig.target().classify();
        EXPECT_EQ(finding.kind, c.kind);
        EXPECT_EQ(finding.move.has_value(), c.kind == Kind::recoverable);
        // Counted before `isInPlace` is called, since a read by the second target would go into
        // the same log.
        EXPECT_EQ(std::count(rig.log.begin(), rig.log.end(), "read"), c.read ? 1 : 0);
        // Goes by the window alone: a window read as `marked` is in place even in the rows where
        // its display changed or is gone. An empty read gives false.
        EXPECT_EQ(rig.target().isInPlace(), c.found == marked);
    }
}

TEST(WorkspaceWindowRecoveryTest, StatusComparesItsPayload) {
    using Status = Recovery::Status;
    EXPECT_EQ(Status::available({1, 2, 3}), Status::available({1, 2, 3}));
    EXPECT_NE(Status::available({1, 2, 3}), Status::available({1, 2, 4}));
    // Both payloads add up to 1, so the counts have to be compared position by position.
    EXPECT_NE(Status::restored({1, 0, 0}), Status::restored({0, 1, 0}));
    EXPECT_NE(Status::unavailable("a"), Status::unavailable("b"));
    EXPECT_NE(Status::idle(), Status::marked());
}

}  // namespace
}  // namespace quendrift::windows
