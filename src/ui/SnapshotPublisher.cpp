#include "ui/SnapshotPublisher.hpp"

namespace quendrift::ui {

std::shared_ptr<SnapshotPublisher> SnapshotPublisher::make(MainQueue& queue, Build build, Deliver deliver) {
    return std::shared_ptr<SnapshotPublisher>(new SnapshotPublisher(queue, std::move(build), std::move(deliver)));
}

void SnapshotPublisher::changed() {
    // Announcements come before the value is stored, so the copy waits for the end of the turn.
    if (scheduled_) return;
    scheduled_ = true;
    std::weak_ptr<SnapshotPublisher> weak = shared_from_this();
    queue_.post([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->scheduled_ = false;
        self->publish();
    });
}

void SnapshotPublisher::publish() {
    auto snapshot = build_();
    if (last_ && *last_ == snapshot) return;
    last_ = snapshot;
    ++published_;
    deliver_(std::make_shared<const DashboardSnapshot>(std::move(snapshot)));
}

}  // namespace quendrift::ui
