#pragma once

#include "core/Uuid.hpp"
#include "core/VirtualDisplayWorkspaceTypes.hpp"
#include "displays/AdditionTopology.hpp"
#include "displays/WideResizeConfirmation.hpp"
#include "displays/WorkspaceProfile.hpp"
#include "platform/Geometry.hpp"
#include "platform/Task.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace quendrift {
class VirtualDisplayWorkspace;
}

namespace quendrift::displays {

// Switches the agent's one wide display to another wide mode in place (a new display would have a new
// identity and disturb the arrangement). Every other display keeps its place; the wide display keeps
// its top-left corner, or its right edge when a display adjoins it there, whichever leaves one
// connected arrangement; the resize refuses before touching anything when neither does.
//
// Under the workspace's creation flags and lock: one read fixes the baseline; `authorize` is asked
// before the mode is applied, inside the one correction the first confirmation may make, after that
// confirmation, and after the second one that follows the caller's `prepareShare`. Any failure once the
// mode was applied puts the previous mode back in a task of its own (so that the caller's cancellation
// cannot stop it half-way) and proves it; the original error is reported after a proven rollback,
// wideResizeRollbackUnconfirmed otherwise, with the display published unavailable and failed.
// Main queue.
class WideDisplayResize {
public:
    using Display = VirtualDisplayWorkspaceTypes::Display;
    using Mode = VirtualDisplayWorkspaceTypes::Mode;
    using DisplayID = platform::DisplayID;

    static Task<Display> run(std::shared_ptr<VirtualDisplayWorkspace> workspace, Display display, Mode mode,
                             std::function<void()> authorize, std::function<Task<void>()> prepareShare);

private:
    // What the resize fixes at its start and keeps through the rollback.
    struct Fixed {
        Uuid id;
        WideDisplayTarget target;
        Mode previous = Mode::wide2560x1080, requested = Mode::wide2560x1080;
        AdditionTopology baseline;
        AdditionTopology::OwnedSlots ownedSlots;
        LayoutOrigin startingOrigin, newOrigin;
    };

    // `expectedBounds`: where the caller last saw the display.
    static Task<Display> resize(std::shared_ptr<VirtualDisplayWorkspace> workspace, Fixed& fixed, Rect expectedBounds,
                                std::function<void()> authorize, std::function<Task<void>()> prepareShare);
    // Whether the previous mode was put back and proven.
    static Task<bool> restorePrevious(std::shared_ptr<VirtualDisplayWorkspace> workspace, Fixed fixed);
};

}  // namespace quendrift::displays
