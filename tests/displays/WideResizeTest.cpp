// The wide display's resize on the simulated computer: the system's settling scripted on the virtual
// clock (a display left at its old corner, own displays pushed aside, the back and forth after a
// correction), the caller's checks at each point, and the rollback. The server's own behaviour is in
// DummyServerWideResizeTest.

#include "WorkspaceRig.hpp"

#include "displays/VirtualDisplayRuntime.hpp"
#include "displays/WideResizeConfirmation.hpp"

#include <stdexcept>

namespace quendrift {
namespace {

using Kind = VirtualDisplayWorkspace::Failure::Kind;
using displays::WideResizeConfirmation;
using DisplayID = platform::DisplayID;

struct Refused : std::runtime_error {
    explicit Refused(int point) : std::runtime_error("refused at " + std::to_string(point)), point(point) {}
    int point;
};

// What a finished task threw: a workspace failure's kind, "refused N" for the caller's own refusal,
// "cancelled", or "none".
template <class T>
std::string outcome(const TaskHandle<T>& handle) {
    try {
        handle.result();
        return "none";
    } catch (const VirtualDisplayWorkspace::Failure& failure) {
        return "failure " + std::to_string(int(failure.kind()));
    } catch (const Refused& refused) {
        return "refused " + std::to_string(refused.point);
    } catch (const CancellationError&) {
        return "cancelled";
    }
}
std::string failure(Kind kind) { return "failure " + std::to_string(int(kind)); }

Task<void> failPreparation(std::shared_ptr<bool> ran) {
    *ran = true;
    throw std::runtime_error("preparation failed");
    co_return;
}

class WideResizeTest : public WorkspaceRig {
protected:
    template <class T>
    void finish(const TaskHandle<T>& handle) {
        for (int i = 0; i < 400 && !handle.isFinished(); ++i) queue.advance(0.125);
        ASSERT_TRUE(handle.isFinished());
    }
    Display add(Mode mode) {
        auto handle = spawn(queue, workspace->addConfirmed(mode, false, nullptr, nullptr, nullptr));
        finish(handle);
        return handle.result();
    }
    // Puts a display exactly there and lets the workspace publish where it is.
    void place(DisplayID id, Point origin) {
        system->move(id, origin);
        queue.runUntilIdle();
    }
    Display row(const Uuid& id) const {
        for (const auto& d : workspace->displays())
            if (d.id == id) return d;
        ADD_FAILURE() << "no row";
        return {};
    }
    Rect shown(DisplayID id) const { return system->display(id)->bounds; }

    TaskHandle<Display> resize(const Uuid& id, Mode mode, std::function<void()> authorize = nullptr,
                               std::function<Task<void>()> prepareShare = nullptr) {
        return spawn(queue, workspace->resizeWideConfirmed(row(id), mode, std::move(authorize), std::move(prepareShare)));
    }
    // A caller's check that refuses at its `refuseAt`-th call (never when 0), counting every call.
    std::function<void()> authorizer(int refuseAt) {
        return [this, refuseAt] {
            ++authorizations;
            if (authorizations == refuseAt) throw Refused(refuseAt);
        };
    }
    int authorizations = 0;

    // The wide display on the left of the panel, so that it keeps its right edge when resized.
    Display wideLeftOfPanel() {
        Display wide = add(Mode::wide3440x1440);
        place(wide.displayID, {-3440, 0});
        return row(wide.id);
    }
};

TEST_F(WideResizeTest, EachOtherWidePresetIsProvenByTwoAlikePollsAndTheNeighboursStay) {
    // The panel on the left of the wide display, one of our displays on top of it.
    Display wide = add(Mode::wide3440x1440);
    Display above = add(Mode::standard);
    place(above.displayID, {1920, -1080});
    ASSERT_EQ(row(wide.id).bounds, (Rect{{1920, 0}, {3440, 1440}}));

    for (Mode mode : {Mode::wide2560x1080, Mode::wide3840x1080, Mode::wide5120x1440, Mode::wide3440x1440}) {
        SCOPED_TRACE(mode.rawValue());
        takeEvents();
        bool sawResizing = false;
        workspace->onChange = [&] { sawResizing = sawResizing || workspace->isResizingWide(); };
        auto handle = resize(wide.id, mode);
        // Each of the two confirmations (before and after the caller's preparation) needs a second
        // poll 125 ms after the first one.
        queue.runUntilIdle();
        EXPECT_FALSE(handle.isFinished());
        queue.advance(0.125);
        EXPECT_FALSE(handle.isFinished());
        queue.advance(0.125);
        ASSERT_TRUE(handle.isFinished());
        Display resized = handle.result();
        Rect expected{{1920, 0}, {double(mode.width()), double(mode.height())}};
        EXPECT_TRUE(resized.available);
        EXPECT_EQ(resized.mode, mode);
        EXPECT_EQ(resized.bounds, expected);
        EXPECT_EQ(resized.displayID, wide.displayID);
        EXPECT_EQ(row(wide.id), resized);
        EXPECT_EQ(shown(wide.displayID), expected);
        EXPECT_EQ(shown(panel).origin, (Point{0, 0}));
        EXPECT_EQ(shown(above.displayID).origin, (Point{1920, -1080}));
        EXPECT_TRUE(sawResizing);
        EXPECT_FALSE(workspace->isResizingWide());
        auto events = takeEvents();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].rfind("invalidated:Pelmora V1", 0), 0u);
        EXPECT_EQ(events[1], "available:Pelmora V1 " + std::to_string(mode.width()) + "x" + std::to_string(mode.height()));
    }
    workspace->onChange = nullptr;
    // The new mode is the display's own from now on: the workspace's next refresh keeps it available.
    workspace->refresh();
    EXPECT_TRUE(row(wide.id).available);
}

TEST_F(WideResizeTest, WhatIsRefusedBeforeAnythingChanges) {
    Display wide = add(Mode::wide3440x1440);
    Display right = add(Mode::standard);  // the wide display stands between the panel and this one
    std::size_t applied = system->appliedSettings().size();
    struct Case {
        const char* name;
        Display display;
        Mode mode;
        Kind kind;
    };
    Display stale = wide;
    stale.bounds.origin.x += 10;
    Display unavailable = wide;
    unavailable.available = false;
    std::vector<Case> cases = {
        {"the mode it has", wide, Mode::wide3440x1440, Kind::unavailableDisplay},
        {"not a wide mode", wide, Mode::standard, Kind::unavailableDisplay},
        {"not the wide display", right, Mode::wide2560x1080, Kind::unavailableDisplay},
        {"a row not available", unavailable, Mode::wide2560x1080, Kind::unavailableDisplay},
        {"a row not where the display is", stale, Mode::wide2560x1080, Kind::unavailableDisplay},
        // Larger at its corner it would cover the right neighbour; at its right edge, the panel.
        {"no place keeps the arrangement", wide, Mode::wide5120x1440, Kind::wideResizeWouldChangeLayout},
    };
    for (const auto& c : cases) {
        auto handle = spawn(queue, workspace->resizeWideConfirmed(c.display, c.mode, authorizer(0), nullptr));
        finish(handle);
        EXPECT_EQ(outcome(handle), failure(c.kind)) << c.name;
    }
    EXPECT_EQ(authorizations, 0);
    EXPECT_EQ(system->appliedSettings().size(), applied);
    EXPECT_EQ(row(wide.id), wide);
    EXPECT_FALSE(workspace->isResizingWide());

    // While another workspace operation runs, the resize does not wait for it.
    auto addition = spawn(queue, workspace->addConfirmed(Mode::standard, false, nullptr, nullptr, nullptr));
    queue.runUntilIdle();
    ASSERT_FALSE(addition.isFinished());
    auto handle = spawn(queue, workspace->resizeWideConfirmed(wide, Mode::wide2560x1080, nullptr, nullptr));
    queue.runUntilIdle();
    EXPECT_EQ(outcome(handle), failure(Kind::creationInProgress));
    finish(addition);
}

TEST_F(WideResizeTest, ADisplayLeftAtItsOldCornerIsMovedOnceToItsRightEdge) {
    Display wide = wideLeftOfPanel();
    std::size_t configurations = system->completedConfigurations();
    auto handle = resize(wide.id, Mode::wide2560x1080);
    finish(handle);
    Display resized = handle.result();
    EXPECT_EQ(resized.bounds, (Rect{{-2560, 0}, {2560, 1080}}));
    EXPECT_EQ(shown(wide.displayID), resized.bounds);
    EXPECT_EQ(system->completedConfigurations(), configurations + 1);

    // Larger, it would cover the panel at its corner: the right edge stays on the panel's left edge.
    auto larger = resize(wide.id, Mode::wide5120x1440);
    finish(larger);
    EXPECT_EQ(larger.result().bounds, (Rect{{-5120, 0}, {5120, 1440}}));
    EXPECT_EQ(shown(panel).origin, (Point{0, 0}));
}

TEST_F(WideResizeTest, ASecondDeviationIsNotCorrectedAndThePreviousModeIsProvenBack) {
    Display wide = wideLeftOfPanel();
    std::size_t configurations = system->completedConfigurations();
    auto handle = resize(wide.id, Mode::wide2560x1080);
    queue.runUntilIdle();  // the first poll found it at its old corner and moved it
    ASSERT_EQ(shown(wide.displayID).origin, (Point{-2560, 0}));
    EXPECT_EQ(system->completedConfigurations(), configurations + 1);
    place(wide.displayID, {-3440, 0});  // and the system puts it back there
    finish(handle);
    EXPECT_EQ(outcome(handle), failure(Kind::settingsRejected));
    // The rollback found the display at its old corner and only had to apply the old mode there.
    EXPECT_EQ(system->completedConfigurations(), configurations + 1);
    EXPECT_EQ(shown(wide.displayID), (Rect{{-3440, 0}, {3440, 1440}}));
    EXPECT_EQ(row(wide.id), wide);
    EXPECT_FALSE(workspace->isResizingWide());
}

TEST_F(WideResizeTest, OwnDisplaysPushedAsideAreReinsertedThroughTheBackAndForth) {
    // From left to right: the wide display, one of ours, the panel.
    Display wide = add(Mode::wide3440x1440);
    Display middle = add(Mode::standard);
    place(middle.displayID, {-1920, 0});
    place(wide.displayID, {-5360, 0});
    wide = row(wide.id);
    std::size_t configurations = system->completedConfigurations();

    // The system shows the larger display at its old corner and pushes ours out of its way.
    bool pushed = false;
    auto subscription = system->observeChanges([&] {
        if (!pushed && shown(wide.displayID).size.width == 5120) {
            pushed = true;
            system->move(middle.displayID, {3200, 0});
        }
    });
    auto handle = resize(wide.id, Mode::wide5120x1440);
    queue.runUntilIdle();
    ASSERT_TRUE(pushed);
    // The first poll put both back in one transaction.
    EXPECT_EQ(system->completedConfigurations(), configurations + 1);
    EXPECT_EQ(shown(wide.displayID).origin, (Point{-7040, 0}));
    EXPECT_EQ(shown(middle.displayID).origin, (Point{-1920, 0}));

    // The system then goes back and forth between what it showed and what was asked for: neither
    // poll counts as a change, and a settling poll between two confirming ones does not break them.
    auto found = [&] {
        system->move(middle.displayID, {3200, 0});
        system->move(wide.displayID, {-5360, 0});
    };
    auto asked = [&] {
        system->move(wide.displayID, {-7040, 0});
        system->move(middle.displayID, {-1920, 0});
    };
    found();
    queue.advance(0.125);
    asked();
    queue.advance(0.125);  // confirms once
    system->move(middle.displayID, {3200, 0});  // half way back
    queue.advance(0.125);
    EXPECT_FALSE(handle.isFinished());
    system->move(middle.displayID, {-1920, 0});
    queue.advance(0.125);  // confirms again: the first confirmation is done
    queue.advance(0.125);  // and the second, with nothing left to settle, two alike polls later
    ASSERT_TRUE(handle.isFinished());
    Display resized = handle.result();
    EXPECT_EQ(resized.bounds, (Rect{{-7040, 0}, {5120, 1440}}));
    EXPECT_EQ(shown(middle.displayID).origin, (Point{-1920, 0}));
    EXPECT_EQ(shown(panel).origin, (Point{0, 0}));
    EXPECT_EQ(system->completedConfigurations(), configurations + 1);
}

TEST_F(WideResizeTest, AMovedNeighbourThatNoReinsertionExplainsEndsTheConfirmation) {
    Display wide = add(Mode::wide3440x1440);
    auto other = sim::SimDisplaySystem::monitor("Other", 2);
    other.origin = Point{0, 1080};
    DisplayID below = system->plugIn(other);
    queue.runUntilIdle();
    auto read = spawn(queue, workspace->readAdditionTopology(queue.now() + 5, {wide.displayID}));
    finish(read);
    auto baseline = read.result().snapshot.topology;
    auto target = WideResizeConfirmation::target(*workspace, wide.id);
    ASSERT_TRUE(target);
    displays::VirtualDisplayRuntime::configure(*target->native, target->slot, Mode::wide2560x1080);
    place(below, {-1920, 0});
    auto handle = spawn(queue, WideResizeConfirmation::confirm(workspace, *target, Mode::wide2560x1080, baseline,
                                                               displays::LayoutOrigin{1920, 0}, {}, nullptr));
    finish(handle);
    EXPECT_EQ(outcome(handle), failure(Kind::changedExistingDisplay));

    // Put back, with nothing to correct and nothing that changes, it is proven in two polls.
    place(below, {0, 1080});
    auto again = spawn(queue, WideResizeConfirmation::confirm(workspace, *target, Mode::wide2560x1080, baseline,
                                                              std::nullopt, {}, nullptr));
    queue.runUntilIdle();
    queue.advance(0.125);
    ASSERT_TRUE(again.isFinished());
    EXPECT_EQ(again.result().bounds, (Rect{{1920, 0}, {2560, 1080}}));
}

// A confirmation acting on the wide display right of the panel, already switched to 2560x1080, with
// nothing to correct.
class WideResizeConfirmationTest : public WideResizeTest {
protected:
    void SetUp() override {
        WideResizeTest::SetUp();
        wide = add(Mode::wide3440x1440);
        auto read = spawn(queue, workspace->readAdditionTopology(queue.now() + 5, {wide.displayID}));
        finish(read);
        baseline = read.result().snapshot.topology;
        auto found = WideResizeConfirmation::target(*workspace, wide.id);
        ASSERT_TRUE(found);
        target = *found;
        displays::VirtualDisplayRuntime::configure(*target.native, target.slot, Mode::wide2560x1080);
        queue.runUntilIdle();
    }
    TaskHandle<displays::ExistingDisplay> confirm(Mode mode) {
        return spawn(queue, WideResizeConfirmation::confirm(workspace, target, mode, baseline, std::nullopt, {}, nullptr));
    }
    Display wide;
    displays::AdditionTopology baseline;
    displays::WideDisplayTarget target;
};

TEST_F(WideResizeConfirmationTest, TwoPollsOneIntervalApartProveTheModeAndNoneLandsWithinTheDeadline) {
    auto proven = confirm(Mode::wide2560x1080);
    queue.runUntilIdle();
    queue.advance(0.124);
    EXPECT_FALSE(proven.isFinished());
    queue.advance(0.001);
    ASSERT_TRUE(proven.isFinished());
    EXPECT_EQ(proven.result().bounds, (Rect{{1920, 0}, {2560, 1080}}));

    // A mode the display never shows: the polls go on until the deadline, and not a poll longer.
    double start = queue.now();
    auto never = confirm(Mode::wide3840x1080);
    queue.runUntilIdle();
    queue.advance(4.99);
    EXPECT_FALSE(never.isFinished());
    queue.advance(0.01);
    ASSERT_TRUE(never.isFinished());
    EXPECT_EQ(outcome(never), failure(Kind::settingsRejected));
    EXPECT_DOUBLE_EQ(queue.now() - start, 5.0);
}

TEST_F(WideResizeConfirmationTest, TwoConfirmingPollsThatDifferProveNothingUntilTwoInARowAreAlike) {
    // Two 2560x1080 modes that both pass as the preset; the system switches between them.
    system->setModes(wide.displayID, {sim::SimDisplaySystem::mode(2560, 1080, 60),
                                      sim::SimDisplaySystem::mode(2560, 1080, 60.5)});
    queue.runUntilIdle();
    auto modes = system->modes(wide.displayID);
    ASSERT_EQ(modes.size(), 2u);
    auto handle = confirm(Mode::wide2560x1080);
    queue.runUntilIdle();  // the first poll confirms the 60 Hz mode
    system->switchMode(wide.displayID, modes[1].id);
    queue.advance(0.125);  // the second, the other one
    EXPECT_FALSE(handle.isFinished());
    queue.advance(0.125);  // the third, the other one again
    ASSERT_TRUE(handle.isFinished());
    EXPECT_EQ(handle.result().modeID, modes[1].id);
    EXPECT_EQ(handle.result().refreshRate, 60.5);
}

TEST_F(WideResizeTest, TheUsersRearrangementDuringTheResizeLeavesTheDisplayFailed) {
    Display wide = add(Mode::wide3440x1440);
    DisplayID other = system->plugIn(sim::SimDisplaySystem::monitor("Other", 2));  // right of the wide display
    system->move(other, {0, 1080});
    queue.runUntilIdle();
    wide = row(wide.id);
    bool moved = false;
    auto handle = resize(wide.id, Mode::wide2560x1080, [&] {
        // Right after the caller allowed the change, the user drags the other monitor aside.
        if (!moved) system->move(other, {-1920, 0});
        moved = true;
    });
    finish(handle);
    EXPECT_EQ(outcome(handle), failure(Kind::wideResizeRollbackUnconfirmed));
    Display failed = row(wide.id);
    EXPECT_FALSE(failed.available);
    EXPECT_TRUE(failed.confirmationFailed);
    EXPECT_EQ(failed.mode, Mode::wide3440x1440);
    EXPECT_FALSE(workspace->isResizingWide());
    EXPECT_EQ(takeEvents().back(), "invalidated:Pelmora V1 3440x1440");
}

// Each point at which the caller may stop the resize, and its own preparation failing: before the
// change nothing is touched; afterwards the previous mode is put back and proven, then the caller's
// own error is reported.
TEST_F(WideResizeTest, ACallerRefusalAtEachPointRollsBackOnceTheDisplayWasTouched) {
    Display wide = wideLeftOfPanel();
    struct Case {
        int refuseAt;  // 0: the preparation fails instead
        std::string expected;
        bool touched;
    };
    for (const auto& c : std::vector<Case>{{1, "refused 1", false},
                                           {2, "refused 2", true},  // inside the correction to the right edge
                                           {3, "refused 3", true},
                                           {4, "refused 4", true},
                                           {0, "preparation", true}}) {
        SCOPED_TRACE(c.expected);
        authorizations = 0;
        std::size_t applied = system->appliedSettings().size();
        auto prepared = std::make_shared<bool>(false);
        std::function<Task<void>()> prepare;
        if (c.refuseAt == 0) prepare = [prepared] { return failPreparation(prepared); };
        auto handle = resize(wide.id, Mode::wide2560x1080, authorizer(c.refuseAt), prepare);
        finish(handle);
        if (c.refuseAt == 0) {
            EXPECT_TRUE(*prepared);
            EXPECT_THROW(handle.result(), std::runtime_error);
        } else {
            EXPECT_EQ(outcome(handle), c.expected);
        }
        // Touched: the new mode, then the previous one again.
        EXPECT_EQ(system->appliedSettings().size(), applied + (c.touched ? 2 : 0));
        EXPECT_EQ(shown(wide.displayID), (Rect{{-3440, 0}, {3440, 1440}}));
        EXPECT_EQ(row(wide.id), wide);
        EXPECT_FALSE(workspace->isResizingWide());
    }
}

TEST_F(WideResizeTest, ACallerCancelledDuringTheRollbackStillWaitsForIt) {
    Display wide = wideLeftOfPanel();
    auto prepared = std::make_shared<bool>(false);
    auto handle = resize(wide.id, Mode::wide2560x1080, nullptr, [prepared] { return failPreparation(prepared); });
    for (int i = 0; i < 40 && !*prepared; ++i) queue.advance(0.125);
    ASSERT_TRUE(*prepared);
    queue.runUntilIdle();  // the rollback has applied the old mode and waits for its proof
    ASSERT_FALSE(handle.isFinished());
    EXPECT_EQ(shown(wide.displayID).size, (Size{3440, 1440}));
    handle.cancel();
    queue.runUntilIdle();
    EXPECT_FALSE(handle.isFinished());
    EXPECT_TRUE(workspace->isResizingWide());
    finish(handle);
    EXPECT_THROW(handle.result(), std::runtime_error);  // the preparation's error, after a proven rollback
    EXPECT_EQ(shown(wide.displayID), (Rect{{-3440, 0}, {3440, 1440}}));
    EXPECT_EQ(row(wide.id), wide);
    EXPECT_TRUE(row(wide.id).available);
    EXPECT_FALSE(workspace->isResizingWide());
}

}  // namespace
}  // namespace quendrift
