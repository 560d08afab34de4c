/*
 * Runs a table of simulated display setups through Physical::observe and
 * Physical::confirmedHardwareDisplays and checks both answers. A case's script builds its setup on
 * a fresh SimDisplaySystem and records the ids it was given; the expected value is worked out from
 * those ids afterwards. The hardware count is checked separately because a mirrored or sleeping
 * monitor still counts as hardware although it is not independent.
 */
#include "displays/WorkspacePhysicalDisplay.hpp"

#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/SimDisplaySystem.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quendrift::displays {
namespace {

using sim::SimDisplaySystem;
using Monitor = SimDisplaySystem::Monitor;
using Physical = WorkspacePhysicalDisplay;
using Registry = platform::DisplaySystem::MonitorRegistryEntry;

// Absent from the registry, yet the cases count it as hardware, so the builtin flag has to be
// enough without an entry.
Monitor builtin() {
    auto monitor = SimDisplaySystem::monitor("Built-in", 11);
    monitor.builtin = true;
    monitor.inRegistry = false;
    return monitor;
}
// Counts as hardware as it stands; cases that want otherwise alter its registry fields.
Monitor external(std::uint32_t serial) { return SimDisplaySystem::monitor("External", serial); }
// This vendor and model pair is the one the serial tests read slots 1 to 3 from, and it keeps the
// display out of the hardware count.
Monitor own(std::int64_t slot) {
    auto monitor = SimDisplaySystem::monitor("Pelmora", std::uint32_t(slot));
    monitor.vendor = 0x514E;
    monitor.model = 0x4453;
    return monitor;  // even listed in the registry it is ours
}

TEST(WorkspacePhysicalDisplayTest, Classification) {
    struct Case {
        const char* name;
        // Appends ids in plug-in order, so ids[0] in an expectation is the first display the
        // script added.
        std::function<void(SimDisplaySystem&, std::vector<platform::DisplayID>&)> script;
        // A function rather than a value, because the ids exist only once the script has run.
        std::function<Physical(const std::vector<platform::DisplayID>&)> expected;
        std::size_t hardware;
    };
    auto plug = [](std::vector<Monitor> monitors) {
        return [monitors](SimDisplaySystem& system, std::vector<platform::DisplayID>& ids) {
            for (const auto& monitor : monitors) ids.push_back(system.plugIn(monitor));
        };
    };
    auto is = [](Physical value) { return [value](const std::vector<platform::DisplayID>&) { return value; }; };
    const Case cases[] = {
        {"nothing online", plug({}), is(Physical::unavailable()), 0},
        {"unreadable list",
         [&](SimDisplaySystem& system, std::vector<platform::DisplayID>& ids) {
             plug({builtin()})(system, ids);
             // One failure for each of the two calls the loop makes; with a single one, the second
             // call could read the list and count the built-in.
             system.failOnlineListReads(2);
         },
         is(Physical::unavailable()), 0},
        {"only own displays", plug({own(1), own(2)}), is(Physical::unavailable()), 0},
        {"built-in alone", plug({builtin()}), [](auto& ids) { return Physical::independent(ids[0]); }, 1},
        {"built-in and a registered monitor", plug({builtin(), external(5)}), is(Physical::multiple(2)), 2},
        {"own display beside the built-in", plug({own(1), builtin()}), [](auto& ids) { return Physical::independent(ids[1]); }, 1},
        {"monitor not in the registry is no hardware",
         [](SimDisplaySystem& system, std::vector<platform::DisplayID>& ids) {
             ids.push_back(system.plugIn(builtin()));
             // If this monitor counted, the result would be multiple(2) instead of the built-in
             // alone.
             auto software = external(5);
             software.inRegistry = false;
             ids.push_back(system.plugIn(software));
         },
         [](auto& ids) { return Physical::independent(ids[0]); }, 1},
        {"registry vendor 0 or no model counts nothing",
         [](SimDisplaySystem& system, std::vector<platform::DisplayID>& ids) {
             ids.push_back(system.plugIn(builtin()));
             auto zero = external(5);
             // Model and serial 5 agree with the monitor, so vendor 0 alone rules the entry out.
             zero.registryEntry = Registry{0, zero.model, 5};
             ids.push_back(system.plugIn(zero));
             auto modelless = external(6);
             // Vendor and serial agree here, which leaves the absent model as the only reason not
             // to count it.
             modelless.registryEntry = Registry{modelless.vendor, std::nullopt, 6};
             ids.push_back(system.plugIn(modelless));
         },
         [](auto& ids) { return Physical::independent(ids[0]); }, 1},
        {"registry without serial matches serial 0",
         [](SimDisplaySystem& system, std::vector<platform::DisplayID>& ids) {
             auto monitor = external(0);
             // Unlike an absent model, an absent serial does not rule the entry out: it is taken
             // as 0 and equals the monitor's serial 0.
             monitor.registryEntry = Registry{monitor.vendor, monitor.model, std::nullopt};
             ids.push_back(system.plugIn(monitor));
         },
         [](auto& ids) { return Physical::independent(ids[0]); }, 1},
        {"one monitor mirroring another display",
         [](SimDisplaySystem& system, std::vector<platform::DisplayID>& ids) {
             ids.push_back(system.plugIn(builtin()));
             ids.push_back(system.plugIn(own(1)));
             // The own display adds nothing to the hardware count, but mirroring it still costs
             // the built-in its independence.
             system.mirror(ids[0], ids[1]);
         },
         is(Physical::mirrored()), 1},
        {"one monitor mirrored by another",
         [](SimDisplaySystem& system, std::vector<platform::DisplayID>& ids) {
             ids.push_back(system.plugIn(builtin()));
             ids.push_back(system.plugIn(own(1)));
             // The opposite direction of the case above, with the same result: being the source of
             // a mirror matters as much as being the copy.
             system.mirror(ids[1], ids[0]);
         },
         is(Physical::mirrored()), 1},
        {"one monitor asleep",
         [](SimDisplaySystem& system, std::vector<platform::DisplayID>& ids) {
             ids.push_back(system.plugIn(external(3)));
             // A sleeping monitor stays in the hardware count, which is why the answer is inactive
             // and not unavailable.
             system.setAwake(ids[0], false);
         },
         is(Physical::inactive()), 1},
        {"a display that goes offline during the read is left out",
         [](SimDisplaySystem& system, std::vector<platform::DisplayID>& ids) {
             ids.push_back(system.plugIn(external(3)));
             ids.push_back(system.plugIn(external(4)));
             // The id is still in the list that observe reads but its display is gone right after;
             // counting it would give multiple(2).
             system.unplugAfterNextListRead(ids[1]);
         },
         [](auto& ids) { return Physical::independent(ids[0]); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, so that mirrors, pending read failures and ids do not carry over.
        sim::ManualQueue queue;
        SimDisplaySystem system(queue);
        std::vector<platform::DisplayID> ids;
        c.script(system, ids);
        // Goes first, so the scripted list failure or unplugging strikes during its read.
        EXPECT_EQ(Physical::observe(system), c.expected(ids));
        EXPECT_EQ(Physical::confirmedHardwareDisplays(system).size(), c.hardware);
    }
}

}  // namespace
}  // namespace quendrift::displays
