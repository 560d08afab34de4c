// Native window access against a scripted window layer and the simulated displays: which windows can
// be selected, what a later read gives when the application, the window, its display or the session
// changed, and that a move is never asked for while the session cannot be used.

#include "windows/NativeWindow.hpp"

#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/SimDisplaySystem.hpp"
#include "platform/sim/SimRunningApplications.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quendrift::windows {
namespace {

using Access = platform::WindowAccess;
using Description = Access::Description;

constexpr std::int32_t app = 500;

Rect at(double x, double y, double w, double h) { return {{x, y}, {w, h}}; }

// One application's windows as a scripted system shows them.
struct ScriptedWindows final : Access, platform::WindowServer {
    // The defaults describe a window that nothing speaks against: standard, not minimised, on
    // layer 0, opaque, movable and listed. A case then spoils one property.
    struct Entry {
        Description description{true, false};
        Rect bounds;
        std::int64_t layer = 0;
        double alpha = 1;
        bool movable = true;
        bool listed = true;  // in the on-screen list
    };
    // Both interfaces read from this one map, so a change to an entry shows up in each of them at
    // once. Being ordered, it lists windows by ascending id.
    std::map<WindowID, Entry> entries;
    std::int32_t owner = app;
    std::optional<WindowID> focus;
    std::vector<std::optional<WindowID>> laterFocus;  // what the following focus reads give, in turn
    std::vector<std::pair<WindowID, Point>> moves;

    // Access
    bool trusted() const override { return true; }
    std::optional<std::int32_t> frontmostProcess() const override { return owner; }
    // Lets the focus change between two reads of one operation. With focus 7 and laterFocus {9},
    // the first read gives 7, the second gives 9 and uses it up, and the third gives 7 again.
    std::optional<WindowID> focusedWindow(std::int32_t process) const override {
        if (process != owner) return std::nullopt;
        auto* self = const_cast<ScriptedWindows*>(this);
        // Reads are counted only while laterFocus holds something, because the && stops early
        // otherwise; the first read after it is filled therefore still returns `focus`.
        if (!self->laterFocus.empty() && focusReads++ > 0) {
            auto next = self->laterFocus.front();
            self->laterFocus.erase(self->laterFocus.begin());
            return next;
        }
        return focus;
    }
    std::optional<Description> describe(WindowID window) const override {
        auto it = entries.find(window);
        if (it == entries.end()) return std::nullopt;
        return it->second.description;
    }
    // Another process gets an empty list, not nullopt: the question was answered, there are just
    // no windows.
    std::optional<std::vector<WindowID>> windows(std::int32_t process) const override {
        std::vector<WindowID> ids;
        if (process == owner)
            for (const auto& [id, e] : entries) ids.push_back(id);
        return ids;
    }
    std::optional<Rect> bounds(WindowID window) const override {
        auto it = entries.find(window);
        if (it == entries.end()) return std::nullopt;
        return it->second.bounds;
    }
    bool canSetPosition(WindowID window) const override {
        auto it = entries.find(window);
        return it != entries.end() && it->second.movable;
    }
    bool setPosition(WindowID window, Point point) override {
        // Records the request before applying it, so `moves` shows exactly what was asked of the
        // system. An unknown window throws at the next line.
        moves.emplace_back(window, point);
        entries.at(window).bounds.origin = point;
        return true;
    }

    // WindowServer
    Layers layers() const override { return {-1, 20, 20, 1000}; }
    // A minimised or unlisted window is left out here but can still be found through describe()
    // and bounds(), so the two views can disagree about it.
    std::optional<std::vector<Window>> onScreenWindows() const override {
        std::vector<Window> list;
        for (const auto& [id, e] : entries)
            if (e.listed && !e.description.minimised) {
                Window w{id, owner, e.bounds, e.layer};
                w.alpha = e.alpha;
                list.push_back(w);
            }
        return list;
    }
    bool isDesktopOwned(std::uint32_t) const override { return false; }
    std::optional<Point> pointerLocation() const override { return std::nullopt; }
    // Permission is granted here and in trusted(), so a refusal in these tests has to come from
    // something else.
    bool mayMoveWindows() const override { return true; }
    std::optional<Rect> frameOf(std::uint32_t window) const override { return bounds(window); }
    void moveWindow(std::uint32_t, const Rect&, bool) override {}

    // Mutable because the focus is read through a const method. It starts from zero again when
    // reset() makes a new object.
    mutable int focusReads = 0;
};

struct NativeWindowTest : ::testing::Test {
    // Sets up the one situation in which selection succeeds. Display B begins at x = 1920, right
    // of A, and window 7 covers x from 100 to 500, well inside A. Google Test runs this before
    // each test, and reset() calls it again for each table row.
    void SetUp() override {
        displayA = displays->plugIn(sim::SimDisplaySystem::monitor("A", 1));
        displays->move(displayA, {0, 0});
        displayB = displays->plugIn(sim::SimDisplaySystem::monitor("B", 2));
        displays->move(displayB, {1920, 0});
        // The launch time, not just the process id, identifies the application: a later test runs
        // the same id again with 200.0.
        applications->launch(app, 100.0);
        scripted->entries[7] = {{true, false}, at(100, 100, 400, 300)};
        scripted->focus = 7;
        // The first flag says the session is on the console and the third that the screen is
        // locked, as the cases below use them.
        gate->update(platform::SessionMonitor::ConsoleSession{true, true, false});
        // Built last, because it holds the objects of this round. The scripted windows go in
        // twice, once as the accessibility side and once as the window server.
        system = std::make_shared<const NativeWindow::System>(
            NativeWindow::System{scripted, scripted, displays, applications, gate});
    }

    // A fresh system for the next case of a table.
    void reset() {
        // The objects are replaced, not repaired, so nothing a case changed can reach the next
        // one. A target selected earlier keeps the old system and does not see the new objects.
        displays = std::make_shared<sim::SimDisplaySystem>(queue);
        applications = std::make_shared<sim::SimRunningApplications>();
        scripted = std::make_shared<ScriptedWindows>();
        gate = std::make_shared<ConsoleSessionGate>();
        SetUp();
    }

    // Must stay declared before `displays`, whose initialiser uses it: members are initialised in
    // order of declaration.
    sim::ManualQueue queue;
    std::shared_ptr<sim::SimDisplaySystem> displays = std::make_shared<sim::SimDisplaySystem>(queue);
    std::shared_ptr<sim::SimRunningApplications> applications = std::make_shared<sim::SimRunningApplications>();
    std::shared_ptr<ScriptedWindows> scripted = std::make_shared<ScriptedWindows>();
    std::shared_ptr<ConsoleSessionGate> gate = std::make_shared<ConsoleSessionGate>();
    std::shared_ptr<const NativeWindow::System> system;
    platform::DisplayID displayA = 0, displayB = 0;
};

TEST_F(NativeWindowTest, OnlyAMovableStandardWindowOnOneUsableDisplayTiedToOneListEntryIsSelected) {
    // `change` is applied to a fresh fixture before the selection, and `selected` says whether a
    // target is expected.
    struct Case {
        const char* name;
        std::function<void(NativeWindowTest&)> change;
        bool selected;
    };
    // Each refused row departs from the first in one respect. The straddling window runs from x =
    // 1800 to 2200, so 120 of its 400 units lie on A and 280 on B. The copy under id 8 has the
    // same frame as window 7, so a frame no longer points to a single list entry.
    const std::vector<Case> cases = {
        {"a standard window", [](NativeWindowTest&) {}, true},
        {"no focused window", [](NativeWindowTest& t) { t.scripted->focus = std::nullopt; }, false},
        {"a dialog or sheet", [](NativeWindowTest& t) { t.scripted->entries[7].description.standard = false; }, false},
        {"minimised", [](NativeWindowTest& t) { t.scripted->entries[7].description.minimised = true; }, false},
        {"not movable", [](NativeWindowTest& t) { t.scripted->entries[7].movable = false; }, false},
        {"nearly transparent", [](NativeWindowTest& t) { t.scripted->entries[7].alpha = 0.05; }, false},
        {"above the application layer", [](NativeWindowTest& t) { t.scripted->entries[7].layer = 3; }, false},
        {"another window with the same frame",
         [](NativeWindowTest& t) { t.scripted->entries[8] = t.scripted->entries[7]; }, false},
        {"straddling two displays", [](NativeWindowTest& t) { t.scripted->entries[7].bounds = at(1800, 100, 400, 300); },
         false},
        {"exactly covering its display", [](NativeWindowTest& t) { t.scripted->entries[7].bounds = at(0, 0, 1920, 1080); },
         false},
        {"on a mirrored display", [](NativeWindowTest& t) { t.displays->mirror(t.displayB, t.displayA); }, false},
        {"on a sleeping display", [](NativeWindowTest& t) { t.displays->setAwake(t.displayA, false); }, false},
        {"an application without a launch date", [](NativeWindowTest& t) { t.applications->launch(app, std::nullopt); },
         false},
        {"the focus moved during selection",
         [](NativeWindowTest& t) {
             // Window 9 exists and is itself standard, so the refusal comes from the focus
             // changing between reads and not from an unknown window.
             t.scripted->entries[9] = {{true, false}, at(700, 100, 300, 300)};
             t.scripted->laterFocus = {9};
         },
         false},
        {"a locked screen",
         [](NativeWindowTest& t) { t.gate->update(platform::SessionMonitor::ConsoleSession{true, true, true}); }, false},
        {"a session away from the console",
         [](NativeWindowTest& t) { t.gate->update(platform::SessionMonitor::ConsoleSession{false, true, false}); }, false},
        {"no session description", [](NativeWindowTest& t) { t.gate->update(std::nullopt); }, false},
    };
    for (const auto& c : cases) {
        reset();
        c.change(*this);
        auto target = NativeWindow::select(system, app);
        EXPECT_EQ(target.has_value(), c.selected) << c.name;
        // Reached by the unchanged row alone, which is why the expected values are those from
        // SetUp. As nothing changed after the selection, a new read and the destination must equal
        // what was stored.
        if (target) {
            EXPECT_EQ(target->original.id, 7u);
            EXPECT_EQ(target->original.owner, app);
            EXPECT_EQ(target->original.bounds, at(100, 100, 400, 300));
            EXPECT_EQ(target->original.screen.id, displayA);
            EXPECT_EQ(target->read(), target->original);
            EXPECT_EQ(target->destination(), target->original.screen);
        }
    }
}

TEST_F(NativeWindowTest, AReadGivesNothingOnceTheApplicationRanAgainTheWindowHidOrTheDisplayChanged) {
    // Here the change comes after the selection. `readable` is about read(), `sameDestination`
    // about destination(): true is the same screen, false a screen that differs from the stored
    // one, and nullopt no screen at all.
    struct Case {
        const char* name;
        std::function<void(NativeWindowTest&)> change;
        bool readable;
        std::optional<bool> sameDestination;  // nullopt: the display is gone
    };
    const std::vector<Case> cases = {
        {"unchanged", [](NativeWindowTest&) {}, true, true},
        {"the process id now runs another application",
         [](NativeWindowTest& t) {
             // The process id stays 500 while the launch time goes from 100 to 200, so a check of
             // the id alone would take the new application for the old one.
             t.applications->quit(app);
             t.applications->launch(app, 200.0);
         },
         false, true},
        {"minimised", [](NativeWindowTest& t) { t.scripted->entries[7].description.minimised = true; }, false, true},
        {"closed", [](NativeWindowTest& t) { t.scripted->entries.erase(7); }, false, true},
        // Still readable (on the display that took the place), but no longer the display it was marked on.
        {"its display was removed", [](NativeWindowTest& t) { t.displays->unplug(t.displayA); }, true, std::nullopt},
        {"its display was rotated", [](NativeWindowTest& t) { t.displays->setRotation(t.displayA, 90); }, true, false},
    };
    for (const auto& c : cases) {
        reset();
        auto target = NativeWindow::select(system, app);
        // Stops the test if the unchanged fixture gives no target, since the lines below
        // dereference it.
        ASSERT_TRUE(target) << c.name;
        c.change(*this);
        auto read = target->read();
        EXPECT_EQ(read.has_value(), c.readable) << c.name;
        // Comparing the optional with true makes nullopt and false both mean "differs". For the
        // removed display nullopt == true is false, so the read must succeed and yet not equal the
        // original.
        if (read) { EXPECT_EQ(*read == target->original, c.sameDestination == true) << c.name; }
        auto destination = target->destination();
        // Whether a destination exists is checked apart from whether it is the same one: the
        // rotated display still gives a destination, but its screen no longer equals the stored
        // one.
        EXPECT_EQ(destination.has_value(), c.sameDestination.has_value()) << c.name;
        if (destination && c.sameDestination) { EXPECT_EQ(*destination == target->original.screen, *c.sameDestination) << c.name; }
    }
}

TEST_F(NativeWindowTest, NoMoveIsAskedForWhileTheSessionCannotBeUsedOrTheJobIsNoLongerWanted) {
    auto target = NativeWindow::select(system, app);
    ASSERT_TRUE(target);
    // The predicate tells setPosition whether the job is still wanted. The two fixed answers let
    // the test vary it independently of the session.
    const auto current = [] { return true; };
    const auto stale = [] { return false; };

    // First the session alone is at fault, with a wanted job on a locked screen; then the job
    // alone, on an unlocked screen. Each reason must be enough by itself.
    gate->update(platform::SessionMonitor::ConsoleSession{true, true, true});
    EXPECT_FALSE(target->setPosition({50, 50}, current));
    gate->update(platform::SessionMonitor::ConsoleSession{true, true, false});
    EXPECT_FALSE(target->setPosition({50, 50}, stale));
    // A false result could also follow an attempted move; the empty record shows that the system
    // was not asked at all.
    EXPECT_TRUE(scripted->moves.empty());

    // With both conditions met, the same target can still move, so the earlier refusals did not
    // use it up. The point differs from the refused (50, 50), so the recorded entry is sure to
    // come from this call.
    EXPECT_TRUE(target->setPosition({50, 60}, current));
    ASSERT_EQ(scripted->moves.size(), 1u);
    EXPECT_EQ(scripted->moves[0].second, (Point{50, 60}));
}

}  // namespace
}  // namespace quendrift::windows
