#pragma once

#include "displays/VirtualDisplayWorkspace.hpp"

#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/MemoryDefaults.hpp"
#include "platform/sim/SimDisplaySystem.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quendrift {

// Reaches the workspace's private entry road, for tests that drive single steps.
struct WorkspaceTestAccess {
    using Entry = VirtualDisplayWorkspace::Entry;
    using EntryRequest = VirtualDisplayWorkspace::EntryRequest;

    static Entry makeNext(VirtualDisplayWorkspace& w, VirtualDisplayWorkspace::Mode mode, const EntryRequest& request = {}) {
        return w.makeNextEntry(mode, request);
    }
    // Makes the display of one given slot without publishing it, as a restore makes each of its slots.
    static Entry make(VirtualDisplayWorkspace& w, std::int64_t slot, VirtualDisplayWorkspace::Mode mode,
                      const Uuid& id = Uuid::random()) {
        return w.makeEntry(slot, id, mode, {});
    }
    static VirtualDisplayWorkspace::Display publish(VirtualDisplayWorkspace& w, Entry entry,
                                                    const std::optional<VirtualDisplayWorkspace::Observation>& observation = {}) {
        return w.publish(std::move(entry), observation);
    }
    static void drop(VirtualDisplayWorkspace& w, const Uuid& id) {
        w.entries_.erase(id);
        w.refresh();
    }
    static void setBounded(VirtualDisplayWorkspace& w, bool bounded) { w.setBoundedAddition(bounded); }
    static void setMirror(VirtualDisplayWorkspace& w, std::optional<VirtualDisplayWorkspace::OwnedMirror> mirror) {
        w.mirror_->set(mirror);
    }
    // What a screen-change notification does to the workspace, at a moment a test chooses.
    static void noticeScreenChange(VirtualDisplayWorkspace& w) { w.screenRevision_ = Uuid::random(); }
    static std::size_t entries(const VirtualDisplayWorkspace& w) { return w.entries_.size(); }
    static std::string describe(const VirtualDisplayWorkspace::AdditionTopology& t,
                                const VirtualDisplayWorkspace::AdditionTopology* comparedTo) {
        return VirtualDisplayWorkspace::describeTopology(t, comparedTo);
    }
};

// The kind of workspace failure `fn` throws, or none when it returns.
inline std::optional<VirtualDisplayWorkspace::Failure::Kind> kindOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const VirtualDisplayWorkspace::Failure& failure) {
        return failure.kind();
    }
    return std::nullopt;
}

// A simulated computer with one physical monitor and a workspace on it, with its callbacks recorded.
class WorkspaceRig : public ::testing::Test {
protected:
    using Mode = VirtualDisplayWorkspace::Mode;
    using Display = VirtualDisplayWorkspace::Display;
    using Failure = VirtualDisplayWorkspace::Failure;
    using Access = WorkspaceTestAccess;

    testing::TempDir dir;
    sim::ManualQueue queue{1000.0};
    std::shared_ptr<sim::SimDisplaySystem> system = std::make_shared<sim::SimDisplaySystem>(queue);
    std::shared_ptr<sim::MemoryDefaults> defaults = std::make_shared<sim::MemoryDefaults>();
    platform::DisplayID panel = system->plugIn(sim::SimDisplaySystem::monitor("Panel", 1));
    std::shared_ptr<VirtualDisplayWorkspace> workspace;
    std::vector<std::string> events;  // "available:V1 1920x1080", "invalidated:V1 …"

    void SetUp() override { makeWorkspace(); }

    void makeWorkspace(VirtualDisplayWorkspace::Options options = {}) {
        if (options.creationLockPath.empty()) options.creationLockPath = dir / ".Quendrift-workspace-creation.lock";
        workspace = VirtualDisplayWorkspace::make(queue, system, defaults, std::move(options));
        workspace->onDisplayAvailable = [this](const Display& d, const std::optional<std::string>& identity) {
            events.push_back("available:" + describe(d) + (identity ? " " + *identity : ""));
        };
        workspace->onDisplayInvalidated = [this](const Display& d) { events.push_back("invalidated:" + describe(d)); };
    }

    static std::string describe(const Display& d) {
        return d.name() + " " + std::to_string(std::int64_t(d.bounds.size.width)) + "x" +
               std::to_string(std::int64_t(d.bounds.size.height));
    }
    std::vector<std::string> takeEvents() { return std::exchange(events, {}); }

    // Plugs in a display that presents the agent's identity for `slot`, as another agent process made it.
    platform::DisplayID plugForeign(std::int64_t slot, Mode mode = Mode::standard) {
        auto monitor = sim::SimDisplaySystem::monitor("Pelmora V" + std::to_string(slot),
                                                      displays::WorkspaceSerials::serialNumber(
                                                          slot, displays::WorkspaceSerials::product(slot), mode, 0, false),
                                                      {sim::SimDisplaySystem::mode(mode.width(), mode.height())});
        monitor.vendor = displays::WorkspaceSerials::vendor;
        monitor.model = displays::WorkspaceSerials::product(slot);
        monitor.inRegistry = false;
        return system->plugIn(monitor);
    }
};

}  // namespace quendrift
