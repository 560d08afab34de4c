#pragma once

#include "platform/SerialQueue.hpp"

#include <condition_variable>
#include <mutex>

namespace quendrift::testing {

// Holds a job on a real worker thread until the test opens the gate, so that a test can act while the
// job is known to be under way.
class ThreadGate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        wake_.notify_all();
    }
    // Worker side: says it has arrived, then waits for open().
    void wait() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        wake_.notify_all();
        wake_.wait(lock, [&] { return open_; });
    }
    // Test side: waits until a worker has arrived at wait().
    void waitEntered() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return entered_; });
    }
    // Test side: waits until the gate was opened (by a job that signals through it).
    void waitOpen() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool open_ = false, entered_ = false;
};

// Waits until every job queued so far on a thread-backed serial queue has returned (and posted whatever
// it posts).
inline void waitForQueuedJobs(SerialQueue& queue) {
    ThreadGate drained;
    queue.async([&] { drained.open(); });
    drained.waitOpen();
}

}  // namespace quendrift::testing
