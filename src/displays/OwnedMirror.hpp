#pragma once

#include "platform/DisplaySystem.hpp"

#include <memory>
#include <mutex>
#include <optional>

namespace quendrift::displays {

// The physical monitor that mirrors the agent's own wide display: `source` is the wide display (the
// mirror master), `follower` the physical one.
struct OwnedMirror {
    platform::DisplayID source = platform::nullDisplay;
    platform::DisplayID follower = platform::nullDisplay;
    bool operator==(const OwnedMirror&) const = default;
};

// The record of the owned mirror, read by the display list, the observation, the serial choice and
// topology reads on their worker queue. The lock is held only while the value is copied.
class OwnedMirrorRecord {
public:
    std::optional<OwnedMirror> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(std::optional<OwnedMirror> value) {
        std::lock_guard lock(mutex_);
        value_ = value;
    }

private:
    mutable std::mutex mutex_;
    std::optional<OwnedMirror> value_;
};

using OwnedMirrorRef = std::shared_ptr<OwnedMirrorRecord>;

}  // namespace quendrift::displays
