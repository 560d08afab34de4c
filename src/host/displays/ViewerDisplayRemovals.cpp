/*
 * Every removal passes through removeNow(), called by both the delayed task and the immediate
 * sweep. Its false result makes the sweep schedule another attempt, and the task too while the id
 * is still in made_.
 */
#include "host/displays/ViewerDisplayRemovals.hpp"

#include "platform/Log.hpp"

namespace quendrift {

bool ViewerDisplayRemovals::removeNow(const Uuid& id) {
    auto& c = coordinator_;
    const auto display = c.listedDisplay(id);
    if (!display) {
        made_.erase(id);
        return true;
    }
    // The id stays in made_, so a later sweep can still remove the display once nothing holds it.
    if (c.sessionShows(display->displayID) || c.preapprovalHolds(display->displayID)) return true;
    if (c.startOrPromptUnderWay() || c.resizeRuns()) return false;
    if (!c.retireDisplay(display->displayID)) return false;
    c.removeBesideOwnedWide(id);
    made_.erase(id);
    Log("viewer-display").info("Removed the display a Viewer left: ", display->pixelWidth, "x", display->pixelHeight);
    c.refreshSources();
    return true;
}

void ViewerDisplayRemovals::removeDisplaysViewersLeft() {
    // Iterates over a copy, because removeNow() erases from made_ and would invalidate the loop's
    // iterator.
    const auto made = made_;
    for (const auto& id : made) {
        const auto display = coordinator_.listedDisplay(id);
        if (!display || coordinator_.sessionShows(display->displayID)) continue;
        cancel(id);
        if (!removeNow(id)) retire(id, retryAfter);
    }
}

void ViewerDisplayRemovals::retire(const Uuid& id, double delay) {
    cancel(id);
    scheduled_[id] = spawn(queue_, removal(weak_from_this(), id, delay));
}

void ViewerDisplayRemovals::cancel(const Uuid& id) {
    auto found = scheduled_.find(id);
    if (found == scheduled_.end()) return;
    found->second.cancel();
    scheduled_.erase(found);
}

Task<void> ViewerDisplayRemovals::removal(std::weak_ptr<ViewerDisplayRemovals> weak, Uuid id, double delay) {
    try {
        co_await sleep(delay);
    } catch (const CancellationError&) {
        co_return;
    }
    // Locked only after the sleep, so a waiting task does not keep the object alive.
    auto self = weak.lock();
    if (!self) co_return;
    // Erased first, or retire() below would cancel the handle of this very task.
    self->scheduled_.erase(id);
    if (!self->removeNow(id) && self->isViewerMade(id)) self->retire(id, retryAfter);
}

}  // namespace quendrift
