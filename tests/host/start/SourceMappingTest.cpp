// The check of a session's approved display: what passes, what is adopted, what is re-checked and what
// ends the share.

#include "host/ShareRig.hpp"

#include "host/Texts.hpp"
#include "support/LogRecorder.hpp"

namespace quendrift {
namespace {

using testing::RecordingPeer;
using testing::ShareRig;

// Checks the host's verdict on a session whose source changed after it was approved. A test makes
// a session through `sharing`, alters the simulated displays, calls `validateSourceMapping` or
// lets the queue run it, then reads the outcome from the session, its recording peer and the
// host's published state. The order matters: the session carries the mapping its source had when
// it was made, so a change made earlier would be part of what was approved. `second` is a physical
// display beside the main one; own displays come from `ownDisplay` and are tied to a live epoch.
struct SourceMapping : ::testing::Test, ShareRig {
    platform::DisplayID second = 0;
    void SetUp() override {
        startWithDisplay();
        second = plugInDisplay("Side", 2);
        // Work queued by the plug-in runs out here, before a test makes its session.
        queue.runUntilIdle();
    }
    // A publishing session on `source` for a recording peer.
    std::shared_ptr<Host::Session> sharing(const CaptureSource& source, WorkspacePanel panel = WorkspacePanel::primary,
                                           std::optional<Uuid> epoch = std::nullopt, bool publishing = true) {
        auto s = session(std::make_shared<RecordingPeer>(), source, panel, epoch);
        // Publishing is set explicitly both ways because the verdict depends on it: an own
        // display's move is adopted while publishing and ends the share otherwise.
        if (publishing) s->readiness().startPublishing(); else s->readiness().stopPublishing();
        return s;
    }
    // The cast is unchecked, so the session must have been made with a `RecordingPeer`, as
    // `sharing` does.
    const RecordingPeer& peerOf(const Host::Session& s) { return static_cast<const RecordingPeer&>(*s.peer()); }
};

TEST_F(SourceMapping, WhatPassesAndWhatEndsTheShare) {
    struct Case {
        const char* name;
        // Makes the session and then changes the computer; the session it made.
        std::function<std::shared_ptr<Host::Session>(SourceMapping&)> scenario;
        bool passes;
    };
    // The cases run in order on one fixture and do not restore `second`: its position, mode and
    // rotation carry over. Each scenario builds its source afresh, so the state left by the cases
    // before becomes the approved one.
    const std::vector<Case> cases = {
        {"an unchanged physical display", [](SourceMapping& t) { return t.sharing(t.displaySource(t.second)); }, true},
        {"a physical display moved",
         [](SourceMapping& t) {
             auto s = t.sharing(t.displaySource(t.second));
             t.computer.displays->move(t.second, {1920, 300});
             return s;
         },
         false},
        {"a physical display in another mode",
         [](SourceMapping& t) {
             auto s = t.sharing(t.displaySource(t.second));
             t.computer.displays->setModes(t.second, {sim::SimDisplaySystem::mode(1280, 720)});
             return s;
         },
         false},
        {"a physical display rotated",
         [](SourceMapping& t) {
             auto s = t.sharing(t.displaySource(t.second));
             t.computer.displays->setRotation(t.second, 90);
             return s;
         },
         false},
        {"a window", [](SourceMapping& t) {
             t.openWindow(40, 700);
             return t.sharing(t.windowSource(40));
         },
         true},
        {"the display the agent made its mirror source, unmoved",
         [](SourceMapping& t) {
             t.host->ownedMirror().set(t.second);
             return t.sharing(t.displaySource(t.second));
         },
         true},
        {"the display the agent made its mirror source, moved",
         [](SourceMapping& t) {
             // Being the agent's mirror source does not excuse a move: the case fails just like
             // the unmarked display that moved.
             t.host->ownedMirror().set(t.second);
             auto s = t.sharing(t.displaySource(t.second));
             // The y of 600 differs from the 300 set by the earlier move, so this is a real
             // change; moving to 300 again could leave the geometry as approved.
             t.computer.displays->move(t.second, {1920, 600});  // wherever the cases before left it
             return s;
         },
         false},
        {"an own display moved while published",
         [](SourceMapping& t) {
             auto own = t.ownDisplay(7, {1920, 1080});
             auto s = t.sharing(t.displaySource(own), WorkspacePanel::primary, t.liveEpoch(own));
             t.computer.displays->move(own, {1920, 0});
             return s;
         },
         true},
        {"an own display moved before it was published",
         [](SourceMapping& t) {
             auto own = t.ownDisplay(7, {1920, 1080});
             // The last argument leaves the session unpublished. The move below is the same as in
             // the case before, so this flag alone turns the verdict.
             auto s = t.sharing(t.displaySource(own), WorkspacePanel::primary, t.liveEpoch(own), false);
             t.computer.displays->move(own, {1920, 0});
             return s;
         },
         false},
        {"an own display made again (new epoch), unmoved",
         [](SourceMapping& t) {
             auto own = t.ownDisplay(7, {1920, 1080});
             auto s = t.sharing(t.displaySource(own), WorkspacePanel::primary, t.liveEpoch(own));
             // The geometry stays the same and the epoch changes, which shows that matching bounds
             // are not enough for an own display.
             t.remakeWorkspaceDisplay(own);
             return s;
         },
         false},
        {"an own display whose live entry is gone",
         [](SourceMapping& t) {
             auto own = t.ownDisplay(7, {1920, 1080});
             auto s = t.sharing(t.displaySource(own), WorkspacePanel::primary, t.liveEpoch(own));
             // With the live entry gone there is no current epoch to hold against the approved
             // one, and the check fails.
             t.host->workspaceDisplays().forget(own);
             return s;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that passes leaves its session registered, so the slot is emptied before the next
        // one.
        probe().session() = nullptr;
        // The mirror mark would otherwise carry over from the two mirror source cases into the own
        // display cases.
        host->ownedMirror().set(std::nullopt);
        auto s = c.scenario(*this);
        EXPECT_EQ(host->validateSourceMapping(s), c.passes);
        if (c.passes) {
            EXPECT_EQ(host->session(), s);
            EXPECT_FALSE(peerOf(*s).closed());
        } else {
            EXPECT_FALSE(host->session()) << "the whole share ends";
            EXPECT_EQ(peerOf(*s).closedImmediately, std::optional<bool>(true)) << "a LAN viewer is closed at once";
            EXPECT_EQ(*host->published().notice, texts::host::displayArrangementChanged);
        }
    }
}

TEST_F(SourceMapping, AnAdoptedMoveBecomesTheApprovedGeometryAndKeepsOnlyMatchingPreapprovals) {
    auto own = ownDisplay(7, {1920, 1080});
    auto s = sharing(displaySource(own), WorkspacePanel::second, liveEpoch(own));
    // A first panel runs beside panel 2, so the session under test is an additional one.
    probe().session() = sharing(displaySource(display));
    // This is a copy taken before the move. It serves as the mapping of both pre-approvals and as
    // the size to compare with afterwards.
    auto before = *s->input()->displayMapping();
    // Two pre-approvals of the display: one made for it at the same epoch, one for an earlier incarnation.
    WorkspacePreapproval current{Uuid::random(), "DEVICE-1", WorkspacePanel::third, "Pelmora V1", own, before, liveEpoch(own)};
    // The copy differs in id and epoch alone, so the epoch must be what drops it, and the id tells
    // which of the two survived.
    WorkspacePreapproval earlier = current;
    earlier.id = Uuid::random();
    earlier.nativeEpoch = Uuid::random();
    probe().published().workspacePreapprovals = {current, earlier};

    computer.displays->move(own, {1920, 0});
    EXPECT_TRUE(host->validateSourceMapping(s));
    ASSERT_TRUE(s->input()->displayMapping());
    // The session's own mapping now holds the new origin, while the size stays at the approved
    // one.
    EXPECT_EQ(s->input()->displayMapping()->bounds.origin, (Point{1920, 0}));
    EXPECT_EQ(s->input()->displayMapping()->bounds.size, before.bounds.size);
    ASSERT_EQ(host->published().workspacePreapprovals->size(), 1u);
    EXPECT_EQ(host->published().workspacePreapprovals->front().id, current.id);
    EXPECT_TRUE(host->isActive(s));
}

TEST_F(SourceMapping, AChangedMirroringBlocksTheDevicesResumeOnlyForThePrimaryPanel) {
    for (auto panel : {WorkspacePanel::primary, WorkspacePanel::second}) {
        SCOPED_TRACE(panel.rawValue());
        // The first pass leaves `second` mirroring the main display. Undoing that lets the next
        // session be approved unmirrored, so that the mirroring below is a change again.
        computer.displays->mirror(second, platform::nullDisplay);
        // A fresh resume state keeps the block made in the primary pass from showing up in the
        // pass for panel 2.
        host->sessionResume() = SessionResume();
        // For panel 2 a first session has to exist, or there would be nothing to show that the
        // rest of the share survives.
        probe().session() = panel == WorkspacePanel::primary ? nullptr : sharing(displaySource(display));
        auto s = sharing(displaySource(second), panel);
        computer.displays->mirror(second, display);
        EXPECT_FALSE(host->validateSourceMapping(s));
        EXPECT_FALSE(host->isActive(s));
        auto block = host->sessionResume().blockedBy("DEVICE-1", true);
        EXPECT_EQ(block.has_value(), panel == WorkspacePanel::primary);
        EXPECT_EQ(host->session() != nullptr, panel != WorkspacePanel::primary) << "only an additional panel ends alone";
    }
}

// The display offers its mode twice: once as it should be, once without a refresh rate (a mode that
// cannot be read yet).
struct UnreadableMode : SourceMapping {
    platform::DisplayID own = 0;
    std::int32_t readable = 0, unreadable = 0;
    std::shared_ptr<Host::Session> s;
    void SetUp() override {
        SourceMapping::SetUp();
        // The third argument of the second mode is its refresh rate, 0; the size is equal, so the
        // two modes differ in readability and not in geometry.
        own = ownDisplay(7, {1920, 1080}, {sim::SimDisplaySystem::mode(1920, 1080), sim::SimDisplaySystem::mode(1920, 1080, 0)});
        // The ids are read by position: index 0 is the first mode passed to `ownDisplay`, index 1
        // the one without a refresh rate.
        readable = computer.displays->modes(own)[0].id;
        unreadable = computer.displays->modes(own)[1].id;
        s = sharing(displaySource(own), WorkspacePanel::primary, liveEpoch(own), false);
        // The change notification runs the check once and schedules its re-check.
        computer.displays->switchMode(own, unreadable);
        // Idle work runs without virtual time passing, so the re-check half a second later stays
        // pending and the count stands at 1.
        queue.runUntilIdle();
    }
};

TEST_F(UnreadableMode, IsRecheckedTenTimesHalfASecondApartThenEndsTheShare) {
    EXPECT_EQ(s->displays().unknownModeRechecks(), 1);
    // Nine steps of 0.5 s take the count from 1 to 10, so the session is still active after 4.5 s;
    // the step after the loop, at 5 s, ends it.
    for (int recheck = 2; recheck <= 10; ++recheck) {
        queue.advance(0.5);
        EXPECT_TRUE(host->isActive(s)) << recheck;
        EXPECT_EQ(s->displays().unknownModeRechecks(), recheck);
    }
    // The tenth re-check's own re-check finds the budget spent: the share ends.
    queue.advance(0.5);
    EXPECT_FALSE(host->isActive(s));
    EXPECT_EQ(static_cast<const RecordingPeer&>(*s->peer()).closedImmediately, std::optional<bool>(true));
}

TEST_F(UnreadableMode, AReadableModeAgainPassesAndResetsTheCount) {
    queue.advance(0.5);
    EXPECT_EQ(s->displays().unknownModeRechecks(), 2);
    computer.displays->switchMode(own, readable);
    queue.runUntilIdle();
    EXPECT_TRUE(host->isActive(s));
    EXPECT_EQ(s->displays().unknownModeRechecks(), 0);
    // Ten seconds exceed the 5 s in which an unreadable mode ends the share, so a re-check that
    // went on counting would show here.
    queue.advance(10);
    EXPECT_TRUE(host->isActive(s)) << "the pending re-checks found the display unchanged";
}

TEST_F(SourceMapping, ASessionThatIsNotRegisteredFailsWithoutStoppingAnything) {
    auto primary = sharing(displaySource(display));
    // The session is constructed directly instead of through `sharing`, so the host has no record
    // of it.
    auto stray = std::make_shared<Host::Session>(std::make_shared<RecordingPeer>(), device(),
                                                 inputFor(displaySource(second)), WorkspacePanel::second, false,
                                                 std::nullopt, queue.now());
    // The move gives the check a real reason to fail, yet the registered first panel must stay
    // untouched.
    computer.displays->move(second, {1920, 500});
    EXPECT_FALSE(host->validateSourceMapping(stray));
    EXPECT_EQ(host->session(), primary);
    EXPECT_FALSE(peerOf(*stray).closed());
}

TEST_F(SourceMapping, AChangeIsLoggedWithBothMappings) {
    // The recorder has to exist before the check runs in order to catch its line.
    testing::LogRecorder log;
    auto s = sharing(displaySource(second));
    computer.displays->move(second, {1920, 200});
    EXPECT_FALSE(host->validateSourceMapping(s));
    std::string line;
    // The last matching line is kept; if none matches, `line` stays empty and the assertion below
    // stops the test.
    for (const auto& each : log.lines())
        if (each.category == "source-lookup" && each.message.find("source changed") != std::string::npos) line = each.message;
    ASSERT_FALSE(line.empty());
    EXPECT_NE(line.find("Panel 1 source changed: display=" + std::to_string(second)), std::string::npos) << line;
    // A physical display has no epoch on either side, and two absent epochs count as current. The
    // mapping alone refuses it, even though the session is publishing.
    EXPECT_NE(line.find("epochCurrent=true mappingCurrent=false publishing=true approvedEpoch=- liveEpoch=-"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("before={uuid"), std::string::npos) << line;
    EXPECT_NE(line.find("after={uuid"), std::string::npos) << line;
}

}  // namespace
}  // namespace quendrift
