#pragma once

#include "platform/MainQueue.hpp"
#include "ui/DashboardSnapshot.hpp"
#include "ui/SharingActions.hpp"

#include <functional>
#include <memory>

namespace quendrift {
class Host;
}

namespace quendrift::ui {

// Copies what the approval, source, sharing and registration cards read of the coordinator into the
// snapshot. Coordinator queue only.
void copySharingState(const Host& host, DashboardSnapshot& snapshot);

// The cards' actions as the coordinator carries them out, on its queue: each works the card out again
// from the coordinator's state as it is now and acts only when the control the user pressed still
// shows, is enabled, and still concerns the same request, panel, device or pre-approval.
class SharingCommands {
public:
    explicit SharingCommands(Host& host) : host_(host) {}

    void decide(const std::string& requestKey, const std::string& buttonID);
    void selectSource(const std::optional<std::string>& sourceID);
    void refreshSources();
    void stopAppAudio(std::int64_t panel);
    void previewBrowserPanel(std::int64_t panel);
    void setWorkspacePreapproval(std::int64_t panel);
    void stopPanel(std::int64_t panel);
    void createTicket();
    void clearTicket();
    void setPreapproval(const std::string& deviceID, bool enable);
    void revokeRememberedAudio(const std::string& deviceID);
    void revokeWorkspacePreapproval(const std::string& preapprovalID);

private:
    DashboardSnapshot now() const;
    Host& host_;
};

// The GUI's way to the commands: every call posts to the coordinator's queue, where `locate` (run there
// only) finds the coordinator, and does nothing when there is none yet or any more.
class CoordinatorSharingActions final : public SharingActions {
public:
    CoordinatorSharingActions(MainQueue& queue, std::function<std::shared_ptr<Host>()> locate)
        : queue_(queue), locate_(std::move(locate)) {}

    void decide(const std::string& requestKey, const std::string& buttonID) override;
    void selectSource(const std::optional<std::string>& sourceID) override;
    void refreshSources() override;
    void stopAppAudio(std::int64_t panel) override;
    void previewBrowserPanel(std::int64_t panel) override;
    void setWorkspacePreapproval(std::int64_t panel) override;
    void stopPanel(std::int64_t panel) override;
    void createTicket() override;
    void clearTicket() override;
    void setPreapproval(const std::string& deviceID, bool enable) override;
    void revokeRememberedAudio(const std::string& deviceID) override;
    void revokeWorkspacePreapproval(const std::string& preapprovalID) override;

private:
    template <class Fn>
    void run(Fn fn);

    MainQueue& queue_;
    std::function<std::shared_ptr<Host>()> locate_;
};

}  // namespace quendrift::ui
