/*
 * Records how far a topology read had got at which moment and formats that as one line of text.
 * Times are relative to construction, and a mutex guards the marker list, so threads may mark
 * while another reads. The clock is held by reference and must outlive the trace.
 */
#include "displays/TopologyReadTrace.hpp"

#include <charconv>
#include <cmath>

namespace quendrift::displays {

WorkspaceTopologyReadTrace::WorkspaceTopologyReadTrace(const MainQueue& clock) : clock_(clock), started_(clock.now()) {}

void WorkspaceTopologyReadTrace::mark(const std::string& name) {
    // Whole milliseconds, truncated, counted on integral nanoseconds as the system clock gives them.
    auto elapsedNs = std::llround((clock_.now() - started_) * 1e9);
    // Taken after the time was read, so waiting for the lock does not inflate the marker.
    std::lock_guard lock(mutex_);
    markers_.push_back(name + ":" + std::to_string(elapsedNs / 1'000'000));
}

std::string WorkspaceTopologyReadTrace::summary() const {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, started_);
    std::string uptime(buffer, end);
    // A whole number comes out without a fraction, so "12" becomes "12.0"; exponent forms, inf and
    // nan stay as they are.
    if (uptime.find_first_of(".en") == std::string::npos) uptime += ".0";
    std::lock_guard lock(mutex_);
    std::string joined;
    for (const auto& marker : markers_) joined += (joined.empty() ? "" : ",") + marker;
    return "uptime=" + uptime + " elapsedMs=[" + joined + "]";
}

std::vector<std::string> WorkspaceTopologyReadTrace::markers() const {
    std::lock_guard lock(mutex_);
    return markers_;
}

}  // namespace quendrift::displays
