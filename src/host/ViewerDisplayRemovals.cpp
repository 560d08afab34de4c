/*
 * Each display's removal waits in its own task, then asks the coordinator; a refusal goes back
 * through retire while the display still counts as viewer-made.
 */
#include "host/ViewerDisplayRemovals.hpp"

namespace quendrift {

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
    // The task drops its own entry first; otherwise the cancel inside retire below would hit this
    // running task.
    self->scheduled_.erase(id);
    if (!self->coordinator_.removeViewerMadeDisplay(id) && self->coordinator_.isViewerMade(id)) self->retire(id, retryAfter);
}

}  // namespace quendrift
