#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace quendrift::platform {

// Tells a capture stream whether its consumer can take a picture. While the gate is shut (an encoder
// is busy with the picture before), the stream reads and converts nothing: a picture read then would
// wait, and be replaced by a newer one before the encoder got to it. When the gate opens, the stream
// is told, and takes the screen as it is then, so the newest change is the one encoded and a slow
// encoder lowers the capture rate instead of wasting pictures.
//
// The gate learns how long the consumer works on a picture (from each shut() to its open(), or from
// the open() before when the picture waited), so that a stream whose reading and conversion take a
// while may start on the next picture that much before the consumer is expected to be free: the
// picture is then ready as the encoder is, and the encoder's work and the next read overlap. That
// holds only while one picture is in the consumer's hands, so that at most one ever waits for it.
//
// Each shut() is matched by one open(); the gate is open when none is outstanding. Any thread; the
// listener runs on the thread that opens the gate, without the gate's lock held. Times come from the
// clock given at construction (the main queue's).
class PictureGate {
public:
    explicit PictureGate(std::function<double()> now) : now_(std::move(now)) {}

    void shut() {
        const double now = now_();
        std::lock_guard lock(mutex_);
        submitted_.push_back(now);
    }

    void open() {
        const double now = now_();
        std::function<void()> listener;
        {
            std::lock_guard lock(mutex_);
            if (submitted_.empty()) return;
            const double started = std::max(submitted_.front(), lastOpened_);
            submitted_.pop_front();
            const double work = std::max(0.0, now - started);
            work_ = work_ ? 0.75 * *work_ + 0.25 * work : work;
            lastOpened_ = now;
            if (!submitted_.empty()) return;
            listener = listener_;
        }
        if (listener) listener();
    }

    bool isOpen() const {
        std::lock_guard lock(mutex_);
        return submitted_.empty();
    }

    // Whether a picture that takes `lead` seconds to be ready may be read now: the gate is open, or
    // the one picture in the consumer's hands is expected to be done by then.
    bool admits(double lead) const {
        const auto opening = secondsToOpening();
        return isOpen() || (opening && *opening <= lead);
    }

    // When the one picture in the consumer's hands is expected to be done, in seconds from now (0 or
    // less: overdue); none while the gate is open, before a picture was measured to take any time
    // (the clock may stand still, as a test's does), or while more than one picture is out.
    std::optional<double> secondsToOpening() const {
        const double now = now_();
        std::lock_guard lock(mutex_);
        if (submitted_.size() != 1 || !work_ || *work_ <= 0) return std::nullopt;
        return std::max(submitted_.front(), lastOpened_) + *work_ - now;
    }

    // Whom to tell when the gate opens (the stream); an empty function tells no one. It may be called
    // once more by an open() that was already under way when it was replaced.
    void setListener(std::function<void()> listener) {
        std::lock_guard lock(mutex_);
        listener_ = std::move(listener);
    }

private:
    const std::function<double()> now_;
    mutable std::mutex mutex_;
    std::deque<double> submitted_;  // when each outstanding picture was handed over
    double lastOpened_ = 0;
    std::optional<double> work_;    // a picture's work, a moving average
    std::function<void()> listener_;
};

}  // namespace quendrift::platform
