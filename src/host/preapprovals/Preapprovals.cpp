/*
 * Grants and withdraws two kinds of standing consent: an approved source stored in a device's
 * record for its first panel, and workspace pre-approvals, each tying a device and panel to one
 * display. Changes are made on a copy of the list and handed to the coordinator, which persists
 * device records and publishes the workspace list. Withdrawing a consent can also stop what is
 * running: the device's first-panel share, or the panel that still shows the pre-approved display.
 * A workspace entry is later checked against the live display through its epoch and mapping.
 */
#include "host/preapprovals/Preapprovals.hpp"

#include "core/ApprovedSource.hpp"
#include "core/QuendriftError.hpp"
#include "host/session/HostSession.hpp"
#include "host/Texts.hpp"
#include "host/displays/WorkspaceDisplays.hpp"
#include "host/share/Texts.hpp"
#include "input/RemoteInput.hpp"

#include <algorithm>

namespace quendrift {

namespace {

// The name the dashboard shows for a display or window.
std::string sourceLabel(const CaptureSource& source, const platform::DisplaySystem& displays) {
    return source.label([&displays](std::uint32_t id) -> std::optional<std::string> {
        auto display = displays.display(id);
        // An unknown display and an empty name both give no name, leaving the choice of label to
        // the source.
        if (!display || display->name.empty()) return std::nullopt;
        return display->name;
    });
}

}  // namespace

ApprovedSource::Candidate Preapprovals::approvalCandidate(const CaptureSource& source) {
    if (const auto* display = source.display()) return ApprovedSource::DisplayCandidate{display->displayID, {}};
    const auto& window = *source.window();
    std::optional<std::int32_t> owner;
    // The owner stays absent for a window without an owning application, so no process number is
    // made up for it.
    if (window.owningApplication) owner = window.owningApplication->processID;
    return ApprovedSource::WindowCandidate{window.windowID, owner, window.title, {}};
}

ApprovedSource::Context Preapprovals::approvalContext() const {
    return ApprovedSource::Context{displays_, ownedMirror_,
                                   [this](std::int32_t pid) { return coordinator_.launchDate(pid); }};
}

// A virtual display's pre-approval dies with that life of the display; a physical display's with any
// change of its mapping. A virtual display that only moved keeps it.
std::optional<Preapprovals::DisplaySourceSnapshot> Preapprovals::snapshot(const WorkspacePreapproval& preapproval) const {
    auto snapshot = coordinator_.currentDisplaySnapshot(preapproval.displayID);
    // The epoch must match before the mapping is looked at. An entry from epoch 7 is void once the
    // display reports 8, even with an equal mapping. If both say 7 and only the origin moved, it
    // holds; with no epoch on either side, the same move voids it.
    if (!snapshot || snapshot->workspaceEpoch != preapproval.nativeEpoch) return std::nullopt;
    if (snapshot->mapping == preapproval.mapping) return snapshot;
    if (!preapproval.nativeEpoch) return std::nullopt;
    if (snapshot->mapping.isVerifiedOriginTranslation(preapproval.mapping)) return snapshot;
    return std::nullopt;
}

// Works on a copy and publishes only when something was removed, so a call that matches nothing
// causes no publication. The result is the number of entries removed.
std::size_t Preapprovals::drop(const std::function<bool(const WorkspacePreapproval&)>& gone) {
    auto kept = workspace();
    auto dropped = std::erase_if(kept, gone);
    if (dropped > 0) coordinator_.publishWorkspacePreapprovals(std::move(kept));
    return dropped;
}

// The first panel carries either a device's approved source or a workspace pre-approval, never both.
void Preapprovals::setPrimary(const RegisteredDevice& device, bool enable) {
    auto devices = coordinator_.devices();
    auto found = std::find_if(devices.begin(), devices.end(),
                              [&](const RegisteredDevice& stored) { return stored.id() == device.id(); });
    if (found == devices.end()) return;
    if (!enable) {
        found->approvedSource.reset();
        // Clearing the source alone would not be enough: resolvePrimarySource can still pick the
        // main display for a device that shares automatically, even when it has no approved
        // source.
        found->allowsAutomaticPrimary = false;
        try {
            coordinator_.persist(devices);
        } catch (const std::exception& error) {
            coordinator_.notice(localizedDescription(error));
            // Leaving here keeps the running share going when the withdrawal could not be stored.
            return;
        }
        // Whatever started it, the device's running share ends with its standing consent.
        auto primary = sessions_.panelSession(WorkspacePanel::primary);
        if (primary && primary->device().id() == device.id())
            coordinator_.stop(texts::share::preapprovalRevoked, errorCode::revoked, false);
        return;
    }
    const auto& preapprovals = workspace();
    if (std::any_of(preapprovals.begin(), preapprovals.end(), [&](const WorkspacePreapproval& p) {
            return p.deviceID == device.id() && p.panel == WorkspacePanel::primary;
        })) {
        coordinator_.notice(texts::host::releaseFirstPanelPreapprovalFirst);
        return;
    }
    auto source = coordinator_.screenAvailable() ? coordinator_.pickedSource() : std::nullopt;
    std::optional<ApprovedSource> approved;
    if (source) {
        auto candidate = approvalCandidate(*source);
        // The label is filled in on whichever alternative the candidate holds, before the approval
        // is made from it.
        std::visit([&](auto& c) { c.label = sourceLabel(*source, displays_); }, candidate);
        approved = ApprovedSource::make(candidate, approvalContext());
    }
    // One refusal covers three cases: the screen is unavailable, nothing is picked, or no approval
    // could be made from the pick. Past this point the source is known to be present, which the
    // dereference below relies on.
    if (!approved) {
        coordinator_.notice(texts::host::selectPreapprovalSourceFirst);
        return;
    }
    if (auto display = source->displayID(); display && !coordinator_.canPersistDisplayApproval(*display)) {
        coordinator_.notice(texts::host::virtualDisplayPreapprovalWhileSharing);
        return;
    }
    found->approvedSource = std::move(approved);
    // Enabling clears the explicit false that an earlier withdrawal may have left.
    found->allowsAutomaticPrimary.reset();
    try {
        coordinator_.persist(devices);
    } catch (const std::exception& error) {
        coordinator_.notice(localizedDescription(error));
    }
}

bool Preapprovals::canSetWorkspace(WorkspacePanel panel) const {
    if (!coordinator_.screenAvailable() || !coordinator_.captureAndInputAllowed()) return false;
    auto session = sessions_.panelSession(panel);
    if (!session || !session->readiness().publishing()) return false;
    const auto& input = *session->input();
    const auto display = input.source().displayID();
    if (!display || !input.sourceIsCurrent(displays_, ownedMirror_)) return false;
    // Only a display that neither mirrors another nor is mirrored can be pre-approved for a
    // workspace panel.
    if (!input.displayMapping() || input.displayMapping()->mirroring.role() != DisplayMirroring::Role::independent)
        return false;
    const auto& devices = coordinator_.devices();
    auto stored = std::find_if(devices.begin(), devices.end(),
                               [&](const RegisteredDevice& d) { return d.id() == session->device().id(); });
    if (stored == devices.end()) return false;
    const auto& preapprovals = workspace();
    if (std::any_of(preapprovals.begin(), preapprovals.end(), [&](const WorkspacePreapproval& p) {
            return p.deviceID == stored->id() && p.panel == panel;
        }))
        return false;
    const bool live = workspaceDisplays_.find(*display) != nullptr;
    // The first panel needs a live workspace display and a device with neither an approved source
    // nor automatic sharing, the counterpart of the check in setPrimary that refuses when a
    // workspace entry exists.
    if (panel == WorkspacePanel::primary)
        return live && !stored->approvedSource && !stored->automaticallySharesPrimary();
    // A further panel may also use a physical display. A display with the Quendrift identity that
    // the workspace does not hold is refused.
    return live || !VirtualDisplayWorkspace::usesQuendriftIdentity(*display, displays_);
}

void Preapprovals::setWorkspace(WorkspacePanel panel) {
    // Every condition is tested again at the moment of the change, so a caller's earlier answer is
    // not relied on, and a second call for the same device and panel adds no duplicate.
    if (!canSetWorkspace(panel)) return;
    auto session = sessions_.panelSession(panel);
    const auto& input = *session->input();
    auto display = input.source().displayID();
    if (!display || !input.displayMapping()) return;
    WorkspacePreapproval preapproval;
    preapproval.id = Uuid::random();
    preapproval.deviceID = session->device().id();
    preapproval.panel = panel;
    preapproval.sourceLabel = sourceLabel(input.source(), displays_);
    preapproval.displayID = *display;
    preapproval.mapping = *input.displayMapping();
    // This epoch is what snapshot() compares later; an entry stored without one needs an exactly
    // equal mapping from then on.
    preapproval.nativeEpoch = workspaceDisplays_.epoch(*display);
    auto list = workspace();
    list.push_back(std::move(preapproval));
    coordinator_.publishWorkspacePreapprovals(std::move(list));
}

// The stored record decides, not the caller's copy. A panel that meanwhile shows another display keeps
// running; only the entry goes.
void Preapprovals::revokeWorkspace(const WorkspacePreapproval& preapproval) {
    const auto& list = workspace();
    auto found = std::find_if(list.begin(), list.end(), [&](const WorkspacePreapproval& p) { return p.id == preapproval.id; });
    if (found == list.end()) return;
    // Copied because drop() publishes a replacement list, after which the iterator may no longer
    // point at the entry, while the steps below still need its fields.
    const WorkspacePreapproval record = *found;
    drop([&](const WorkspacePreapproval& p) { return p.id == record.id; });

    auto primary = sessions_.panelSession(WorkspacePanel::primary);
    // Only an entry with an epoch has a wide display to forget, and only in the first panel's
    // session of the same device.
    if (primary && primary->device().id() == record.deviceID && record.nativeEpoch)
        primary->displays().forgetWideDisplay(record.displayID, *record.nativeEpoch);

    auto session = sessions_.panelSession(record.panel);
    if (!session) return;
    const auto& input = *session->input();
    // The panel is stopped only if device, display, UUID and epoch all agree with the entry. The
    // full mapping is compared only without an epoch, since a virtual display may have moved and
    // still be the one approved.
    const bool showsIt = session->device().id() == record.deviceID && input.source().displayID() == record.displayID &&
                         input.displayUUID() == record.mapping.uuid &&
                         session->approvedWorkspaceEpoch() == record.nativeEpoch &&
                         (record.nativeEpoch || input.displayMapping() == record.mapping);
    if (!showsIt) return;
    const std::string reason =
        texts::host::preapprovalRevokedPrefix + record.panel.label() + texts::host::preapprovalRevokedSuffix;
    // Withdrawing the first panel's entry stops through the coordinator's general stop; any other
    // panel is stopped alone, and only while its session is still active.
    if (session == primary)
        coordinator_.stop(reason, errorCode::revoked, true);
    else if (sessions_.isActive(session))
        coordinator_.stopPanel(session, reason, errorCode::revoked, true);
}

}  // namespace quendrift
