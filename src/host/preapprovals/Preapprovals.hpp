#pragma once

#include "capture/CaptureSource.hpp"
#include "core/ApprovedSource.hpp"
#include "core/DisplayMirroring.hpp"
#include "core/RegisteredDevice.hpp"
#include "core/WorkspacePreapproval.hpp"
#include "host/sources/CaptureSourceLookup.hpp"
#include "host/session/HostSession.hpp"
#include "host/session/SessionDirectory.hpp"
#include "host/displays/WorkspaceDisplays.hpp"
#include "platform/DisplaySystem.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quendrift {

// The user's standing consents to shares without a prompt: a device's approved source for its first
// panel (kept on the device's record, set and cleared from the dashboard's device card) and the
// workspace pre-approvals of single panels (the list the sharing card shows). It makes and removes them,
// ends what a removal takes away, and says whether a workspace pre-approval still applies to its
// display as the display is now.
//
// The list of workspace pre-approvals is one of the Host's published properties, and only the Host
// writes those: this type decides every change and hands the new list over through Coordinator (the
// Host's display and lock handling drop entries through `drop`). It looks the sessions up in a
// SessionDirectory and asks the rest of the coordinator through Coordinator, so it is tested on its
// own. Main queue only.
class Preapprovals {
public:
    using Session = HostSession;
    using DisplayID = platform::DisplayID;
    using DisplaySourceSnapshot = quendrift::DisplaySourceSnapshot;

    // The coordinator's answers and actions the pre-approvals rely on besides the sessions.
    class Coordinator {
    public:
        virtual bool screenAvailable() const = 0;
        // Both the screen-recording and the input permission are granted, as last read.
        virtual bool captureAndInputAllowed() const = 0;
        // The source the user picked on the dashboard, while it is still the one listed.
        virtual std::optional<CaptureSource> pickedSource() const = 0;
        // The display's identity as it is now; none when it may not be offered.
        virtual std::optional<DisplaySourceSnapshot> currentDisplaySnapshot(DisplayID display) const = 0;
        // Only a display that is not one of the agent's own keeps a device's approval.
        virtual bool canPersistDisplayApproval(DisplayID display) const = 0;
        // The launch date of the application running under a process id.
        virtual std::optional<double> launchDate(std::int32_t pid) const = 0;
        // The registered devices, and the write of devices.json that then publishes them; throws, and
        // nothing is published then.
        virtual const std::vector<RegisteredDevice>& devices() const = 0;
        virtual void persist(std::vector<RegisteredDevice> devices) = 0;
        // The stored workspace pre-approvals, and the publication of a changed list.
        virtual const std::vector<WorkspacePreapproval>& workspacePreapprovals() const = 0;
        virtual void publishWorkspacePreapprovals(std::vector<WorkspacePreapproval> list) = 0;
        // The dashboard's notice line.
        virtual void notice(const std::string& text) = 0;
        // Ends the whole share; ends one additional panel.
        virtual void stop(const std::string& reason, const std::string& code, bool immediate) = 0;
        virtual void stopPanel(const std::shared_ptr<Session>& session, const std::string& reason,
                               const std::string& code, bool immediate) = 0;

    protected:
        ~Coordinator() = default;
    };

    Preapprovals(const platform::DisplaySystem& displays, const DisplayMirroring::OwnedMirrorSource& ownedMirror,
                 const WorkspaceDisplays& workspaceDisplays, const SessionDirectory& sessions, Coordinator& coordinator)
        : displays_(displays),
          ownedMirror_(ownedMirror),
          workspaceDisplays_(workspaceDisplays),
          sessions_(sessions),
          coordinator_(coordinator) {}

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

    const std::vector<WorkspacePreapproval>& workspace() const { return coordinator_.workspacePreapprovals(); }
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

    const platform::DisplaySystem& displays_;
    const DisplayMirroring::OwnedMirrorSource& ownedMirror_;
    const WorkspaceDisplays& workspaceDisplays_;
    const SessionDirectory& sessions_;
    Coordinator& coordinator_;
};

}  // namespace quendrift
