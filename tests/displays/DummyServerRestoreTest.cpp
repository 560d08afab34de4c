// A saved arrangement restored on a real X server (Xorg with the dummy driver): three displays made one
// after the other as a restore batch, proven on the server's own list, and moved by one transaction to
// the saved origins, where another client sees them. The scripted faults stay with the simulated
// computer (RestoreReadsTest, RestoreBatchTest).

#include "core/StoredDefaults.hpp"
#include "displays/RestoreBatch.hpp"
#include "platform/linux/x11/RandrState.hpp"
#include "platform/linux/x11/X11DisplaySystem.hpp"
#include "support/XorgDummy.hpp"

#include "DummyServerRig.hpp"
#include "WorkspaceRig.hpp"

#include <limits>

namespace quendrift {
namespace {

using namespace displays;
using Entry = WorkspaceTestAccess::Entry;
using Slot = Profile::Slot;

class DummyServerRestoreTest : public DummyServerRig {
protected:
    // Where another client sees the agent's outputs, by name.
    std::map<std::string, Point> agentOrigins() {
        auto observer = platform::x11::XcbConnection::open(server->display());
        auto state = platform::x11::RandrState::read(*observer);
        std::map<std::string, Point> origins;
        if (state)
            for (const auto& o : state->outputs)
                if (o.identity) origins[o.identity->name] = system->display(o.id)->bounds.origin;
        return origins;
    }
    static Task<Entry> ready(Entry entry) { co_return entry; }
};

TEST_F(DummyServerRestoreTest, ThreeDisplaysPlacedByOneTransactionLandAtTheSavedOrigins) {
    auto environment = workspace->restoreEnvironment();
    int transactions = 0;
    auto apply = environment.applyLayout;
    environment.applyLayout = [&](const std::vector<LayoutPlacement>& placements, const std::function<void()>& validate) {
        ++transactions;
        apply(placements, validate);
    };

    auto first = spawn(queue, RestoreReads::readRestoreSnapshot(environment, {}, true, false,
                                                                std::numeric_limits<double>::infinity()));
    finish(first);
    auto snapshot = first.result().snapshot;
    AdditionTopology baseline = snapshot.topology;
    auto primary = ProfileLayout::layoutPrimary(baseline, snapshot.physicalDisplayID, {});

    // Saved: V1 below the monitor, V2 right of V1, V3 right of the monitor above V2. Each display first
    // appears right of everything, so every one of them has to move.
    Profile profile;
    profile.version = 2;
    for (std::int64_t n : {3, 1, 2}) profile.slots.push_back({n, Uuid::random(), Mode::standard});
    profile.layout = SavedLayout{primary.second, {{1, {0, 1080}}, {2, {1920, 1080}}, {3, {1920, 0}}}};
    ASSERT_NO_THROW(ProfileLayout::validateLayout(profile, primary.second));
    auto ascending = profile.slots;
    std::sort(ascending.begin(), ascending.end(), [](const Slot& a, const Slot& b) { return a.number < b.number; });

    std::function<Task<Entry>(const Slot&, const std::vector<Entry>&)> allocate =
        [this](const Slot& slot, const std::vector<Entry>&) {
            return ready(WorkspaceTestAccess::make(*workspace, slot.number, slot.mode, slot.logicalID));
        };
    std::function<Task<std::optional<RestoreConfirmation>>(const std::vector<Entry>&, double)> confirm =
        [&](const std::vector<Entry>& entries, double deadline) {
            std::vector<RestoredDisplay> displays;
            for (const auto& e : entries) displays.push_back({{{e.slot, e.id, e.mode}, e.displayID, e.model, e.serial}, e.native});
            return RestoreBatch::confirmRestore(environment, displays, baseline, true, profile, primary, deadline);
        };
    std::vector<Entry> kept;
    std::function<RestoreConfirmation(std::vector<Entry>, RestoreConfirmation)> publish =
        [&](std::vector<Entry> entries, RestoreConfirmation proof) {
            kept = std::move(entries);
            return proof;
        };
    auto batch = spawn(queue, RestoreBatch::restoreProfileBatch<Entry, RestoreConfirmation, RestoreConfirmation>(
                                  ascending, allocate, confirm, publish));
    finish(batch);
    ASSERT_EQ(batch.error(), nullptr) << RestoreReads::kindOf(batch.error()).has_value();
    auto proof = batch.result();

    EXPECT_EQ(transactions, 1);
    ASSERT_EQ(kept.size(), 3u);
    std::map<std::string, Point> expected = {
        {"Pelmora V1", {0, 1080}}, {"Pelmora V2", {1920, 1080}}, {"Pelmora V3", {1920, 0}}};
    EXPECT_EQ(agentOrigins(), expected);
    for (const auto& e : kept) {
        EXPECT_EQ(proof.displays.at(e.displayID).bounds.origin, profile.layout->origins.at(e.slot).point());
        EXPECT_EQ(proof.displays.at(e.displayID).bounds.size, (Size{1920, 1080}));
    }
    // The monitor stayed where it was.
    EXPECT_EQ(system->display(primary.first)->bounds, baseline.displays.at(primary.first).bounds);

    kept.clear();
    queue.runUntilIdle();
    EXPECT_TRUE(agentOrigins().empty());
}

// What the user does: arranges three displays, saves, removes them, and after a restart of the agent
// gets the same modes back at the same places.
TEST_F(DummyServerRestoreTest, ASavedArrangementComesBackAfterARestart) {
    workspace.reset();
    auto folder = dir / "agent";
    auto startAgent = [&] {
        VirtualDisplayWorkspace::Options options;
        options.creationLockPath = dir / ".Quendrift-workspace-creation.lock";
        return VirtualDisplayWorkspace::make(queue, system, std::make_shared<StoredDefaults>(LocalFiles(folder)),
                                             std::move(options));
    };
    auto agent = startAgent();
    std::vector<VirtualDisplayWorkspace::Display> made;
    for (Mode mode : {Mode::standard, Mode::widescreen, Mode::portrait}) {
        auto add = spawn(queue, agent->addConfirmed(mode, false, nullptr, nullptr, nullptr));
        finish(add);
        ASSERT_EQ(add.error(), nullptr) << std::string(mode.rawValue());
        made.push_back(add.result());
    }
    // V1 under the monitor, V2 (1920 × 1200) right of it, V3 (portrait) under V2 and right of V1.
    std::map<std::string, Point> arranged = {
        {"Pelmora V1", {0, 1080}}, {"Pelmora V2", {1920, 0}}, {"Pelmora V3", {1920, 1200}}};
    agent->applyDisplayOrigins({{1, made[0].displayID, {0, 1080}}, {2, made[1].displayID, {1920, 0}},
                                {3, made[2].displayID, {1920, 1200}}},
                               nullptr);
    queue.advance(0.5);
    ASSERT_EQ(agentOrigins(), arranged);

    auto save = spawn(queue, agent->saveProfile());
    finish(save);
    ASSERT_EQ(save.error(), nullptr) << RestoreReads::kindOf(save.error()).has_value();
    EXPECT_EQ(save.result(), ProfileSaveOutcome::layoutSaved);

    std::vector<Uuid> ids;
    for (const auto& d : made) ids.push_back(d.id);
    auto removal = spawn(queue, agent->removeAndConfirm(ids, nullptr));
    finish(removal);
    EXPECT_EQ(removal.result().confirmed, 3);
    EXPECT_TRUE(agentOrigins().empty());

    // A new agent reads what the old one stored on disk.
    agent.reset();
    agent = startAgent();
    ASSERT_TRUE(agent->savedProfile());
    auto restore = spawn(queue, agent->restoreSavedProfile());
    finish(restore);
    ASSERT_EQ(restore.error(), nullptr) << RestoreReads::kindOf(restore.error()).has_value();
    auto rows = restore.result();
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i].id, made[i].id);
        EXPECT_EQ(rows[i].mode, made[i].mode);
        EXPECT_EQ(rows[i].bounds.size, made[i].bounds.size);
        EXPECT_TRUE(rows[i].available);
    }
    EXPECT_EQ(agentOrigins(), arranged);
    StoredDefaults reread{LocalFiles(folder)};
    std::map<std::int64_t, Uuid> identifiers = {{1, made[0].id}, {2, made[1].id}, {3, made[2].id}};
    EXPECT_EQ(WorkspaceSerials::storedIdentifiers(reread), identifiers);
}

}  // namespace
}  // namespace quendrift
