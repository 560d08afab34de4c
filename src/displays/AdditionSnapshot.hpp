#pragma once

#include "displays/AdditionTopology.hpp"
#include "displays/OwnedMirror.hpp"
#include "displays/TopologyReadTrace.hpp"
#include "displays/WorkspaceRecords.hpp"
#include "platform/DisplaySystem.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace quendrift::displays {

// One native read of the arrangement: every online display with its geometry and current mode, the
// main display, the agent's own displays recognised by their identity numbers, optionally how a
// candidate display looks and the one independent physical display. Made on the topology reader's
// queue; a returned snapshot proves the list could be read, every listed display was still online when
// its turn came, and the main display was listed with a readable mode.
struct AdditionSnapshot {
    struct Candidate {
        platform::DisplayID id = platform::nullDisplay;
        std::uint32_t model = 0, serial = 0;
    };

    AdditionTopology topology;
    std::map<platform::DisplayID, DisplayIdentity> identities;  // own displays only
    std::optional<Observation> candidateObservation;
    std::optional<platform::DisplayID> physicalDisplayID;

    std::set<std::int64_t> occupiedSlots() const;

    // WorkspaceFailure displayEnumerationFailed or noPrimaryDisplay.
    static AdditionSnapshot read(const platform::DisplaySystem& system, const OwnedMirrorRecord& mirror,
                                 std::optional<Candidate> candidate, bool verifyRestoreHardware,
                                 const std::set<platform::DisplayID>& resolvingRefreshFor, const TraceRef& trace);

    // The online display ids without the owned mirror's follower; displayEnumerationFailed when the
    // list cannot be read. `trace` gets the stages "online-count" and "online-enumerate".
    static std::vector<platform::DisplayID> onlineDisplayIDs(const platform::DisplaySystem& system,
                                                             const OwnedMirrorRecord& mirror, const TraceRef& trace);

    // A read function for the topology reader (made outside any coroutine frame).
    static std::function<AdditionSnapshot()> reader(std::shared_ptr<const platform::DisplaySystem> system,
                                                    std::shared_ptr<const OwnedMirrorRecord> mirror,
                                                    std::optional<Candidate> candidate, bool verifyRestoreHardware,
                                                    std::set<platform::DisplayID> resolvingRefreshFor, TraceRef trace);

    // The display's nominal refresh rate from its video link period, 0 when none can be had.
    static double nominalRefreshRate(const platform::DisplaySystem& system, platform::DisplayID display,
                                     const TraceRef& trace);
};

}  // namespace quendrift::displays
