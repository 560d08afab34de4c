/*
 * Checks what AdditionSnapshot::read gathers from a simulated display system, and how the
 * workspace's topology read behaves around it. Each test first shapes the simulated system by
 * plugging in, mirroring, failing or renaming displays, then takes a snapshot and compares its
 * identities, topology, candidate observation or physical display. The fixture's mirror record is
 * passed to every direct read, so a test that sets it changes what later reads in that test leave
 * out. The last test goes through the workspace's coroutine instead, so the queue must run before
 * its result can be looked at.
 */
#include "WorkspaceRig.hpp"

namespace quendrift {
namespace {

using displays::AdditionSnapshot;
using displays::OwnedMirrorRecord;
using Kind = VirtualDisplayWorkspace::Failure::Kind;

class AdditionSnapshotTest : public WorkspaceRig {
protected:
    // Passed to each read and empty by default; OwnedMirrorAndPhysicalDisplay fills and clears it
    // to match the mirroring it sets up in the system.
    OwnedMirrorRecord mirror;

    // The monitor's name is always "M", so only vendor, model and serial can make the snapshot
    // recognise it as one of ours.
    platform::DisplayID plugNumbers(std::uint32_t vendor, std::uint32_t model, std::uint32_t serial) {
        auto monitor = sim::SimDisplaySystem::monitor("M", serial);
        monitor.vendor = vendor;
        monitor.model = model;
        return system->plugIn(monitor);
    }
    // Returns nullopt when fn throws nothing. Any other exception type passes through and fails
    // the test, so a wrong error cannot be mistaken for a missing one.
    std::optional<Kind> failureOf(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const VirtualDisplayWorkspace::Failure& failure) {
            return failure.kind();
        }
        return std::nullopt;
    }
};

TEST_F(AdditionSnapshotTest, OwnDisplaysAreRecognisedByTheirNumbers) {
    struct Case {
        std::uint32_t vendor, model, serial;
        std::optional<std::int64_t> slot;
    };
    // Vendor, model and serial must all fit. With model 0x4454 the serial 65540 gives slot 4 but a
    // bare 3 gives none; with model 0x4453 the serial 6 gives slot 2 but 8 gives none. The same 6
    // under another vendor gives none either.
    const Case cases[] = {
        {0x514E, 0x4454, 3, std::nullopt}, {0x514E, 0x4454, 65536 + 4, 4}, {0x514E, 0x4453, 8, std::nullopt},
        {0x514E, 0x4453, 6, 2},           {0x1E6D, 0x4453, 6, std::nullopt},
    };
    std::vector<platform::DisplayID> ids;
    for (const auto& c : cases) ids.push_back(plugNumbers(c.vendor, c.model, c.serial));
    auto snapshot = AdditionSnapshot::read(*system, mirror, std::nullopt, false, {}, nullptr);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto it = snapshot.identities.find(ids[i]);
        // The presence check must be an ASSERT: the lines below dereference the iterator, which
        // may only happen when the entry exists.
        ASSERT_EQ(it != snapshot.identities.end(), cases[i].slot.has_value()) << i;
        if (cases[i].slot) {
            EXPECT_EQ(it->second.slot, *cases[i].slot);
            EXPECT_EQ(it->second.serial, cases[i].serial);
        }
    }
    EXPECT_EQ(snapshot.occupiedSlots(), (std::set<std::int64_t>{2, 4}));
    EXPECT_EQ(snapshot.topology.primary, panel);
    // The panel plus the five plugged displays: a display without a slot still belongs to the
    // topology and is only missing from the identities.
    EXPECT_EQ(snapshot.topology.displays.size(), 6u);
    EXPECT_EQ(snapshot.topology.displays.at(panel).identity, system->display(panel)->uuid);
    EXPECT_EQ(snapshot.topology.displays.at(panel).refreshRate, 60.0);
}

TEST_F(AdditionSnapshotTest, CandidateObservationAndNominalRefresh) {
    std::uint32_t serial = 0x20166F01;
    auto candidate = plugNumbers(0x514E, 0x4453, serial);
    // The listed mode has a rate of 0, so a real rate can come only from the nominal period: 60000
    // / 1001, about 59.94 Hz.
    system->setModes(candidate, {sim::SimDisplaySystem::mode(1920, 1080, 0)});
    system->setNominalRefreshPeriod(candidate, platform::DisplaySystem::RefreshPeriod{1001, 60000, 0});
    auto trace = std::make_shared<displays::WorkspaceTopologyReadTrace>(queue);
    auto snapshot = AdditionSnapshot::read(*system, mirror, AdditionSnapshot::Candidate{candidate, 0x4453, serial}, false,
                                           {}, trace);
    ASSERT_TRUE(snapshot.candidateObservation);
    EXPECT_EQ(snapshot.candidateObservation->refreshRate, 60000.0 / 1001.0);
    EXPECT_TRUE(snapshot.candidateObservation->matches(Mode::standard));
    EXPECT_EQ(snapshot.topology.displays.at(candidate).refreshRate, 0.0);  // not asked to resolve it
    auto names = trace->markers();
    // Markers carry more text after a colon, so only the part before it is compared. The nominal
    // rate is read last, after the rest of the snapshot.
    EXPECT_EQ(names.back().substr(0, names.back().find(':')), "nominal-refresh");

    // Another serial, or inactive: no observation.
    EXPECT_FALSE(AdditionSnapshot::read(*system, mirror, AdditionSnapshot::Candidate{candidate, 0x4453, serial ^ 4}, false,
                                        {}, nullptr)
                     .candidateObservation);
    system->setAwake(candidate, false);
    EXPECT_FALSE(AdditionSnapshot::read(*system, mirror, AdditionSnapshot::Candidate{candidate, 0x4453, serial}, false,
                                        {}, nullptr)
                     .candidateObservation);

    // Resolving: the listed rate is replaced by the nominal one; an indefinite period gives 0.
    auto resolved = AdditionSnapshot::read(*system, mirror, std::nullopt, false, {candidate}, nullptr);
    EXPECT_EQ(resolved.topology.displays.at(candidate).refreshRate, 60000.0 / 1001.0);
    // The first period has its last field set, the second a time value of 0. Neither yields a
    // usable rate, and the zero must not end up as a divisor.
    for (auto period : {platform::DisplaySystem::RefreshPeriod{1001, 60000, 1}, platform::DisplaySystem::RefreshPeriod{0, 60000, 0}}) {
        system->setNominalRefreshPeriod(candidate, period);
        EXPECT_EQ(AdditionSnapshot::read(*system, mirror, std::nullopt, false, {candidate}, nullptr)
                      .topology.displays.at(candidate).refreshRate,
                  0.0);
    }
}

TEST_F(AdditionSnapshotTest, TraceMarkersInOrder) {
    system->plugIn(sim::SimDisplaySystem::monitor("B", 2));
    auto trace = std::make_shared<displays::WorkspaceTopologyReadTrace>(queue);
    AdditionSnapshot::read(*system, mirror, std::nullopt, false, {}, trace);
    std::vector<std::string> names;
    for (const auto& marker : trace->markers()) names.push_back(marker.substr(0, marker.find(':')));
    // Three reads for the whole list, then four for each of the two displays, then one identity
    // read per display once all the geometry is known: 3 + 8 + 2 = 13 markers.
    EXPECT_EQ(names, (std::vector<std::string>{"online-count", "online-enumerate", "primary-display", "display-online",
                                               "display-mode", "display-uuid", "display-geometry", "display-online",
                                               "display-mode", "display-uuid", "display-geometry", "workspace-identity",
                                               "workspace-identity"}));
}

TEST_F(AdditionSnapshotTest, Failures) {
    auto b = system->plugIn(sim::SimDisplaySystem::monitor("B", 2));
    system->failOnlineListReads(1);
    EXPECT_EQ(failureOf([&] { AdditionSnapshot::read(*system, mirror, std::nullopt, false, {}, nullptr); }),
              Kind::displayEnumerationFailed);
    // The list still names B but B is gone when its details are read. Such a torn read has to fail
    // as a whole instead of giving a topology without B.
    system->unplugAfterNextListRead(b);
    EXPECT_EQ(failureOf([&] { AdditionSnapshot::read(*system, mirror, std::nullopt, false, {}, nullptr); }),
              Kind::displayEnumerationFailed);
    system->setMainless(true);
    EXPECT_EQ(failureOf([&] { AdditionSnapshot::read(*system, mirror, std::nullopt, false, {}, nullptr); }),
              Kind::noPrimaryDisplay);
    system->setMainless(false);
    // The panel is the main display again but has no mode, and a primary without a mode is treated
    // like no primary at all.
    system->setModes(panel, {});
    EXPECT_EQ(failureOf([&] { AdditionSnapshot::read(*system, mirror, std::nullopt, false, {}, nullptr); }),
              Kind::noPrimaryDisplay);
}

TEST_F(AdditionSnapshotTest, OwnedMirrorAndPhysicalDisplay) {
    auto wide = plugNumbers(0x514E, 0x4453, 1);
    system->mirror(panel, wide);
    mirror.set(displays::OwnedMirror{wide, panel});
    // The fourth argument asks for the physical display; the last read below passes false and gets
    // none although the panel is free again.
    auto snapshot = AdditionSnapshot::read(*system, mirror, std::nullopt, true, {}, nullptr);
    EXPECT_FALSE(snapshot.topology.find(panel));  // the follower is left out
    EXPECT_FALSE(snapshot.topology.displays.at(wide).inMirrorSet);
    EXPECT_FALSE(snapshot.physicalDisplayID);  // the one monitor is mirrored
    system->mirror(panel, platform::nullDisplay);
    mirror.set(std::nullopt);
    EXPECT_EQ(AdditionSnapshot::read(*system, mirror, std::nullopt, true, {}, nullptr).physicalDisplayID, panel);
    EXPECT_FALSE(AdditionSnapshot::read(*system, mirror, std::nullopt, false, {}, nullptr).physicalDisplayID);
}

TEST_F(AdditionSnapshotTest, TopologyReadsRetryWhileTheScreenChanges) {
    auto handle = spawn(queue, workspace->readAdditionTopology(queue.now() + 10, {}));
    queue.runUntilIdle();
    ASSERT_TRUE(handle.isFinished());
    EXPECT_EQ(handle.result().snapshot.topology.primary, panel);

    // Screen changes land during the first three reads: the fourth is delivered.
    int reads = 0;
    system->setReadHook([&] {
        // The rotation alternates 180, 0, 180, so each of the three calls is a real change and
        // makes the read just taken stale.
        if (++reads <= 3) system->setRotation(panel, reads % 2 ? 180 : 0);
    });
    auto changing = spawn(queue, workspace->readAdditionTopology(queue.now() + 10, {}));
    queue.runUntilIdle();
    ASSERT_TRUE(changing.isFinished());
    EXPECT_EQ(reads, 4);
    // The delivered revision must be the current one, because callers compare it later to learn
    // whether the screen has changed since the read.
    EXPECT_EQ(changing.result().revision, workspace->screenRevision());
    system->setReadHook(nullptr);

    // With the shared reader busy the read fails at once.
    auto first = spawn(queue, workspace->readAdditionTopology(queue.now() + 10, {}));
    // Both tasks are spawned before the queue runs, so the second one meets the reader while the
    // first still holds it.
    auto second = spawn(queue, workspace->readAdditionTopology(queue.now() + 10, {}));
    queue.runUntilIdle();
    EXPECT_TRUE(first.isFinished());
    try {
        second.result();
        FAIL();
    } catch (const VirtualDisplayWorkspace::Failure& failure) {
        EXPECT_EQ(failure.kind(), Kind::additionPreflightBusy);
    }
}

}  // namespace
}  // namespace quendrift
