#pragma once

#include "core/VirtualDisplayWorkspaceTypes.hpp"
#include "displays/WorkspacePhysicalDisplay.hpp"
#include "platform/MainQueue.hpp"
#include "platform/Subscription.hpp"
#include "platform/Task.hpp"
#include "ui/WorkspaceSnapshot.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace quendrift {
class VirtualDisplayWorkspace;
namespace windows {
class WorkspaceWindowRecovery;
}
}  // namespace quendrift

namespace quendrift::ui {

// The workspace card's road on the coordinator's queue: adds, changes, confirms again, saves, restores
// and removes the agent's virtual displays for the card, one job at a time, and keeps the card's state
// (what runs, its progress, its last error and notice). Every job clears its own marker as its last
// step, whatever the outcome, so the card never stays busy. Coordinator queue only.
class WorkspaceCardService : public std::enable_shared_from_this<WorkspaceCardService> {
public:
    using Mode = VirtualDisplayWorkspaceTypes::Mode;
    using DisplayID = platform::DisplayID;

    // What the road asks of the coordinator.
    struct Coordinator {
        // The display is about to change or go: the coordinator retires it and ends the shares on it.
        // Throwing keeps the display.
        std::function<void(DisplayID)> displayWillDisappear;
        // A mode change failed and left the display as it was: the coordinator takes it back.
        std::function<void(DisplayID)> displayDidAppear;
        std::function<void()> refreshSources;
        std::function<bool(DisplayID)> isSharing;
        // The dashboard's own window job (remembering or moving windows back) runs.
        std::function<bool()> windowJobRunning;
    };

    static std::shared_ptr<WorkspaceCardService> make(MainQueue& queue, std::shared_ptr<VirtualDisplayWorkspace> workspace,
                                                      std::shared_ptr<windows::WorkspaceWindowRecovery> windowRecovery,
                                                      Coordinator coordinator);

    // Window recovery, told before and after displays are added and cleared when displays change; null
    // on a desktop whose windows the agent cannot move.
    void setWindowRecovery(std::shared_ptr<windows::WorkspaceWindowRecovery> recovery);

    // Runs after every change of the card's own state.
    std::function<void()> onChange;

    // The card's part of the snapshot; `physical` is the monitor's classification (none while read).
    WorkspaceSnapshot snapshot(const std::optional<displays::WorkspacePhysicalDisplay>& physical) const;
    bool busy() const;

    // The card's actions. Each one refuses while busy (see the removal for the one that says so).
    void addDisplays(std::int64_t count, Mode mode);
    void cancelAddition();
    void updateDisplay(const std::string& id, Mode mode);
    void retryConfirmation(const std::string& id);
    void saveProfile();
    void restoreProfile(bool placingDisplays);
    void cancelRestoration();
    void removeDisplays(const std::vector<std::string>& ids);

    bool removing() const { return static_cast<bool>(removal_); }

private:
    WorkspaceCardService(MainQueue& queue, std::shared_ptr<VirtualDisplayWorkspace> workspace,
                         std::shared_ptr<windows::WorkspaceWindowRecovery> windowRecovery, Coordinator coordinator);
    void changed() {
        if (onChange) onChange();
    }
    void clearWindowMarks();
    void setMessage(std::string text);

    static Task<void> runAddition(std::shared_ptr<WorkspaceCardService> self, std::int64_t count, Mode mode);
    static Task<void> runSave(std::shared_ptr<WorkspaceCardService> self);
    static Task<void> runRestore(std::shared_ptr<WorkspaceCardService> self, bool placingDisplays, bool expectLayout);
    static Task<void> runRemoval(std::shared_ptr<WorkspaceCardService> self, std::vector<Uuid> ids);

    struct Notice {
        WorkspaceSnapshot::Notice::Kind kind = WorkspaceSnapshot::Notice::Kind::message;
        std::string text;
        std::unordered_set<Uuid> restored;
        std::int64_t confirmed = 0, unconfirmed = 0;
    };

    MainQueue& queue_;
    std::shared_ptr<VirtualDisplayWorkspace> workspace_;
    std::shared_ptr<windows::WorkspaceWindowRecovery> windowRecovery_;
    Coordinator coordinator_;
    Subscription windowRecoveryChanges_;

    std::optional<std::string> error_;
    std::optional<Notice> notice_;
    TaskHandle<void> addition_;
    std::optional<displays::AdditionBatchStatus> additionStatus_;
    bool cancellingAddition_ = false;
    bool saving_ = false;
    TaskHandle<void> restoration_;
    bool cancellingRestoration_ = false;
    TaskHandle<void> removal_;
    bool layoutRestoreFailed_ = false;
};

}  // namespace quendrift::ui
