/*
 * Stands in for the dashboard's actions in tests by turning each call into a line of text,
 * arguments included, so that a test can compare what was asked and in which order.
 */
#pragma once

#include "ui/DashboardActions.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace quendrift::ui {

// What the shell's controls asked of the coordinator, in order. GUI thread.
struct RecordingActions final : DashboardActions {
    std::vector<std::string> calls;
    void stopSharing() override { calls.push_back("stopSharing"); }
    void removeDevice(const std::string& id) override { calls.push_back("removeDevice " + id); }
    void rememberSystemAudio(const std::string& id) override { calls.push_back("rememberSystemAudio " + id); }
    // Ids are joined by spaces, so D1 and D2 give "removeWorkspaceDisplays D1 D2".
    void removeWorkspaceDisplays(const std::vector<std::string>& ids) override {
        std::string all = "removeWorkspaceDisplays";
        for (const auto& id : ids) all += " " + id;
        calls.push_back(all);
    }
    void windowShown() override { calls.push_back("windowShown"); }
    void windowClosed() override { calls.push_back("windowClosed"); }
    // Matches whole entries: "removeDevice" does not count "removeDevice D1".
    std::size_t count(const std::string& call) const { return std::count(calls.begin(), calls.end(), call); }
};

}  // namespace quendrift::ui
