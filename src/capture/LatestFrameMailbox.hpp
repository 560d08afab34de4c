#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace quendrift {

// A one-slot hand-off that keeps only the newest value, from a producer thread to a consumer that is
// reached by posting. The producer schedules a delivery only when offer() says so, so at most one
// delivery is outstanding and it always hands over the newest value: a slow consumer costs dropped
// values, never a backlog. Any thread.
template <class Value>
class LatestFrameMailbox {
public:
    // Keeps the value (dropping any that waits); true when the slot was empty, that is, when a
    // delivery must be scheduled. A closed mailbox drops the value and answers false.
    bool offer(Value value) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        const bool wasEmpty = !latest_;
        latest_ = std::move(value);
        return wasEmpty;
    }

    // The newest value, emptying the slot.
    std::optional<Value> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(latest_, std::nullopt);
    }

    // Closes for good and drops the waiting value.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        latest_.reset();
    }

    bool isOpen() const {
        std::lock_guard lock(mutex_);
        return !closed_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<Value> latest_;
    bool closed_ = false;
};

}  // namespace quendrift
