#pragma once

#include "host/Host.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quendrift {

class WorkspaceDisplays;

// The user's standing consents to shares without a prompt: a device's approved source for its first
// panel (kept on the device's record, set and cleared from the dashboard's device card) and the
// workspace pre-approvals of single panels (the list the sharing card shows). It makes and removes them,
// ends what a removal takes away, and says whether a workspace pre-approval still applies to its
// display as the display is now.
//
// The list of workspace pre-approvals is the Host's published property; this type is where it changes
// (the Host's display and lock handling drop entries through `drop`). What it needs of the coordinator
// it asks through Coordinator. Main queue only.
class Preapprovals {
public:
    using Session = Host::Session;
    using DisplaySourceSnapshot = Host::DisplaySourceSnapshot;
    using DisplayID = Host::DisplayID;

    // The coordinator's answers and actions the pre-approvals rely on.
    struct Coordinator {
        std::function<bool()> screenAvailable;
        // The source the user picked on the dashboard, while it is still the one listed.
        std::function<std::optional<CaptureSource>()> pickedSource;
        // The session of a panel, and whether a session is still the one stored for its panel.
        std::function<std::shared_ptr<Session>(WorkspacePanel)> panelSession;
        std::function<bool(const std::shared_ptr<Session>&)> isActive;
        // The display's identity as it is now; none when it may not be offered.
        std::function<std::optional<DisplaySourceSnapshot>(DisplayID)> currentDisplaySnapshot;
        // Only a display that is not one of the agent's own keeps a device's approval.
        std::function<bool(DisplayID)> canPersistDisplayApproval;
        // The launch date of the application running under a process id.
        std::function<std::optional<double>(std::int32_t)> launchDate;
        // Writes devices.json, then publishes the list; throws, and nothing is published then.
        std::function<void(std::vector<RegisteredDevice>)> persist;
        // Ends the whole share; ends one additional panel.
        std::function<void(const std::string& reason, const std::string& code, bool immediate)> stop;
        std::function<void(const std::shared_ptr<Session>&, const std::string& reason, const std::string& code,
                           bool immediate)>
            stopPanel;
    };

    Preapprovals(Host::Published& published, const platform::DisplaySystem& displays,
                 const DisplayMirroring::OwnedMirrorSource& ownedMirror, const WorkspaceDisplays& workspaceDisplays,
                 Coordinator coordinator)
        : published_(published),
          displays_(displays),
          ownedMirror_(ownedMirror),
          workspaceDisplays_(workspaceDisplays),
          coordinator_(std::move(coordinator)) {}

    // ---- The device card ----

    // The device's first panel starts without a prompt on the source picked now, or no longer does
    // (which also ends the device's running share). Problems go to the notice.
    void setPrimary(const RegisteredDevice& device, bool enable);

    // ---- The sharing card ----

    // A panel that shows an independent display may be reconnected without a prompt by its device
    // while the agent runs.
    bool canSetWorkspace(WorkspacePanel panel) const;
    void setWorkspace(WorkspacePanel panel);
    // Removes the stored pre-approval with the record's id; a panel still showing its display ends at once.
    void revokeWorkspace(const WorkspacePreapproval& preapproval);

    // ---- The list as displays change ----

    const std::vector<WorkspacePreapproval>& workspace() const { return *published_.workspacePreapprovals; }
    // The pre-approved display's current snapshot while it is still the display the user approved: a
    // virtual display in the same life (moving it keeps it), a physical display with the same mapping.
    std::optional<DisplaySourceSnapshot> snapshot(const WorkspacePreapproval& preapproval) const;
    // Removes the workspace pre-approvals that `gone` picks; the list is published only when one went.
    // Returns how many went.
    std::size_t drop(const std::function<bool(const WorkspacePreapproval&)>& gone);

    // A listed source as approval matching sees it; the label plays no part in matching.
    static ApprovedSource::Candidate approvalCandidate(const CaptureSource& source);

private:
    ApprovedSource::Context approvalContext() const;

    Host::Published& published_;
    const platform::DisplaySystem& displays_;
    const DisplayMirroring::OwnedMirrorSource& ownedMirror_;
    const WorkspaceDisplays& workspaceDisplays_;
    const Coordinator coordinator_;
};

}  // namespace quendrift
