/*
 * Builds the callbacks through which a restore reads the screen revision, reads the topology and
 * applies a layout. Each callback holds the workspace weakly, so the environment does not keep it
 * alive; once it is gone, the revision is empty and the other two report cancellation.
 */
#include "displays/VirtualDisplayWorkspace.hpp"

namespace quendrift {

using namespace displays;

namespace {

// The co_return is never reached but makes this a coroutine, so the throw goes to the Task instead
// of straight out of the call.
Task<VirtualDisplayWorkspace::Permit> readOrCancel() { throw CancellationError(); co_return {}; }

}  // namespace

RestoreEnvironment VirtualDisplayWorkspace::restoreEnvironment() {
    std::weak_ptr<VirtualDisplayWorkspace> weak = weak_from_this();
    RestoreEnvironment environment;
    environment.screenRevision = [weak]() -> std::optional<Uuid> {
        if (auto self = weak.lock()) return self->screenRevision_;
        return std::nullopt;
    };
    environment.read = [weak](Uuid revision, double timeout, double until, bool verifyPhysical,
                              std::set<DisplayID> refresh) -> Task<Permit> {
        auto self = weak.lock();
        if (!self) return readOrCancel();
        return self->reader_.read(revision, timeout, until, nullptr,
                                  AdditionSnapshot::reader(self->system_, self->mirror_, std::nullopt, verifyPhysical,
                                                           std::move(refresh), nullptr));
    };
    // Copied once, unlike the callbacks, which look at the workspace at each call.
    environment.supported = supported_;
    environment.applyLayout = [weak](const std::vector<LayoutPlacement>& placements,
                                     const std::function<void()>& validate) {
        auto self = weak.lock();
        if (!self) throw CancellationError();
        self->applyDisplayOrigins(placements, validate);
    };
    return environment;
}

}  // namespace quendrift
