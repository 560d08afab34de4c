#pragma once

#include "platform/Log.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace quendrift::testing {

// Records every log line while it exists (and keeps them off stderr).
class LogRecorder {
public:
    struct Line {
        Log::Level level;
        std::string category;
        std::string message;
    };

    LogRecorder() {
        Log::setSink([this](Log::Level level, const std::string& category, const std::string& message) {
            std::lock_guard lock(mutex_);
            lines_.push_back({level, category, message});
        });
    }
    ~LogRecorder() { Log::setSink(nullptr); }

    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // True when any line contains `text`.
    bool contains(const std::string& text) const {
        std::lock_guard lock(mutex_);
        for (auto& line : lines_)
            if (line.message.find(text) != std::string::npos) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace quendrift::testing
