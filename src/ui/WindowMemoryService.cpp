/*
 * Runs one window job at a time, marking or restoring, as a coroutine on the coordinator's queue.
 * A press first passes mayStart(), then work_ is set, the coroutine is spawned and onChange is
 * told; the coroutine awaits window recovery, resets work_ and tells again. work_ is therefore the
 * lock between jobs, and cancelling leaves it set until the coroutine reaches its end. snapshot()
 * combines work_ with window recovery's own state.
 */
#include "ui/WindowMemoryService.hpp"

#include "windows/WorkspaceWindowRecovery.hpp"

namespace quendrift::ui {

using Recovery = windows::WorkspaceWindowRecovery;

std::shared_ptr<WindowMemoryService> WindowMemoryService::make(MainQueue& queue, Coordinator coordinator) {
    return std::shared_ptr<WindowMemoryService>(new WindowMemoryService(queue, std::move(coordinator)));
}

void WindowMemoryService::setRecovery(std::shared_ptr<Recovery> recovery) {
    recovery_ = std::move(recovery);
    // Emptied even when the new recovery is null, so no subscription to the former object is kept.
    recoveryChanges_ = {};
    if (recovery_) {
        // The observer holds the service weakly; a strong capture would let the observed object
        // keep alive the service that owns it.
        std::weak_ptr<WindowMemoryService> weak = weak_from_this();
        recoveryChanges_ = recovery_->changes().observe([weak] {
            if (auto self = weak.lock()) self->changed();
        });
    }
    changed();
}

std::optional<WorkspaceSnapshot::WindowMemory> WindowMemoryService::snapshot() const {
    if (!recovery_) return std::nullopt;
    using Status = WorkspaceSnapshot::WindowMemory::Status;
    WorkspaceSnapshot::WindowMemory m;
    m.work = work_;
    m.busy = *recovery_->isBusy();
    m.markedCount = std::int64_t(recovery_->markedCount());
    m.pendingRestoration = recovery_->hasPendingRestoration();
    const auto& status = recovery_->status().get();
    // A plan and a result fill the same three counts, so moved means "can be moved" under
    // available and "was moved" under restored. The other states leave the counts at their
    // defaults.
    switch (status.kind()) {
    case Recovery::Status::Kind::idle: m.status = Status::idle; break;
    case Recovery::Status::Kind::marked: m.status = Status::marked; break;
    case Recovery::Status::Kind::available:
        m.status = Status::available;
        m.moved = status.plan().recoverable;
        m.unchanged = status.plan().unchanged;
        m.skipped = status.plan().skipped;
        break;
    case Recovery::Status::Kind::restored:
        m.status = Status::restored;
        m.moved = status.result().restored;
        m.unchanged = status.result().unchanged;
        m.skipped = status.result().skipped;
        break;
    case Recovery::Status::Kind::unavailable:
        m.status = Status::unavailable;
        m.text = status.text();
        break;
    }
    return m;
}

// The two callbacks fail in opposite directions when unset: without workspaceBusy nothing counts
// as busy, but without inputAllowed no job may start.
bool WindowMemoryService::mayStart() const {
    // Checked again here: the press was made on a snapshot that may be stale by now.
    if (!recovery_ || running()) return false;
    if (coordinator_.workspaceBusy && coordinator_.workspaceBusy()) return false;
    if (*recovery_->isBusy()) return false;
    return coordinator_.inputAllowed && coordinator_.inputAllowed();
}

void WindowMemoryService::markFrontWindow() {
    // A pending restoration blocks a new mark, and restoreMarkedWindows() requires one, so at any
    // moment at most one of the two jobs can start.
    if (!mayStart() || recovery_->hasPendingRestoration()) return;
    // Set before the spawn, so a second press during the pause is refused by mayStart().
    work_ = Work::marking;
    task_ = spawn(queue_, runMarking(shared_from_this()));
    changed();
}

Task<void> WindowMemoryService::runMarking(std::shared_ptr<WindowMemoryService> self) {
    // The coroutine's own reference keeps this object alive across the awaits, even if
    // setRecovery() replaces the member meanwhile.
    auto recovery = self->recovery_;
    try {
        // Time for the user to bring the wanted application's window to the front.
        co_await sleep(markDelay);
        // Checked after the pause, so a job cancelled by then does not go on to read the front
        // window.
        if (!co_await isCancelled()) {
            auto mark = recovery->markFrontWindow();
            co_await std::move(mark);
        }
    } catch (...) {
        // Cancelled: nothing is remembered. Window recovery reports its own failures in its status.
    }
    // Reached after success, failure and cancellation alike, because the handler above swallows
    // everything. If work_ stayed set, running() would block every later job.
    self->work_ = Work::none;
    self->changed();
}

void WindowMemoryService::cancelMarking() {
    if (work_ != Work::marking) return;
    task_.cancel();
    // A read already under way is interrupted too.
    recovery_->cancelMarking();
}

void WindowMemoryService::restoreMarkedWindows() {
    if (!mayStart() || !recovery_->hasPendingRestoration()) return;
    work_ = Work::restoring;
    task_ = spawn(queue_, runRestoring(shared_from_this()));
    changed();
}

Task<void> WindowMemoryService::runRestoring(std::shared_ptr<WindowMemoryService> self) {
    auto recovery = self->recovery_;
    try {
        if (!co_await isCancelled()) {
            auto restore = recovery->restore();
            co_await std::move(restore);
        }
    } catch (...) {
        // Interrupted: window recovery has published what became of the windows.
    }
    self->work_ = Work::none;
    self->changed();
}

void WindowMemoryService::cancelRestoring() {
    // The job is not cancelled: it ends when window recovery's restoration returns.
    if (work_ == Work::restoring) recovery_->cancelRestoring();
}

void WindowMemoryService::clear() {
    // The marks can be cleared while this service has no job of its own, but not while the
    // coordinator reports a workspace job.
    if (!recovery_) return;
    if (coordinator_.workspaceBusy && coordinator_.workspaceBusy()) return;
    recovery_->clear();
}

void WindowMemoryService::interrupt() {
    // work_ is left alone here: the cancelled coroutine resets it, and until then no new job can
    // start.
    if (task_) task_.cancel();
    if (recovery_) recovery_->clear();
}

}  // namespace quendrift::ui
