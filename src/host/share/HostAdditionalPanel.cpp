// A viewer that already shows a device's first panel asks for a further one on a connection of its own.
// The request rides on the first panel (same workspace secret, same kind of route) and then goes one
// of five ways: refused, a wide virtual display, a new virtual display the viewer asked for, a
// pre-approved start, or the user's prompt.

#include "host/Host.hpp"
#include "host/session/HostSession.hpp"
#include "host/displays/ViewerDisplayRemovals.hpp"

#include "host/share/Texts.hpp"
#include "host/share/limits.hpp"

namespace quendrift {

void Host::requestAdditionalDisplay(const std::shared_ptr<SessionPeer>& peer, const RegisteredDevice& device,
                                    WorkspacePanel panel, const std::optional<std::string>& workspace, bool resume,
                                    std::optional<VirtualDisplayWorkspace::Mode> wideMode, bool wideMirror,
                                    WorkspacePanel::DisplayCreation displayCreation) {
    if (!checkShareAccess(peer, device, resume)) return;
    if (!workspace) {
        fail(peer, texts::share::connectFirstPanel, errorCode::workspace);
        return;
    }
    if (!checkAdditionalWorkspace(peer, device, panel, *workspace, resume)) return;
    if (resume) {
        auto stopped = sessionResume_.stoppedPanels().find(device.id());
        if (stopped != sessionResume_.stoppedPanels().end() && stopped->second.contains(panel)) {
            fail(peer, texts::share::panelEndedPrefix + panel.label() + texts::share::panelEndedSuffix,
                 errorCode::ended);
            return;
        }
    }
    // Other panels and the first one do not make the request busy; the same panel, a prompt or a
    // start under way do.
    if (additionalSessions_.contains(panel) || published_.approval->has_value() || shareStart_) {
        fail(peer, texts::share::panelBusy, errorCode::busy);
        return;
    }
    // A wide mode wins over a display-creation request.
    if (wideMode) {
        requestWideDisplay(peer, device, panel, *workspace, *wideMode, wideMirror);
        return;
    }
    if (displayCreation.create) {
        // A display the viewer creates starts without a prompt; it is new, so nothing of the user's shows.
        viewerDisplayRemovals_->removeDisplaysViewersLeft();
        Approval::VirtualDisplay display{*displayCreation.create, std::nullopt, std::nullopt, false};
        startVirtualDisplay(peer, Approval::WideDisplay{device, panel, *workspace, display}, true);
        return;
    }
    if (startWorkspacePreapprovedShare(peer, device, panel, workspace, resume)) return;
    if (resume) {
        fail(peer, texts::share::panelResumeNeedsApproval, errorCode::approval);
        return;
    }
    // The picker starts empty: the user chooses a source for this panel.
    published_.sourceID = std::nullopt;
    published_.approval = Approval{peer, device.name(), Approval::AdditionalDisplay{device, panel, *workspace}};
    sources_->refresh(true);
    peer->deadline(shareLimits::promptDeadline);
    peer->json({{"type", "pending"}});
    bringToFront();
}

}  // namespace quendrift
