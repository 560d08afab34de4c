#pragma once

#include "platform/MainQueue.hpp"
#include "platform/Subscription.hpp"
#include "ui/DashboardSnapshot.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quendrift::ui {

// The coordinator's side of the dashboard's state: after each turn of the coordinator's queue in which
// something published changed, it copies the state into a new immutable snapshot and hands it on. Many
// changes in one turn make one snapshot, and a snapshot equal to the last one is not handed on.
// Coordinator queue only, except that `deliver` may pass the snapshot to another thread.
class SnapshotPublisher : public std::enable_shared_from_this<SnapshotPublisher> {
public:
    using Build = std::function<DashboardSnapshot()>;
    using Deliver = std::function<void(std::shared_ptr<const DashboardSnapshot>)>;

    static std::shared_ptr<SnapshotPublisher> make(MainQueue& queue, Build build, Deliver deliver);

    // Keeps a subscription (to a change announcer) for as long as the publisher lives.
    void keep(Subscription subscription) { subscriptions_.push_back(std::move(subscription)); }
    // Something published is changing: a snapshot follows at the end of this turn.
    void changed();
    // Builds and hands on a snapshot now (the first one).
    void publish();

    std::uint64_t published() const { return published_; }

private:
    SnapshotPublisher(MainQueue& queue, Build build, Deliver deliver)
        : queue_(queue), build_(std::move(build)), deliver_(std::move(deliver)) {}

    MainQueue& queue_;
    Build build_;
    Deliver deliver_;
    bool scheduled_ = false;
    std::optional<DashboardSnapshot> last_;
    std::uint64_t published_ = 0;
    std::vector<Subscription> subscriptions_;
};

}  // namespace quendrift::ui
