/*
 * Passes the newest snapshot between threads through one mutex-guarded slot, with an eventfd as
 * the signal only: offer() writes to it when the slot goes from empty to filled, and take() drains
 * it and empties the slot.
 */
#include "ui/SnapshotMailbox.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quendrift::ui {

SnapshotMailbox::SnapshotMailbox() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_.valid()) throw std::runtime_error(std::string("Cannot make the dashboard's wake-up: ") + std::strerror(errno));
}

SnapshotMailbox::~SnapshotMailbox() = default;

void SnapshotMailbox::offer(std::shared_ptr<const DashboardSnapshot> snapshot) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // Only an offer into an empty slot writes. Three offers before one take() give one write,
        // offered_ 3 and taken_ 1.
        wake = !waiting_;
        waiting_ = std::move(snapshot);
        ++offered_;
    }
    if (wake) {
        std::uint64_t one = 1;
        // Non-blocking: a counter that is already set stays readable, which is all the reader needs.
        [[maybe_unused]] auto written = ::write(fd_.get(), &one, sizeof one);
    }
}

std::shared_ptr<const DashboardSnapshot> SnapshotMailbox::take() {
    std::uint64_t count = 0;
    // Drained before the slot is emptied: the other way round, an offer landing between the two
    // steps would lose its wake-up while its snapshot waits.
    [[maybe_unused]] auto read = ::read(fd_.get(), &count, sizeof count);
    std::lock_guard lock(mutex_);
    if (waiting_) ++taken_;
    return std::move(waiting_);
}

std::uint64_t SnapshotMailbox::offered() const {
    std::lock_guard lock(mutex_);
    return offered_;
}

std::uint64_t SnapshotMailbox::taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

}  // namespace quendrift::ui
