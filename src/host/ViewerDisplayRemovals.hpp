#pragma once

#include "core/Uuid.hpp"
#include "platform/MainQueue.hpp"
#include "platform/Task.hpp"

#include <map>
#include <memory>

namespace quendrift {

// The scheduled removals of virtual displays that viewers asked for: at most one per display, each
// replacing the one before. A removal that may not happen yet (a start or a prompt under way, a wide
// resize, a failed retirement) is tried again every 10 s while the display still counts as
// viewer-made. Main queue; its tasks hold it weakly.
class ViewerDisplayRemovals : public std::enable_shared_from_this<ViewerDisplayRemovals> {
public:
    static constexpr double keepAfterViewerLeft = 30;
    static constexpr double retryAfter = 10;

    // What the removals ask of the coordinator.
    class Coordinator {
    public:
        // Removes the display now when it may go; true when the matter is settled.
        virtual bool removeViewerMadeDisplay(const Uuid& id) = 0;
        // Whether the display still counts as made by a viewer.
        virtual bool isViewerMade(const Uuid& id) const = 0;

    protected:
        ~Coordinator() = default;
    };

    static std::shared_ptr<ViewerDisplayRemovals> make(MainQueue& queue, Coordinator& coordinator) {
        return std::shared_ptr<ViewerDisplayRemovals>(new ViewerDisplayRemovals(queue, coordinator));
    }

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
    std::map<Uuid, TaskHandle<void>> scheduled_;
};

}  // namespace quendrift
