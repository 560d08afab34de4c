#pragma once

#include "platform/MainQueue.hpp"
#include "platform/Subscription.hpp"
#include "platform/Task.hpp"
#include "ui/WorkspaceSnapshot.hpp"

#include <functional>
#include <memory>

namespace quendrift::windows {
class WorkspaceWindowRecovery;
}

namespace quendrift::ui {

// The window memory's road on the coordinator's queue: the dashboard's one window job at a time
// (remembering the front window after a pause that lets the user bring it forward, or moving the
// displaced windows back), on top of window recovery. The job clears its own marker when it ends;
// cancelling it only asks it to stop. Coordinator queue only.
class WindowMemoryService : public std::enable_shared_from_this<WindowMemoryService> {
public:
    using Work = WorkspaceSnapshot::WindowMemory::Work;

    // The pause before the front window is read, in seconds.
    static constexpr double markDelay = 3.0;

    struct Coordinator {
        // Any workspace or window job runs (the card's busy rule).
        std::function<bool()> workspaceBusy;
        // The accessibility permission: windows of other applications can be read and moved.
        std::function<bool()> inputAllowed;
    };

    static std::shared_ptr<WindowMemoryService> make(MainQueue& queue, Coordinator coordinator);

    // Null on a desktop whose windows the agent cannot reach: the controls are not offered.
    void setRecovery(std::shared_ptr<windows::WorkspaceWindowRecovery> recovery);
    const std::shared_ptr<windows::WorkspaceWindowRecovery>& recovery() const { return recovery_; }

    // Runs after every change of its own state or of window recovery's.
    std::function<void()> onChange;

    Work work() const { return work_; }
    bool running() const { return work_ != Work::none; }
    // The card's part; none without window recovery.
    std::optional<WorkspaceSnapshot::WindowMemory> snapshot() const;

    // "앞 창 위치 기억", "기억 취소", "창 위치 복구", "복구 중단", "기억 지우기".
    void markFrontWindow();
    void cancelMarking();
    void restoreMarkedWindows();
    void cancelRestoring();
    void clear();

    // The window went, the screen locked, the session left, the permission was lost: the job is
    // cancelled (it ends by itself) and the marks are forgotten.
    void interrupt();

private:
    WindowMemoryService(MainQueue& queue, Coordinator coordinator) : queue_(queue), coordinator_(std::move(coordinator)) {}
    void changed() {
        if (onChange) onChange();
    }
    bool mayStart() const;
    static Task<void> runMarking(std::shared_ptr<WindowMemoryService> self);
    static Task<void> runRestoring(std::shared_ptr<WindowMemoryService> self);

    MainQueue& queue_;
    Coordinator coordinator_;
    std::shared_ptr<windows::WorkspaceWindowRecovery> recovery_;
    Subscription recoveryChanges_;
    Work work_ = Work::none;
    TaskHandle<void> task_;
};

}  // namespace quendrift::ui
