#pragma once

#include "platform/FileDescriptor.hpp"
#include "ui/DashboardSnapshot.hpp"

#include <cstdint>
#include <memory>
#include <mutex>

namespace quendrift::ui {

// The one place where a snapshot crosses from the coordinator's thread to the GUI thread. It holds only
// the newest snapshot: one that the GUI has not taken yet is replaced, so a burst of publications
// reaches the GUI as one. An event descriptor wakes the GUI's loop; everything else passes under the
// mutex, so the thread checker sees every hand-over.
class SnapshotMailbox {
public:
    SnapshotMailbox();
    ~SnapshotMailbox();
    SnapshotMailbox(const SnapshotMailbox&) = delete;
    SnapshotMailbox& operator=(const SnapshotMailbox&) = delete;

    // Any thread.
    void offer(std::shared_ptr<const DashboardSnapshot> snapshot);
    // The reader: the newest snapshot not taken yet, or nullptr. Clears the wake-up.
    std::shared_ptr<const DashboardSnapshot> take();
    // Readable while a snapshot waits (the GUI's loop watches it).
    int wakeDescriptor() const { return fd_.get(); }

    std::uint64_t offered() const;
    std::uint64_t taken() const;

private:
    platform::FileDescriptor fd_;
    mutable std::mutex mutex_;
    std::shared_ptr<const DashboardSnapshot> waiting_;
    std::uint64_t offered_ = 0;
    std::uint64_t taken_ = 0;
};

}  // namespace quendrift::ui
