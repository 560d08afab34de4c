// A saved arrangement restored on a real X server (Xorg with the dummy driver): three displays made one
// after the other as a restore batch, proven on the server's own list, and moved by one transaction to
// the saved origins, where another client sees them. The scripted faults stay with the simulated
// computer (RestoreReadsTest, RestoreBatchTest).

#include "displays/RestoreBatch.hpp"
#include "platform/x11/RandrState.hpp"
#include "platform/x11/X11DisplaySystem.hpp"
#include "support/XorgDummy.hpp"

#include "WorkspaceRig.hpp"

#include <limits>

namespace quendrift {
namespace {

using namespace displays;
using Mode = VirtualDisplayWorkspace::Mode;
using Entry = WorkspaceTestAccess::Entry;
using Slot = Profile::Slot;

class DummyServerRestoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        server = testing::XorgDummyServer::start(why);
        if (!server) GTEST_SKIP() << why;
        connection = platform::x11::XcbConnection::open(server->display());
        system = std::make_shared<platform::x11::X11DisplaySystem>(queue, connection);
        VirtualDisplayWorkspace::Options options;
        options.creationLockPath = dir / ".Quendrift-workspace-creation.lock";
        workspace = VirtualDisplayWorkspace::make(queue, system, defaults, std::move(options));
    }

    template <class T>
    void finish(const TaskHandle<T>& handle) {
        for (int i = 0; i < 400 && !handle.isFinished(); ++i) queue.advance(0.125);
        ASSERT_TRUE(handle.isFinished());
    }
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

    testing::TempDir dir;
    sim::ManualQueue queue{1000.0};
    std::shared_ptr<sim::MemoryDefaults> defaults = std::make_shared<sim::MemoryDefaults>();
    std::unique_ptr<testing::XorgDummyServer> server;
    std::shared_ptr<platform::x11::XcbConnection> connection;
    std::shared_ptr<platform::x11::X11DisplaySystem> system;
    std::shared_ptr<VirtualDisplayWorkspace> workspace;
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

}  // namespace
}  // namespace quendrift
