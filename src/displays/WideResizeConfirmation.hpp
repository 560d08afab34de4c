#pragma once

#include "core/Uuid.hpp"
#include "displays/AdditionSnapshot.hpp"
#include "displays/AdditionTopology.hpp"
#include "displays/WorkspaceProfile.hpp"
#include "platform/DisplaySystem.hpp"
#include "platform/Task.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quendrift {
class VirtualDisplayWorkspace;
}

namespace quendrift::displays {

// The agent's wide display as a resize acts on it: the platform's object (the display lives while it
// is held) and the numbers under which the system must keep listing it.
struct WideDisplayTarget {
    std::shared_ptr<platform::DisplaySystem::VirtualDisplay> native;
    std::int64_t slot = 0;
    std::uint32_t model = 0, serial = 0;
    platform::DisplayID displayID = platform::nullDisplay;
};

// The proof that the wide display shows a wide mode after that mode was applied to it: two topology
// reads in a row, 125 ms apart and within 5 s, that show the same exact state: every other display as
// in the baseline, the wide display listed with its identity, active, unmirrored, in the exact preset
// mode, at the origin the resize rule gives. While only the wide display is still changing it waits.
//
// The system may leave the resized display at its old corner, or push the agent's other displays aside
// to make room. When the caller gives the display's origin before the change, one correction is made:
// the display moved to its origin (with the exact mode selected), or, when only own displays were
// pushed, the wide display inserted back into the baseline arrangement; after such a re-insertion the
// back and forth between what was found and what was asked for counts as settling, not as a change.
// Every correction runs `authorizeCorrection` and re-checks the read and the display right before it
// commits. Main queue.
class WideResizeConfirmation {
public:
    using Mode = VirtualDisplayWorkspaceTypes::Mode;
    using DisplayID = platform::DisplayID;

    static constexpr double timeout = 5.0;
    static constexpr double pollInterval = 0.125;

    // The target of the workspace's live display `id`; none when it has no such display.
    static std::optional<WideDisplayTarget> target(const VirtualDisplayWorkspace& workspace, const Uuid& id);
    // Whether the read lists the display among the agent's own with the target's slot, model and serial.
    static bool identityMatches(const WideDisplayTarget& target, const AdditionSnapshot& snapshot);
    // Whether `seen` has the baseline's main display and every display but `wide` exactly as the baseline.
    static bool othersUnchanged(const AdditionTopology& baseline, const AdditionTopology& seen, DisplayID wide);

    // The confirmed record of the wide display in `mode`. WorkspaceFailure wideResizeWouldChangeLayout
    // when the baseline gives the mode no origin, changedExistingDisplay when something other than the
    // resize changed (or a correction's check failed), settingsRejected(slot) at the deadline; the
    // errors of the reads, of a correction's transaction, of `authorizeCorrection`, and cancellation
    // pass unchanged. Without `correctingFrom` nothing is corrected.
    static Task<ExistingDisplay> confirm(std::shared_ptr<VirtualDisplayWorkspace> workspace, WideDisplayTarget target,
                                         Mode mode, AdditionTopology baseline, std::optional<LayoutOrigin> correctingFrom,
                                         AdditionTopology::OwnedSlots ownedSlots, std::function<void()> authorizeCorrection);

private:
    struct Loop;
    static Task<ExistingDisplay> run(std::shared_ptr<VirtualDisplayWorkspace> workspace, std::shared_ptr<Loop> loop);
};

}  // namespace quendrift::displays
