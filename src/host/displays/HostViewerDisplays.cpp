// The virtual displays made for shares go again once nothing needs them: the display a failed start
// made, an unshared allocation, a temporary display left empty, and a display a viewer asked for
// (handed to ViewerDisplayRemovals: after a grace, or at once when the local user stopped its panel).
// Nothing here tells a viewer.

#include "host/Host.hpp"
#include "host/session/HostSession.hpp"

#include "host/displays/OwnedMirrorUpkeep.hpp"
#include "host/preapprovals/Preapprovals.hpp"
#include "host/displays/ViewerDisplayRemovals.hpp"
#include "input/RemoteInput.hpp"

namespace quendrift {

namespace {

const VirtualDisplayWorkspace::Display* listedWith(const VirtualDisplayWorkspace& workspace, const Uuid& id) {
    for (const auto& row : workspace.displays())
        if (row.id == id) return &row;
    return nullptr;
}

}  // namespace

void Host::endOwnedMirror(const std::optional<VirtualDisplayWorkspace::Display>& removing) {
    auto workspace = wideWorkspace();
    if (!workspace) return;
    ownedMirrorUpkeep_->endMirror();
    if (!removing || isSharingWorkspaceDisplay(removing->displayID) || !listedWith(*workspace, removing->id)) return;
    try {
        workspaceDisplayWillDisappear(removing->displayID);
    } catch (const std::exception&) {
        return;  // its approvals could not be dropped: the display stays
    }
    workspace->remove(removing->id);
    sources_->refresh(true);
}

void Host::removeRemoteAllocation(const VirtualDisplayWorkspace::Display& display, const std::optional<Uuid>& epoch,
                                  bool onlyIfEmpty) {
    auto workspace = wideWorkspace();
    if (!workspace) return;
    if (workspaceDisplays_.epoch(display.displayID) != epoch) return;
    if (isSharingWorkspaceDisplay(display.displayID)) return;
    const auto* listed = listedWith(*workspace, display.id);
    if (!listed || listed->displayID != display.displayID) return;
    if (onlyIfEmpty) {
        if (!screenAvailable()) return;
        auto snapshot = currentDisplaySnapshot(display.displayID);
        if (!snapshot || snapshot->workspaceEpoch != epoch) return;
        if (!matchesVirtualDisplayMode(display.mode, snapshot->mapping)) return;
        for (const auto& preapproval : preapprovals_->workspace())
            if (preapproval.displayID == display.displayID && preapproval.nativeEpoch == epoch) return;
        auto windows = windowsOnWorkspaceDisplay(snapshot->mapping.bounds, std::nullopt);
        if (!windows || !windows->empty()) return;
    }
    try {
        workspaceDisplayWillDisappear(display.displayID);
    } catch (const std::exception&) {
        return;
    }
    removeBesideOwnedWide(display.id, *workspace);
    sources_->refresh(true);
}

void Host::removeBesideOwnedWide(const Uuid& id, VirtualDisplayWorkspace& workspace) {
    auto mirror = workspace.ownedMirror();
    const auto* listed = listedWith(workspace, id);
    if (!mirror || (listed && listed->displayID == mirror->source)) {
        workspace.remove(id);
        return;
    }
    std::shared_ptr<Session> wide;
    for (const auto& [panel, session] : additionalSessions_)
        if (session->input()->source().displayID() == mirror->source) {
            wide = session;
            break;
        }
    if (!wide) {
        workspace.remove(id);
        return;
    }
    // The wide panel keeps its approved mapping while the displays settle, then is prepared again.
    ownedMirrorUpkeep_->restoreStarting(wide, mirror->source);
    workspace.remove(id);
    ownedMirrorUpkeep_->restoreOwnedWide(wide);
}

void Host::releaseSessionDisplays(const std::shared_ptr<Session>& session, bool stoppedByUser) {
    if (auto mirrored = session->displays().takeMirroredWide()) {
        endOwnedMirror(mirrored);
        return;
    }
    if (auto allocation = session->displays().takeUnsharedAllocation()) {
        removeRemoteAllocation(*allocation, session->approvedWorkspaceEpoch(), false);
        return;
    }
    auto workspace = wideWorkspace();
    if (auto display = session->input()->source().displayID(); display && workspace) {
        for (const auto& row : workspace->displays())
            if (row.displayID == *display && viewerDisplayRemovals_->isViewerMade(row.id)) {
                viewerDisplayRemovals_->retire(row.id, stoppedByUser ? 0 : ViewerDisplayRemovals::keepAfterViewerLeft);
                return;
            }
    }
    if (session->displays().temporaryStandardDisplay())
        removeRemoteAllocation(*session->displays().temporaryStandardDisplay(), session->approvedWorkspaceEpoch(), true);
}

}  // namespace quendrift
