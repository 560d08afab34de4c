#pragma once

#include "core/Uuid.hpp"
#include "core/VirtualDisplayWorkspaceTypes.hpp"
#include "platform/DisplaySystem.hpp"
#include "platform/MainQueue.hpp"
#include "platform/Task.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>

namespace quendrift {

// The virtual displays that viewers asked for, and their removal once no viewer needs them: after a
// grace, or at once when the local user stopped the panel. At most one removal is scheduled per display,
// each replacing the one before. A removal that may not happen yet (a start or a prompt under way, a
// resize, a failed retirement) is tried again every 10 s while the display still counts as viewer-made.
// Main queue; its tasks hold it weakly.
class ViewerDisplayRemovals : public std::enable_shared_from_this<ViewerDisplayRemovals> {
public:
    static constexpr double keepAfterViewerLeft = 30;
    static constexpr double retryAfter = 10;

    using Display = VirtualDisplayWorkspaceTypes::Display;
    using DisplayID = platform::DisplayID;

    // What the removals ask of the coordinator.
    class Coordinator {
    public:
        // The display the workspace lists under this identity; none when there is no workspace.
        virtual std::optional<Display> listedDisplay(const Uuid& id) const = 0;
        // Whether a live session (any panel) shows the display.
        virtual bool sessionShows(DisplayID display) const = 0;
        // Whether a workspace pre-approval names the display.
        virtual bool preapprovalHolds(DisplayID display) const = 0;
        // Whether a share start or an approval prompt is under way.
        virtual bool startOrPromptUnderWay() const = 0;
        // Whether one of the workspace's displays is being resized.
        virtual bool resizeRuns() const = 0;
        // Drops what rests on the display before it goes; false when its approvals could not be dropped.
        virtual bool retireDisplay(DisplayID display) = 0;
        // Removes the display from the workspace, keeping the owned wide panel's mapping meanwhile.
        virtual void removeBesideOwnedWide(const Uuid& id) = 0;
        // Lists the shareable sources again.
        virtual void refreshSources() = 0;

    protected:
        ~Coordinator() = default;
    };

    static std::shared_ptr<ViewerDisplayRemovals> make(MainQueue& queue, Coordinator& coordinator) {
        return std::shared_ptr<ViewerDisplayRemovals>(new ViewerDisplayRemovals(queue, coordinator));
    }

    // A display made for a viewer's share, counted from its first picture on.
    void markViewerMade(const Uuid& id) { made_.insert(id); }
    bool isViewerMade(const Uuid& id) const { return made_.contains(id); }

    // Removes the display now when it may go. True when the matter is settled (removed, no longer
    // listed, or kept for a session or a pre-approval); false: try again later.
    bool removeNow(const Uuid& id);
    // Every viewer-made display that no session shows goes now (or is retried later).
    void removeDisplaysViewersLeft();

    // Schedules the display's removal after `delay` seconds (0: on the next turn of the queue).
    void retire(const Uuid& id, double delay);
    // Drops the display's scheduled removal, if any.
    void cancel(const Uuid& id);
    bool scheduled(const Uuid& id) const { return scheduled_.contains(id); }

private:
    ViewerDisplayRemovals(MainQueue& queue, Coordinator& coordinator) : queue_(queue), coordinator_(coordinator) {}
    static Task<void> removal(std::weak_ptr<ViewerDisplayRemovals> weak, Uuid id, double delay);

    MainQueue& queue_;
    Coordinator& coordinator_;
    std::set<Uuid> made_;
    std::map<Uuid, TaskHandle<void>> scheduled_;
};

}  // namespace quendrift
