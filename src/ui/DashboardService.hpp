#pragma once

#include "displays/WorkspaceRecords.hpp"
#include "platform/MainQueue.hpp"
#include "platform/Platform.hpp"
#include "platform/Task.hpp"
#include "ui/DashboardActions.hpp"
#include "ui/GuestActions.hpp"
#include "ui/WorkspaceActions.hpp"
#include "ui/WindowMemoryService.hpp"
#include "ui/WorkspaceService.hpp"
#include "ui/DashboardSnapshot.hpp"
#include "ui/SnapshotPublisher.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace quendrift {
class Host;
class VirtualDisplayWorkspace;
namespace windows {
class WorkspacePhysicalDisplayMonitor;
class WorkspaceWindowRecovery;
}
}  // namespace quendrift

namespace quendrift::ui {

// The dashboard's road on the coordinator's queue. It publishes the coordinator's state as snapshots,
// carries out the dashboard's actions after checking them again, owns the physical display monitor for
// the life of the window, and stops window-recovery work on the events that make it stale (screen
// lock, another user's session, system or display sleep, the accessibility permission lost, the
// window closed). Coordinator queue only; `actions()` is the GUI's way in and may be called from the
// GUI thread.
class DashboardService : public std::enable_shared_from_this<DashboardService> {
public:
    static std::shared_ptr<DashboardService> make(MainQueue& queue, const platform::Platform& platform,
                                                  std::shared_ptr<Host> host,
                                                  std::shared_ptr<VirtualDisplayWorkspace> workspace,
                                                  SnapshotPublisher::Deliver deliver);
    ~DashboardService();

    // The copy of the coordinator's state that the GUI draws from.
    static DashboardSnapshot snapshotOf(const Host& host, const VirtualDisplayWorkspace* workspace);

    // Thread-safe: each call posts to the coordinator's queue.
    DashboardActions& actions() { return *actions_; }

    // The dashboard goes away: the monitor stops and window-recovery work ends.
    void shutdown();

    // The window recovery the workspace card tells about display changes and the window memory works
    // with (null: none).
    void setWindowRecovery(std::shared_ptr<windows::WorkspaceWindowRecovery> recovery);

    // The window memory's road: its job is cancelled on every interruption.
    const std::shared_ptr<WindowMemoryService>& windowMemory() const { return windowMemory_; }
    std::uint64_t windowRecoveryInterruptions() const { return interruptions_; }
    const std::shared_ptr<windows::WorkspacePhysicalDisplayMonitor>& physicalDisplay() const { return physical_; }
    bool removingDisplays() const;
    // The workspace card's road; null without a workspace.
    const std::shared_ptr<WorkspaceCardService>& workspaceCard() const { return workspaceCard_; }
    SnapshotPublisher& publisher() { return *publisher_; }
    const std::shared_ptr<Host>& host() const { return host_; }

    // The actions as the coordinator carries them out (after the post).
    void stopSharing();
    void removeDevice(const std::string& deviceID);
    void rememberSystemAudio(const std::string& deviceID);
    void removeWorkspaceDisplays(const std::vector<std::string>& displayIDs);
    void windowShown();
    void windowClosed();
    void choosePhysicalDisplay();
    void recheckPhysicalDisplay();

private:
    DashboardService(MainQueue& queue, std::shared_ptr<Host> host, std::shared_ptr<VirtualDisplayWorkspace> workspace);
    void start(const platform::Platform& platform, SnapshotPublisher::Deliver deliver);
    void interruptWindowRecovery();
    WorkspaceCardService::Coordinator workspaceCoordinator();
    // The source of the independent physical display `display` among the coordinator's sources.
    std::optional<WorkspaceSnapshot::PhysicalSource> physicalSource(platform::DisplayID display) const;

    MainQueue& queue_;
    std::shared_ptr<Host> host_;
    std::shared_ptr<VirtualDisplayWorkspace> workspace_;
    std::shared_ptr<SnapshotPublisher> publisher_;
    std::shared_ptr<windows::WorkspacePhysicalDisplayMonitor> physical_;
    std::shared_ptr<platform::DisplaySystem> displays_;  // the screens' names for source labels
    std::unique_ptr<DashboardActions> actions_;
    std::vector<Subscription> subscriptions_;
    std::optional<bool> inputAllowed_;
    std::shared_ptr<WindowMemoryService> windowMemory_;
    std::shared_ptr<WorkspaceCardService> workspaceCard_;
    std::uint64_t interruptions_ = 0;
    bool shutDown_ = false;
};

// The GUI's way to the coordinator before the dashboard's road exists: every call posts to the queue,
// and the posted job finds the road there (`locate` runs on the coordinator's queue only) and does
// nothing when there is none yet or any more.
class CoordinatorActions final : public DashboardActions, public GuestActions, public WorkspaceActions {
public:
    CoordinatorActions(MainQueue& queue, std::function<std::shared_ptr<DashboardService>()> locate)
        : queue_(queue), locate_(std::move(locate)) {}

    void stopSharing() override;
    void removeDevice(const std::string& deviceID) override;
    void rememberSystemAudio(const std::string& deviceID) override;
    void removeWorkspaceDisplays(const std::vector<std::string>& displayIDs) override;
    void windowShown() override;
    void windowClosed() override;

    // The browser guest card and the setup cards (GuestService.cpp).
    void endBrowserShare() override;
    void inviteBrowserGuest() override;
    void approveBrowserGuest() override;
    void toggleBrowserFreeze() override;
    void clearBrowserMarks() override;
    void sendBrowserPointer(double x, double y) override;
    void markBrowserFrame(double x, double y) override;
    void sendBrowserOwnerCallInvite() override;
    void inviteBrowserCall() override;
    void awayCheckOpened() override;
    void setLANDiscovery(bool enabled) override;
    void toggleLogin() override;
    void setRelay(const std::optional<RelayProfile>& profile) override;
    void useDefaultRelay() override;

    // The workspace card (WorkspaceService.cpp's road, reached through the dashboard's).
    void addWorkspaceDisplays(std::int64_t count, int mode) override;
    void cancelWorkspaceAddition() override;
    void updateWorkspaceDisplay(const std::string& displayID, int mode) override;
    void retryWorkspaceDisplay(const std::string& displayID) override;
    void saveWorkspaceProfile() override;
    void restoreWorkspaceProfile(bool placingDisplays) override;
    void cancelWorkspaceRestoration() override;
    void choosePhysicalDisplay() override;
    void recheckPhysicalDisplay() override;
    void markFrontWindow() override;
    void cancelWindowMarking() override;
    void restoreMarkedWindows() override;
    void cancelWindowRestoring() override;
    void clearWindowMemory() override;

private:
    template <class Fn>
    void run(Fn fn);

    MainQueue& queue_;
    std::function<std::shared_ptr<DashboardService>()> locate_;
};

}  // namespace quendrift::ui
