// The start of a panel from a workspace pre-approval, and the gate every further panel passes.

#include "host/Host.hpp"
#include "host/session/HostSession.hpp"

#include "host/preapprovals/Preapprovals.hpp"
#include "host/share/Texts.hpp"
#include "host/share/limits.hpp"

namespace quendrift {

bool Host::startWorkspacePreapprovedShare(const std::shared_ptr<SessionPeer>& peer, const RegisteredDevice& device,
                                          WorkspacePanel panel, const std::optional<std::string>& workspace,
                                          bool resume) {
    const auto& preapprovals = *published_.workspacePreapprovals;
    auto found = std::find_if(preapprovals.begin(), preapprovals.end(), [&](const WorkspacePreapproval& p) {
        return p.deviceID == device.id() && p.panel == panel;
    });
    if (found == preapprovals.end()) return false;
    setStartingShare(StartingShare{peer, device.id()});
    peer->deadline(shareLimits::startDeadline);
    spawn(queue_, preapprovedStart(weak_from_this(), peer, device, panel, workspace, resume, *found));
    return true;
}

bool Host::checkAdditionalWorkspace(const std::shared_ptr<SessionPeer>& peer, const RegisteredDevice& device,
                                    WorkspacePanel panel, const std::string& workspace, bool resume) {
    auto route = workspaceRoute(*peer, device, panel, workspace);
    if (route == RTCHostPeer::DirectRouteAvailability::verified) return true;
    // A viewer resuming its pre-approved panels right after the first one is asked to try again shortly
    // rather than sent back to the first panel.
    auto stopped = sessionResume_.stoppedPanels().find(device.id());
    bool stoppedByUser = stopped != sessionResume_.stoppedPanels().end() && stopped->second.contains(panel);
    const auto& preapprovals = *published_.workspacePreapprovals;
    bool preapproved = std::any_of(preapprovals.begin(), preapprovals.end(), [&](const WorkspacePreapproval& p) {
        return p.deviceID == device.id() && p.panel == panel && workspacePreapprovalSnapshot(p);
    });
    if (resume && route == RTCHostPeer::DirectRouteAvailability::checking && !stoppedByUser && preapproved) {
        fail(peer, texts::share::primaryRouteBeingChecked, errorCode::busy);
        return false;
    }
    fail(peer, texts::share::connectFirstPanel, errorCode::workspace);
    return false;
}

// Suspends once, for the listing; every check after it reads the coordinator afresh. A pre-approved
// display is found by its number in the listing and proven to be the same display by its snapshot.
Task<void> Host::preapprovedStart(std::weak_ptr<Host> weak, std::shared_ptr<SessionPeer> peer, RegisteredDevice device,
                                  WorkspacePanel panel, std::optional<std::string> workspace, bool resume,
                                  WorkspacePreapproval preapproval) {
    auto listed = co_await listForStart(weak, true);
    auto self = weak.lock();
    if (!self) co_return;
    ShareStart::Lease ending{self->shareStart_, peer};
    if (!self->startMayGoOn(peer, device, resume)) co_return;
    if (workspace && !self->checkAdditionalWorkspace(peer, device, panel, *workspace, resume)) co_return;

    auto stopped = self->sessionResume_.stoppedPanels().find(device.id());
    if (resume && stopped != self->sessionResume_.stoppedPanels().end() && stopped->second.contains(panel)) {
        self->fail(peer, texts::share::panelEndedPrefix + panel.label() + texts::share::panelEndedSuffix, errorCode::ended);
        co_return;
    }
    const auto& preapprovals = *self->published_.workspacePreapprovals;
    bool standing = std::any_of(preapprovals.begin(), preapprovals.end(),
                                [&](const WorkspacePreapproval& p) { return p.id == preapproval.id; });
    if (!self->registered(device) || !standing) {
        self->fail(peer, texts::share::preapprovalUnconfirmed, errorCode::approval);
        co_return;
    }

    const char* briefly = texts::share::preapprovedDisplayBriefly;
    const char* brieflyCode = resume ? errorCode::sourceUnavailable : errorCode::source;
    auto snapshot = self->workspacePreapprovalSnapshot(preapproval);
    // Without a listing the snapshot still tells a display that changed from one that could not be
    // listed just now; a timed-out listing says nothing about the display.
    if ((listed.listing || !listed.lookupFailed) && !snapshot) {
        self->preapprovals_->drop([&](const WorkspacePreapproval& p) { return p.id == preapproval.id; });
        self->fail(peer, texts::share::preapprovalChanged, errorCode::approval);
        co_return;
    }
    if (!listed.listing) {
        self->fail(peer, briefly, brieflyCode);
        co_return;
    }
    const auto& sources = listed.listing->sources;
    auto source = std::find_if(sources.begin(), sources.end(),
                               [&](const CaptureSource& s) { return s.displayID() == preapproval.displayID; });
    if (source == sources.end()) {
        self->fail(peer, briefly, brieflyCode);
        co_return;
    }
    if (panel != WorkspacePanel::primary && !self->canAddWorkspaceSource(*source)) {
        self->fail(peer, texts::share::additionalPanelSource, errorCode::source);
        co_return;
    }
    self->localNetwork_->clearTicket();
    SessionStart start{peer, device, *source};
    start.panel = panel;
    start.resume = resume;
    start.approvedDisplay = snapshot;
    if (panel == WorkspacePanel::primary) {
        std::set<DisplayID> displays;
        for (const auto& listedSource : sources)
            if (auto id = listedSource.displayID()) displays.insert(*id);
        start.initialWorkspaceDisplayIDs = std::move(displays);
    }
    self->begin(std::move(start));
}

}  // namespace quendrift
