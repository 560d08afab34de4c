#pragma once

#include "platform/MainQueue.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quendrift::displays {

// Timed markers of one topology read, written by the caller, the reader's worker, its deadline and the
// read function from any thread; its summary goes into a diagnose line.
class WorkspaceTopologyReadTrace {
public:
    explicit WorkspaceTopologyReadTrace(const MainQueue& clock);

    // Appends "name:<whole milliseconds since creation>".
    void mark(const std::string& name);
    // "uptime=<creation uptime> elapsedMs=[marker,marker,…]"
    std::string summary() const;
    std::vector<std::string> markers() const;

private:
    const MainQueue& clock_;
    double started_;
    mutable std::mutex mutex_;
    std::vector<std::string> markers_;
};

using TraceRef = std::shared_ptr<WorkspaceTopologyReadTrace>;

}  // namespace quendrift::displays
