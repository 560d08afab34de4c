#pragma once

#include "platform/RunningApplications.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace quendrift::sim {

// The simulated computer's processes: tests launch applications with a launch date (seconds since
// 2001-01-01 UTC) and quit them. The agent's own process is 4242 unless set. Any thread.
class SimRunningApplications final : public platform::RunningApplications {
public:
    void launch(std::int32_t processID, std::optional<double> launchDate) {
        std::lock_guard lock(mutex_);
        running_[processID] = launchDate;
    }
    void quit(std::int32_t processID) {
        std::lock_guard lock(mutex_);
        running_.erase(processID);
    }
    void setCurrentProcessID(std::int32_t processID) {
        std::lock_guard lock(mutex_);
        self_ = processID;
    }

    std::optional<double> launchDate(std::int32_t processID) const override {
        std::lock_guard lock(mutex_);
        auto it = running_.find(processID);
        return it == running_.end() ? std::nullopt : it->second;
    }
    std::int32_t currentProcessID() const override {
        std::lock_guard lock(mutex_);
        return self_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::int32_t, std::optional<double>> running_;
    std::int32_t self_ = 4242;
};

}  // namespace quendrift::sim
