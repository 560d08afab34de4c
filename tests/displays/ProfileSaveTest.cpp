// Saving the live displays as the profile: the rules that decide what is stored (table), and the save
// through the workspace on the simulated computer.

#include "WorkspaceRig.hpp"

#include "core/StoredDefaults.hpp"

#include "displays/ProfileSave.hpp"
#include "displays/RestoreReads.hpp"
#include "platform/FileDescriptor.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace quendrift {
namespace {

using namespace displays;
using Kind = WorkspaceFailure::Kind;
using Outcome = ProfileSaveOutcome;
using Mode = VirtualDisplayWorkspace::Mode;

std::optional<Kind> kindOf(const std::exception_ptr& error) { return error ? RestoreReads::kindOf(error) : std::nullopt; }

// Pixels equal points and the rate is 60, so the display reads as showing an unscaled mode. Tests
// then spoil single fields of it.
ExistingDisplay shownAs(std::string identity, Rect bounds) {
    ExistingDisplay d;
    d.identity = std::move(identity);
    d.bounds = bounds;
    d.modeID = 3;
    d.pixelWidth = std::int64_t(bounds.size.width);
    d.pixelHeight = std::int64_t(bounds.size.height);
    d.refreshRate = 60;
    d.active = true;
    return d;
}

// Must agree with display 1 in SaveRead's topology, because it is the primary screen expected in a
// captured layout.
const LayoutScreen panelScreen{"PANEL", {{0, 0}, {1920, 1080}}, 1920, 1080, 60, 0};

// Everything one save decision takes as input. As constructed it can be captured in full: two
// proven displays beside a physical main one. A case changes what it needs and leaves the rest
// valid.
struct SaveRead {
    std::vector<ProfileSaveTarget> targets;
    std::vector<ProfileSaveTarget> current;
    AdditionTopology topology;
    std::map<std::uint32_t, DisplayIdentity> identities;
    std::optional<std::uint32_t> physical = 1;
    std::optional<Profile> previous;

    SaveRead() {
        targets = {{{1, Uuid::random(), Mode::standard}, 10, 0x4453, 41}, {{2, Uuid::random(), Mode::standard}, 11, 0x4453, 42}};
        // Copied and not built again, because new random ids would make the two lists differ and
        // the save would be refused as changed.
        current = targets;
        topology.primary = 1;
        topology.displays[1] = shownAs("PANEL", {{0, 0}, {1920, 1080}});
        topology.displays[10] = shownAs("V1", {{1920, 0}, {1920, 1080}});
        topology.displays[11] = shownAs("V2", {{0, 1080}, {1920, 1080}});
        // Number and serial must match the targets above: id 10 carries slot 1 with serial 41, id
        // 11 carries slot 2 with serial 42.
        identities[10] = {1, 0x4453, 41};
        identities[11] = {2, 0x4453, 42};
    }
    std::vector<Profile::Slot> slots() const { return {targets[0].slot, targets[1].slot}; }
    // A previous profile of the same slots listed the other way round, arranged as given.
    Profile earlier(std::map<std::int64_t, LayoutOrigin> origins) const {
        // The swapped order shows two things: slots are matched without regard to their order, and
        // a kept profile comes back as it was, not rebuilt from the targets.
        return Profile{2, {targets[1].slot, targets[0].slot}, SavedLayout{panelScreen, std::move(origins)}};
    }
};

TEST(ProfileSaveRulesTest, WhatASaveStores) {
    enum Expect { layout, modes, kept };
    struct Case {
        const char* name;
        std::function<void(SaveRead&)> change;
        Expect expect;
    };
    const Case cases[] = {
        {"capturable", [](SaveRead&) {}, layout},
        {"a second monitor", [](SaveRead& r) { r.topology.displays[2] = shownAs("OTHER", {{-1920, 0}, {1920, 1080}}); }, modes},
        {"no independent physical display", [](SaveRead& r) { r.physical.reset(); }, modes},
        {"an own display as main", [](SaveRead& r) {
             // Both fields name display 10, so the physical display is present and is the main
             // one. What rules out the capture is that 10 is one of the save's own targets.
             r.topology.primary = 10;
             r.physical = 10;
         }, modes},
        {"half a point off", [](SaveRead& r) { r.topology.displays[10].bounds.origin.y = 0.5; }, modes},
        {"not capturable, same slots kept", [](SaveRead& r) {
             r.physical.reset();
             // Slot 2 is at x = -1920 here but at (0, 1080) in the live topology, so the result
             // shows which arrangement was used.
             r.previous = r.earlier({{1, {1920, 0}}, {2, {-1920, 0}}});
         }, kept},
        {"not capturable, the kept arrangement no longer sound", [](SaveRead& r) {
             r.physical.reset();
             // Slot 2 would start at x = 1900, inside the panel, which spans 0 to 1920, and would
             // also cover most of slot 1. An overlapping arrangement is not kept.
             r.previous = r.earlier({{1, {1920, 0}}, {2, {1900, 0}}});
         }, modes},
        {"not capturable, other slots before", [](SaveRead& r) {
             r.physical.reset();
             r.previous = r.earlier({{1, {1920, 0}}, {2, {-1920, 0}}});
             // Index 0 is slot 2, because earlier() lists the slots in reverse. One differing mode
             // is enough for the profiles not to count as the same slots.
             r.previous->slots[0].mode = Mode::widescreen;
         }, modes},
        {"capturable replaces a kept arrangement", [](SaveRead& r) {
             r.previous = r.earlier({{1, {1920, 0}}, {2, {-1920, 0}}});
         }, layout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SaveRead r;
        c.change(r);
        auto [profile, outcome] =
            ProfileSave::verifiedProfileForSave(r.targets, r.current, r.topology, r.identities, r.physical, r.previous);
        switch (c.expect) {
            case layout:
                EXPECT_EQ(outcome, Outcome::layoutSaved);
                // Origins come from the live bounds: display 10 at (1920, 0) gives slot 1, display
                // 11 at (0, 1080) gives slot 2.
                EXPECT_EQ(profile, (Profile{2, r.slots(), SavedLayout{panelScreen, {{1, {1920, 0}}, {2, {0, 1080}}}}}));
                EXPECT_TRUE(Profile::valid(profile));
                break;
            case modes:
                EXPECT_EQ(outcome, Outcome::modesSaved);
                // A profile without an arrangement is written as version 1.
                EXPECT_EQ(profile, (Profile{1, r.slots(), std::nullopt}));
                break;
            case kept:
                EXPECT_EQ(outcome, Outcome::previousLayoutKept);
                EXPECT_EQ(profile, *r.previous);
                break;
        }
    }
}

TEST(ProfileSaveRulesTest, DisplaysThatAreNotProvenRefuseTheSave) {
    struct Case {
        const char* name;
        std::function<void(SaveRead&)> change;
        Kind kind;
    };
    // A difference between targets and current gives profileSaveChanged; the other faults give
    // workspaceNotReady. The rows for no displays and for one slot twice therefore alter both
    // lists alike, or the first check would answer for them.
    const Case cases[] = {
        {"the displays changed during the read", [](SaveRead& r) { r.current.pop_back(); }, Kind::profileSaveChanged},
        {"a mode changed during the read", [](SaveRead& r) { r.current[1].slot.mode = Mode::hiDPI; }, Kind::profileSaveChanged},
        {"no displays", [](SaveRead& r) { r.targets.clear(), r.current.clear(); }, Kind::workspaceNotReady},
        {"another serial on the id", [](SaveRead& r) { r.identities[11].serial = 9; }, Kind::workspaceNotReady},
        {"not one of ours", [](SaveRead& r) { r.identities.erase(11); }, Kind::workspaceNotReady},
        {"no UUID", [](SaveRead& r) { r.topology.displays[11].identity.reset(); }, Kind::workspaceNotReady},
        {"not in its mode", [](SaveRead& r) { r.topology.displays[11].refreshRate = 30; }, Kind::workspaceNotReady},
        {"mirrored", [](SaveRead& r) { r.topology.displays[11].mirrorSource = 1; }, Kind::workspaceNotReady},
        {"one slot twice", [](SaveRead& r) { r.targets[1].slot.number = 1, r.current = r.targets; }, Kind::workspaceNotReady},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SaveRead r;
        c.change(r);
        try {
            ProfileSave::verifiedProfileForSave(r.targets, r.current, r.topology, r.identities, r.physical, r.previous);
            ADD_FAILURE() << "saved";
        } catch (const WorkspaceFailure& failure) {
            EXPECT_EQ(failure.kind(), c.kind);
        }
    }
}

// ---- Through the workspace ------------------------------------------------------------------------

class ProfileSaveTest : public WorkspaceRig {
protected:
    template <class T>
    void finish(const TaskHandle<T>& handle) {
        for (int i = 0; i < 400 && !handle.isFinished(); ++i) queue.advance(0.125);
        ASSERT_TRUE(handle.isFinished());
    }
    Display add(Mode mode = Mode::standard) {
        auto handle = spawn(queue, workspace->addConfirmed(mode, false, nullptr, nullptr, nullptr));
        finish(handle);
        return handle.result();
    }
    // Runs the save to its end and returns the handle, so a refusal can be read from error() while
    // result() would throw it.
    TaskHandle<Outcome> save() {
        auto handle = spawn(queue, workspace->saveProfile());
        finish(handle);
        return handle;
    }
    int reads = 0;
    // Installs a hook that counts system reads and then runs the given action in the middle of the
    // read. A null action only counts, and installing one also removes the previous disturbance.
    void onRead(std::function<void()> during) {
        system->setReadHook([this, during] {
            ++reads;
            if (during) during();
        });
    }
};

TEST_F(ProfileSaveTest, AnArrangementThatCanBeCapturedIsSavedWithTheModesEachTime) {
    auto v1 = add();
    auto v2 = add(Mode::portrait);
    // The second round saves with a profile already stored and must again capture the arrangement,
    // not report the previous one as kept.
    for (int round = 0; round < 2; ++round) {
        auto saved = save();
        ASSERT_EQ(kindOf(saved.error()), std::nullopt);
        EXPECT_EQ(saved.result(), Outcome::layoutSaved);
    }
    auto stored = Profile::load(*defaults);
    ASSERT_TRUE(stored);
    EXPECT_EQ(workspace->savedProfile(), stored);
    EXPECT_EQ(stored->version, 2);
    EXPECT_EQ(stored->slots, (std::vector<Profile::Slot>{{1, v1.id, Mode::standard}, {2, v2.id, Mode::portrait}}));
    // The first display starts at 1920, beside the panel, and is itself 1920 wide, which puts the
    // second at 3840.
    EXPECT_EQ(stored->layout->origins, (std::map<std::int64_t, LayoutOrigin>{{1, {1920, 0}}, {2, {3840, 0}}}));
    EXPECT_EQ(stored->layout->primary.uuid, system->display(panel)->uuid);
}

TEST_F(ProfileSaveTest, ASaveRefusedOrOverTakenByAScreenChangeWritesNothing) {
    sim::SimDisplaySystem::VirtualDisplayScript slow;
    // Three seconds to appear against the half second advanced below keeps the add unfinished, so
    // the save meets a creation in progress.
    slow.appearAfter = 3;
    system->scriptNextVirtualDisplay(slow);
    auto pending = spawn(queue, workspace->addConfirmed(Mode::standard, false, nullptr, nullptr, nullptr));
    queue.advance(0.5);
    ASSERT_FALSE(pending.isFinished());
    onRead(nullptr);
    auto busy = save();
    EXPECT_EQ(kindOf(busy.error()), Kind::creationInProgress);
    finish(pending);

    // Only the notice is sent and no display is altered; a notice during the read is enough to
    // refuse the save.
    onRead([this] { Access::noticeScreenChange(*workspace); });
    reads = 0;
    auto changed = save();
    EXPECT_EQ(kindOf(changed.error()), Kind::profileSaveChanged);
    // Shows that the hook ran, so the refusal came from a change during the read and not from an
    // earlier check.
    EXPECT_GE(reads, 1);
    EXPECT_FALSE(defaults->contains(Profile::defaultsKey));
    EXPECT_FALSE(workspace->savedProfile());

    // A display that goes while the read runs.
    onRead(nullptr);
    auto second = add();
    // The display from the pending add stays, so the workspace is not empty and the refusal is due
    // to the change. The hook outlives this statement, so it holds its own copy of second.
    onRead([this, second] { Access::drop(*workspace, second.id); });
    auto gone = save();
    EXPECT_EQ(kindOf(gone.error()), Kind::profileSaveChanged);
    EXPECT_FALSE(defaults->contains(Profile::defaultsKey));
}

TEST_F(ProfileSaveTest, AnUnconfirmedDisplayRefusesTheSaveBeforeAnyRead) {
    auto v1 = add();
    system->setAwake(v1.displayID, false);  // no longer shows its mode: its confirmation fails
    // 80 steps of 0.125 give the confirmation ten virtual seconds to fail.
    for (int i = 0; i < 80; ++i) queue.advance(0.125);
    ASSERT_FALSE(workspace->displays().at(0).available);
    onRead(nullptr);
    auto refused = save();
    EXPECT_EQ(kindOf(refused.error()), Kind::workspaceNotReady);
    // The workspace refuses on its own record of availability, before it asks the system for
    // anything.
    EXPECT_EQ(reads, 0);

    Access::drop(*workspace, v1.id);
    EXPECT_EQ(kindOf(save().error()), Kind::emptyWorkspace);
}

TEST_F(ProfileSaveTest, ASaveThatCannotBeStoredKeepsThePreviousProfile) {
    auto v1 = add();
    auto first = save();
    ASSERT_EQ(first.result(), Outcome::layoutSaved);
    auto before = defaults->string(Profile::defaultsKey);

    // Moves the display from (1920, 0) to (0, 1080) so that the next profile differs from the
    // stored one. With equal profiles an overwrite would go unnoticed below.
    workspace->applyDisplayOrigins({{1, v1.displayID, {0, 1080}}}, nullptr);
    queue.advance(0.5);
    defaults->failWrites(true);
    auto failed = save();
    try {
        failed.result();
        ADD_FAILURE() << "reported as saved";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind(), Kind::profileSaveFailed);
        EXPECT_STREQ(failure.what(), "가상 화면 설정을 저장하지 못했습니다. 이전에 저장한 설정은 그대로 남아 있습니다.");
    }
    EXPECT_EQ(defaults->string(Profile::defaultsKey), before);
    // The workspace's own copy must stay with the stored one; if it moved ahead, it would show a
    // profile that was not written.
    EXPECT_EQ(workspace->savedProfile(), Profile::decode(*before));

    defaults->failWrites(false);
    EXPECT_EQ(save().result(), Outcome::layoutSaved);
    EXPECT_EQ(workspace->savedProfile()->layout->origins.at(1), (LayoutOrigin{0, 1080}));
}

// ---- The stored file ------------------------------------------------------------------------------

Profile sampleProfile(int slots) {
    Profile p;
    for (int n = 1; n <= slots; ++n) p.slots.push_back({n, Uuid::random(), Mode::standard});
    return p;
}

TEST(ProfileStorageTest, AStoreThatCannotWriteSaysSo) {
    testing::TempDir dir;
    // An ordinary file stands where a parent folder is needed, so the folder below it cannot be
    // created, whatever rights the test runs with.
    std::ofstream(dir / "not-a-folder") << "x";
    StoredDefaults stored{LocalFiles(dir / "not-a-folder" / "agent")};
    sampleProfile(1).store(stored);
    EXPECT_TRUE(stored.lastWriteFailed());

    StoredDefaults good{LocalFiles(dir / "agent")};
    sampleProfile(1).store(good);
    EXPECT_FALSE(good.lastWriteFailed());
}

// A process killed at any moment of writing the profile leaves the one before or the new one, whole.
TEST(ProfileStorageTest, AKillDuringAWriteNeverLeavesATornProfile) {
    testing::TempDir dir;
    const auto folder = dir / "agent";
    // Two profiles of very different lengths, so that a torn file could not read as either.
    const Profile small = sampleProfile(1), large = sampleProfile(400);
    {
        // A whole profile must be on disk before the first kill, since the child may die before
        // its own first replacement is complete.
        StoredDefaults stored{LocalFiles(folder)};
        small.store(stored);
    }
    for (int round = 0; round < 20; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        platform::FileDescriptor readEnd(ready[0]), writeEnd(ready[1]);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            readEnd.reset();
            StoredDefaults stored{LocalFiles(folder)};
            // Even n stores the large profile and odd n the small one, so successive writes
            // replace one length with the other.
            for (int n = 0;; ++n) {
                (n % 2 ? small : large).store(stored);
                char one = 1;
                // The byte is sent once, after store number round % 5. In round 7 that is n = 2, a
                // large store, so the kill falls in the writes from the next small one on.
                if (n == round % 5 && write(writeEnd.get(), &one, 1) != 1) _exit(1);
            }
        }
        // With the parent's copy closed, a child that exits early ends the pipe and read returns
        // 0; otherwise the parent would wait forever.
        writeEnd.reset();
        char one = 0;
        ASSERT_EQ(read(readEnd.get(), &one, 1), 1);  // the child is writing again now
        kill(child, SIGKILL);
        int status = 0;
        // Waiting until the child is gone ensures that nothing is still writing when the file is
        // read back.
        waitpid(child, &status, 0);
        readEnd.reset();
        // False if the child left through _exit(1), in which case the round would not have tested
        // a kill.
        ASSERT_TRUE(WIFSIGNALED(status));

        // A new object reads what is on disk, not values held in memory by an earlier one.
        StoredDefaults reread{LocalFiles(folder)};
        auto loaded = Profile::load(reread);
        ASSERT_TRUE(loaded) << "round " << round;
        EXPECT_TRUE(*loaded == small || *loaded == large) << "round " << round;
    }
}

}  // namespace
}  // namespace quendrift
