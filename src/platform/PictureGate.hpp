#pragma once

#include <functional>
#include <mutex>

namespace quendrift::platform {

// Tells a capture stream whether its consumer can take a picture now. While the gate is shut (an
// encoder is busy with the picture before), the stream reads and converts nothing: a picture read
// then would only wait, and be replaced by a newer one before the encoder got to it. When the gate
// opens, the stream is told, and takes the screen as it is then, so the newest change is the one
// encoded and a slow encoder lowers the capture rate instead of wasting pictures.
//
// Each shut() is matched by one open(); the gate is open when none is outstanding. Any thread; the
// listener runs on the thread that opens the gate, without the gate's lock held.
class PictureGate {
public:
    void shut() {
        std::lock_guard lock(mutex_);
        ++shut_;
    }

    void open() {
        std::function<void()> listener;
        {
            std::lock_guard lock(mutex_);
            if (shut_ == 0) return;
            if (--shut_ > 0) return;
            listener = listener_;
        }
        if (listener) listener();
    }

    bool isOpen() const {
        std::lock_guard lock(mutex_);
        return shut_ == 0;
    }

    // Whom to tell when the gate opens (the stream); an empty function tells no one. It may be called
    // once more by an open() that was already under way when it was replaced.
    void setListener(std::function<void()> listener) {
        std::lock_guard lock(mutex_);
        listener_ = std::move(listener);
    }

private:
    mutable std::mutex mutex_;
    int shut_ = 0;
    std::function<void()> listener_;
};

}  // namespace quendrift::platform
