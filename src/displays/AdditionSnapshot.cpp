/*
 * Takes one reading of the online displays: their geometry and modes, which of them belong to the
 * workspace, and on request the state of a candidate display and the physical display. `read`
 * lists the ids, fills the topology, requires a primary display with a known mode, then derives
 * identities and after them the candidate's observation, which needs both. A failed listing or a
 * display that vanishes midway throws, so no partial snapshot is returned.
 */
#include "displays/AdditionSnapshot.hpp"

#include "displays/DisplayModes.hpp"
#include "displays/WorkspaceFailure.hpp"
#include "displays/WorkspacePhysicalDisplay.hpp"
#include "displays/WorkspaceSerials.hpp"

#include <algorithm>
#include <cmath>

namespace quendrift::displays {

namespace {

// An empty trace turns marking off.
void mark(const TraceRef& trace, const char* name) {
    if (trace) trace->mark(name);
}

[[noreturn]] void enumerationFailed() { throw WorkspaceFailure(WorkspaceFailure::Kind::displayEnumerationFailed); }

}  // namespace

std::set<std::int64_t> AdditionSnapshot::occupiedSlots() const {
    std::set<std::int64_t> slots;
    // Two displays with the same slot add it once.
    for (const auto& [id, identity] : identities) slots.insert(identity.slot);
    return slots;
}

std::vector<platform::DisplayID> AdditionSnapshot::onlineDisplayIDs(const platform::DisplaySystem& system,
                                                                    const OwnedMirrorRecord& mirror, const TraceRef& trace) {
    mark(trace, "online-count");
    auto ids = system.onlineDisplays();
    mark(trace, "online-enumerate");
    if (!ids) enumerationFailed();
    // The follower of the owned mirror is dropped here, so in `read` it enters neither the
    // topology nor the identities and cannot match a candidate.
    if (auto owned = mirror.get()) std::erase(*ids, owned->follower);
    return *ids;
}

std::function<AdditionSnapshot()> AdditionSnapshot::reader(std::shared_ptr<const platform::DisplaySystem> system,
                                                          std::shared_ptr<const OwnedMirrorRecord> mirror,
                                                          std::optional<Candidate> candidate, bool verifyRestoreHardware,
                                                          std::set<platform::DisplayID> resolvingRefreshFor, TraceRef trace) {
    // The shared pointers keep the system and the mirror record alive as long as the reader. Each
    // call takes a fresh snapshot with the candidate and options fixed here.
    return [system = std::move(system), mirror = std::move(mirror), candidate, verifyRestoreHardware,
            resolving = std::move(resolvingRefreshFor), trace = std::move(trace)] {
        return read(*system, *mirror, candidate, verifyRestoreHardware, resolving, trace);
    };
}

double AdditionSnapshot::nominalRefreshRate(const platform::DisplaySystem& system, platform::DisplayID display,
                                            const TraceRef& trace) {
    mark(trace, "nominal-refresh");
    auto period = system.nominalRefreshPeriod(display);
    // Zero stands for an unknown rate. The rate is the time scale over the time value, so 60000
    // over 1001 gives about 59.94 Hz; refusing values below 1 also rules out a division by zero.
    if (!period || period->flags != 0 || period->timeValue < 1 || period->timeScale < 1) return 0;
    return double(period->timeScale) / double(period->timeValue);
}

AdditionSnapshot AdditionSnapshot::read(const platform::DisplaySystem& system, const OwnedMirrorRecord& mirror,
                                        std::optional<Candidate> candidate, bool verifyRestoreHardware,
                                        const std::set<platform::DisplayID>& resolvingRefreshFor, const TraceRef& trace) {
    auto ids = onlineDisplayIDs(system, mirror, trace);
    mark(trace, "primary-display");
    AdditionSnapshot snapshot;
    snapshot.topology.primary = system.mainDisplay();

    struct Numbers {
        std::uint32_t vendor, model, serial;
    };
    std::vector<std::pair<platform::DisplayID, Numbers>> numbers;
    for (platform::DisplayID id : ids) {
        mark(trace, "display-online");
        auto shown = system.display(id);
        if (!shown) enumerationFailed();  // went offline since the list was read
        mark(trace, "display-mode");
        auto reading = DisplayModes::current(system, id);
        mark(trace, "display-uuid");
        ExistingDisplay existing;
        existing.identity = shown->uuid;
        mark(trace, "display-geometry");
        auto owned = mirror.get();
        existing.bounds = shown->bounds;
        // Without a current mode the pixel sizes come from the display itself and `modeID` is not
        // filled in, which the check of the primary display below does not accept.
        if (reading) {
            existing.modeID = reading->id;
            existing.pixelWidth = reading->pixelWidth;
            existing.pixelHeight = reading->pixelHeight;
            if (std::isfinite(reading->refreshRate)) existing.refreshRate = reading->refreshRate;
        } else {
            existing.pixelWidth = shown->pixelWidth;
            existing.pixelHeight = shown->pixelHeight;
        }
        existing.rotation = shown->rotation;
        existing.active = shown->active;
        // The source of the owned mirror is reported as outside a mirror set, in keeping with the
        // list, which leaves out its follower.
        existing.inMirrorSet = owned && owned->source == id ? false : shown->inMirrorSet;
        existing.mirrorSource = shown->mirrorsDisplay;
        // The reading may give no rate, or 0; the nominal rate then replaces it, but just for the
        // ids asked for.
        if (resolvingRefreshFor.contains(id) && !(existing.refreshRate && *existing.refreshRate > 0))
            existing.refreshRate = nominalRefreshRate(system, id, trace);
        snapshot.topology.displays[id] = existing;
        numbers.push_back({id, {shown->vendor, shown->model, shown->serial}});
    }

    const ExistingDisplay* main = snapshot.topology.find(snapshot.topology.primary);
    // This also fails when the main display is the follower removed from the list.
    if (!main || !main->modeID) throw WorkspaceFailure(WorkspaceFailure::Kind::noPrimaryDisplay);

    // Displays for which workspaceSlot gives no slot stay in the topology but get no identity.
    for (const auto& [id, n] : numbers) {
        mark(trace, "workspace-identity");
        if (auto slot = WorkspaceSerials::workspaceSlot(n.vendor, n.model, n.serial))
            snapshot.identities[id] = DisplayIdentity{*slot, n.model, n.serial};
    }

    if (candidate) {
        auto identity = snapshot.identities.find(candidate->id);
        const ExistingDisplay* listed = snapshot.topology.find(candidate->id);
        // The id alone is not enough: model and serial must match too, and the display must be
        // active. Otherwise no observation is set.
        if (identity != snapshot.identities.end() && identity->second.model == candidate->model &&
            identity->second.serial == candidate->serial && listed && listed->active) {
            Observation observation;
            // The display's own active flag was already required above, so this tells whether it
            // has an identity as well.
            observation.active = listed->identity.has_value();
            observation.mirrored = listed->inMirrorSet || listed->mirrorSource != 0;
            observation.bounds = listed->bounds;
            observation.pixelWidth = listed->pixelWidth;
            observation.pixelHeight = listed->pixelHeight;
            observation.refreshRate = listed->refreshRate && *listed->refreshRate > 0
                                          ? *listed->refreshRate
                                          : nominalRefreshRate(system, candidate->id, trace);
            snapshot.candidateObservation = observation;
        }
    }

    if (verifyRestoreHardware) {
        auto physical = WorkspacePhysicalDisplay::observe(system);
        // Any other kind leaves `physicalDisplayID` unassigned.
        if (physical.kind() == WorkspacePhysicalDisplay::Kind::independent) snapshot.physicalDisplayID = physical.displayID();
    }
    return snapshot;
}

}  // namespace quendrift::displays
