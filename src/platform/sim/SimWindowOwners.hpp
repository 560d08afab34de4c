#pragma once

#include "platform/WindowOwners.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace quendrift::sim {

// The simulated window server's owner lookup. Tests open and close windows of processes, make the list
// unreadable, or make the server describe a window with values that are not numbers. Any thread.
class SimWindowOwners final : public platform::WindowOwners {
public:
    void openWindow(std::uint32_t windowID, std::int32_t ownerProcessID) {
        std::lock_guard lock(mutex_);
        windows_[windowID] = Entry{windowID, ownerProcessID};
    }
    void closeWindow(std::uint32_t windowID) {
        std::lock_guard lock(mutex_);
        windows_.erase(windowID);
    }
    // The window is described with these raw values (absent: left out or not a number).
    void describeWindow(std::uint32_t windowID, Entry entry) {
        std::lock_guard lock(mutex_);
        windows_[windowID] = entry;
    }
    // The next `count` lookups cannot get the list.
    void failLookups(int count) {
        std::lock_guard lock(mutex_);
        failures_ = count;
    }

    std::optional<std::vector<Entry>> entries(std::uint32_t windowID) const override {
        std::lock_guard lock(mutex_);
        if (failures_ > 0) {
            --failures_;
            return std::nullopt;
        }
        auto it = windows_.find(windowID);
        if (it == windows_.end()) return std::vector<Entry>{};
        return std::vector<Entry>{it->second};
    }

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, Entry> windows_;
    mutable int failures_ = 0;
};

}  // namespace quendrift::sim
