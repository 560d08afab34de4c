#include "windows/WorkspacePhysicalDisplayMonitor.hpp"

#include "displays/VirtualDisplayWorkspace.hpp"

namespace quendrift::windows {

using Monitor = WorkspacePhysicalDisplayMonitor;

std::shared_ptr<Monitor> Monitor::make(MainQueue& queue, const platform::DisplaySystem& system) {
    return make(queue, VirtualDisplayWorkspace::nativeTopologyReadTimeout,
                [&system] { return Physical::observe(system); });
}

std::shared_ptr<Monitor> Monitor::make(MainQueue& queue, double timeout, Observe observe,
                                       std::shared_ptr<SerialQueue> readerQueue) {
    return std::shared_ptr<Monitor>(new Monitor(queue, timeout, std::move(observe), std::move(readerQueue)));
}

Monitor::WorkspacePhysicalDisplayMonitor(MainQueue& queue, double timeout, Observe observe,
                                         std::shared_ptr<SerialQueue> readerQueue)
    : queue_(queue), observe_(std::move(observe)), timeout_(timeout), reader_(queue, std::move(readerQueue)) {}

void Monitor::refresh(OnConfirmed onConfirmed) {
    pending_ = Request{Uuid::random(), std::move(onConfirmed)};
    status_ = std::nullopt;
    startIfNeeded();
}

void Monitor::stop() {
    pending_.reset();
    status_ = std::nullopt;
    // The task stays set until its loop has ended; a refresh meanwhile is picked up by its last step.
    if (task_) task_.cancel();
}

void Monitor::startIfNeeded() {
    if (task_) return;  // the running loop picks the new request up
    startTask();
}

void Monitor::startTask() { task_ = spawn(queue_, run(weak_from_this())); }

Task<void> Monitor::run(std::weak_ptr<Monitor> weak) {
    // Held weakly until the loop starts, then strongly: a monitor outlives its reading task.
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->readLatest();
    self->task_ = {};
    if (self->pending_) self->startTask();  // a refresh came after the task was cancelled
}

Task<void> Monitor::readLatest() {
    for (;;) {
        if (!pending_ || co_await isCancelled()) co_return;
        Request request = *pending_;
        std::optional<Reader::Permit> permit;
        try {
            permit = co_await reader_.read(request.revision, timeout_, Reader::distantFuture, nullptr, observe_);
        } catch (...) {
            // A failed read (busy reader, deadline, cancellation, a throwing classification) has no permit.
        }
        bool cancelled = co_await isCancelled();
        if (cancelled) co_return;
        if (!pending_ || pending_->revision != request.revision) continue;  // overtaken or stopped
        pending_.reset();
        bool valid = false;
        if (permit) {
            try {
                permit->validate(request.revision, queue_.now(), cancelled);
                valid = true;
            } catch (...) {
            }
        }
        if (!valid) {
            status_ = Physical::unavailable();
            co_return;
        }
        status_ = permit->snapshot;
        // The closure may refresh again: the loop then reads for that request.
        if (request.onConfirmed) request.onConfirmed(permit->snapshot);
    }
}

}  // namespace quendrift::windows
