/*
 * Stands in for the sharing actions in tests: each override appends one line made of its own name
 * and its arguments, and carries nothing out. All of them share one list, so the order between
 * different cards' requests is kept as well.
 */
#pragma once

#include "ui/SharingActions.hpp"

#include <string>
#include <vector>

namespace quendrift::ui {

// What the cards of the sharing road asked, in order.
struct RecordingSharingActions final : SharingActions {
    std::vector<std::string> calls;
    void decide(const std::string& key, const std::string& button) override { calls.push_back("decide " + key + " " + button); }
    // Clearing the selection passes no id and is recorded as "selectSource none".
    void selectSource(const std::optional<std::string>& id) override { calls.push_back("selectSource " + id.value_or("none")); }
    void refreshSources() override { calls.push_back("refreshSources"); }
    void stopAppAudio(std::int64_t panel) override { calls.push_back("stopAppAudio " + std::to_string(panel)); }
    void previewBrowserPanel(std::int64_t panel) override { calls.push_back("previewBrowserPanel " + std::to_string(panel)); }
    void setWorkspacePreapproval(std::int64_t panel) override {
        calls.push_back("setWorkspacePreapproval " + std::to_string(panel));
    }
    void stopPanel(std::int64_t panel) override { calls.push_back("stopPanel " + std::to_string(panel)); }
    void createTicket() override { calls.push_back("createTicket"); }
    void clearTicket() override { calls.push_back("clearTicket"); }
    // The flag becomes a word, so enabling D1 reads "setPreapproval D1 on".
    void setPreapproval(const std::string& id, bool enable) override {
        calls.push_back("setPreapproval " + id + (enable ? " on" : " off"));
    }
    void revokeRememberedAudio(const std::string& id) override { calls.push_back("revokeRememberedAudio " + id); }
    // Takes an id as text, while setting the same approval takes a panel number.
    void revokeWorkspacePreapproval(const std::string& id) override { calls.push_back("revokeWorkspacePreapproval " + id); }
};

}  // namespace quendrift::ui
