#pragma once

#include "capture/CaptureSource.hpp"
#include "core/Uuid.hpp"
#include "displays/VirtualDisplayWorkspace.hpp"
#include "host/displays/WorkspaceDisplays.hpp"
#include "host/start/NativeDisplayAllocation.hpp"
#include "platform/Geometry.hpp"
#include "platform/Task.hpp"
#include "platform/WindowServer.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quendrift {

// A further panel on one of the agent's own virtual displays, started in stages: the request checked
// again, the display made (or the approved wide display switched to the requested wide mode, or taken
// as it is), optionally mirrored by the physical monitor, then proven to show exactly the requested
// mode, to be listed for capture and, when this start made it, to be empty. Only then is the panel's
// session made. Whatever fails, the display this start made goes again, and the viewer hears of it
// once, with the stage's name in the log, unless the request went away meanwhile. Main queue; the
// coordinator reaches everything through `Services` so the stages run on a scripted computer as well.
class VirtualDisplayStart {
public:
    using Display = VirtualDisplayWorkspace::Display;
    using Mode = VirtualDisplayWorkspace::Mode;
    using DisplayID = platform::DisplayID;
    using Window = platform::WindowServer::Window;
    using Record = NativeDisplayAllocation::Record;

    static constexpr const char* validateStage = "validate-request";
    static constexpr const char* allocateStage = NativeDisplayAllocation::allocateStage;
    static constexpr const char* resizeStage = "resize-native";
    static constexpr const char* mirrorStage = "mirror-physical";
    static constexpr const char* modeStage = "verify-display-mode";
    static constexpr const char* sourceStage = "verify-capture-source";
    static constexpr const char* blankStage = NativeDisplayAllocation::blankStage;
    static constexpr int mirrorProbes = 60;
    static constexpr double mirrorProbeInterval = 0.1;

    // The display the start is for: a new one in `mode`, or `existing` (approved under `epoch`).
    struct Request {
        Mode mode = Mode::standard;
        std::optional<Display> existing;
        std::optional<Uuid> epoch;
        bool mirrorsPhysical = false;
        bool automatic = false;
        bool wide() const { return mode.isWide(); }
    };

    // What the panel's session begins with.
    struct Begin {
        CaptureSource source;
        DisplaySourceSnapshot approvedDisplay;
        // For a wide request: the display the panel is bound to, with the snapshot's epoch.
        struct Wide {
            Uuid id;
            DisplayID displayID = platform::nullDisplay;
            Uuid epoch;
        };
        std::optional<Wide> wide;
        std::optional<Display> unsharedAllocation;
        std::optional<Display> mirroredWide;
    };

    struct Services {
        // Throws the cancellation error when the request is no longer the one being started.
        std::function<void()> checkCurrentRequest;
        // Whether the viewer's first panel is still bound to the approved existing display.
        std::function<bool()> hasAffinity;
        std::function<std::vector<Display>()> displays;
        std::function<std::optional<WorkspaceDisplays::Live>(DisplayID)> live;
        std::function<bool(DisplayID)> isSharing;
        // The new display, made and confirmed blank; throws NativeDisplayAllocation::Failure. `record`
        // holds the display while it exists.
        std::function<Task<Display>(std::shared_ptr<std::optional<Record>> record)> allocate;
        // The workspace's confirmed wide resize with the two operations given.
        std::function<Task<Display>(Display, Mode, std::function<void()> authorize,
                                    std::function<Task<void>()> prepareShare)>
            resize;
        std::function<void(std::optional<DisplayID>)> setResizing;
        std::function<void()> refreshSources;
        // Lists the shareable sources (on-screen windows only), the resized display included when named.
        std::function<Task<std::vector<CaptureSource>>(std::optional<DisplayID> includingResized)> listSources;
        std::function<bool(const CaptureSource&)> canAddSource;
        // The display's source snapshot as the coordinator makes it; none while it may not be shared.
        std::function<std::optional<DisplaySourceSnapshot>(DisplayID)> snapshot;
        std::function<bool(Mode, const RemoteInputTypes::DisplayMapping&)> matchesMode;
        // Holds the first panel while the physical monitor starts mirroring, then mirrors it.
        std::function<void()> suspendPrimaryForMirror;
        std::function<void(DisplayID)> setOwnedMirrorSource;
        std::function<void(const Uuid&)> mirrorPhysical;
        // The ordinary windows on a rectangle; none when unreadable.
        std::function<std::optional<std::vector<Window>>(const Rect&)> windowsOn;
        // Makes the session; true when the panel's session of this peer now exists.
        std::function<bool(const Begin&)> begin;
        // Whether the request went away (peer closed, or the starting share is no longer this peer's).
        std::function<bool()> withdrawn;
        // Answers the viewer with an "error" of code "source".
        std::function<void(const std::string& text)> fail;
        std::function<void(const std::optional<Display>&)> endOwnedMirror;
        std::function<void(const Display&, const std::optional<Uuid>& epoch)> removeAllocation;
        // Clears the starting share when it still belongs to this peer.
        std::function<void()> clearStartingShare;
    };

    // Runs the start to its end; every failure is handled inside.
    static Task<void> run(Request request, Services services);
};

}  // namespace quendrift
