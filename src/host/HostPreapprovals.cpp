// The checks that decide whether a remembered approval still applies: a device's approved source for
// its first panel, and a workspace pre-approval of one panel.

#include "host/HostSession.hpp"

#include "core/ApprovedSource.hpp"
#include "core/QuendriftError.hpp"
#include "host/HostSession.hpp"
#include "host/share/Texts.hpp"
#include "input/RemoteInput.hpp"

#include <algorithm>

namespace quendrift {

namespace {

// A listed source as approval matching sees it; the label plays no part in matching.
ApprovedSource::Candidate approvalCandidate(const CaptureSource& source) {
    // A source that is not a display is taken to be a window and dereferenced without a test. The
    // owner stays absent when the window has no owning application, and the label is left empty
    // for setPreapproval to fill in.
    if (const auto* display = source.display()) return ApprovedSource::DisplayCandidate{display->displayID, {}};
    const auto& window = *source.window();
    std::optional<std::int32_t> owner;
    if (window.owningApplication) owner = window.owningApplication->processID;
    return ApprovedSource::WindowCandidate{window.windowID, owner, window.title, {}};
}

}  // namespace

// Reads the mapping anew on each call, so callers compare a stored approval with the display as it
// is now. An unreadable mapping gives no snapshot, which the callers here treat as no match.
std::optional<Host::DisplaySourceSnapshot> Host::currentDisplaySnapshot(DisplayID display) const {
    auto mapping = DisplayMapping::read(display, *platform_.displays, *ownedMirror_);
    if (!mapping) return std::nullopt;
    ListedDisplay listed{*mapping, VirtualDisplayWorkspace::usesQuendriftIdentity(display, *platform_.displays)};
    return displaySourceSnapshot(display, listed, std::nullopt);
}

// Either test rules a display out: one looks among the displays the workspace holds now, the other
// recognises the identity even when the workspace does not hold the display.
bool Host::canPersistDisplayApproval(DisplayID display) const {
    return !workspaceDisplays_.find(display) &&
           !VirtualDisplayWorkspace::usesQuendriftIdentity(display, *platform_.displays);
}

// Goes from the stored UUID to today's display ID and then compares UUID and mirroring with a
// fresh snapshot. An approval that lacks either value, as one for a window may, is never current
// here.
bool Host::persistedDisplayIsCurrent(const ApprovedSource& approved) const {
    if (!approved.displayUUID || !approved.displayMirroring) return false;
    auto display = persistedDisplayID(*approved.displayUUID);
    if (!display || !canPersistDisplayApproval(*display)) return false;
    auto snapshot = currentDisplaySnapshot(*display);
    return snapshot && snapshot->mapping.uuid == *approved.displayUUID &&
           snapshot->mapping.mirroring == *approved.displayMirroring;
}

// The approved source when the listing has it and it is still the same; otherwise, for a device that
// shares its first panel automatically, the main display, unless the approved display is present and
// merely missing from the listing.
std::optional<Host::PrimarySource> Host::resolvePrimarySource(const RegisteredDevice& device,
                                                              const std::vector<CaptureSource>& sources) const {
    const auto& approved = device.approvedSource;
    if (approved && !sources.empty()) {
        auto applications = platform_.applications;
        ApprovedSource::Context context{*platform_.displays, *ownedMirror_, [applications](std::int32_t pid) {
                                            return applications->launchDate(pid);
                                        }};
        auto match = std::find_if(sources.begin(), sources.end(), [&](const CaptureSource& source) {
            return approved->matches(approvalCandidate(source), context);
        });
        if (match != sources.end()) {
            auto display = match->displayID();
            // A window has no display mapping to verify, so the match alone is enough and no
            // snapshot goes with it.
            if (!display) return PrimarySource{*match, std::nullopt, true};
            // A matching display must also still have the approved UUID and mirroring. If it does
            // not, control falls through to the automatic rules below instead of ending here.
            if (canPersistDisplayApproval(*display)) {
                auto snapshot = currentDisplaySnapshot(*display);
                if (snapshot && approved->displayUUID == snapshot->mapping.uuid &&
                    approved->displayMirroring == snapshot->mapping.mirroring)
                    return PrimarySource{*match, snapshot, true};
            }
        }
    }
    if (!device.automaticallySharesPrimary()) return std::nullopt;
    // The approved display is still there unchanged and only the listing lacks it, for example
    // because the listing is empty. Sharing the main display instead would show the viewer
    // something else, so nothing is resolved.
    if (approved && persistedDisplayIsCurrent(*approved)) return std::nullopt;
    auto main = platform_.displays->mainDisplay();
    if (main == platform::nullDisplay) return std::nullopt;
    auto listed = std::find_if(sources.begin(), sources.end(),
                               [&](const CaptureSource& source) { return source.displayID() == main; });
    if (listed == sources.end() || !canPersistDisplayApproval(main)) return std::nullopt;
    auto snapshot = currentDisplaySnapshot(main);
    if (!snapshot) return std::nullopt;
    // The main display is the approved one, yet it failed the checks above, for instance because
    // its mirroring changed. Without this line the fallback would share it despite the mismatch.
    // An approval without a display UUID compares unequal and passes, so a device whose approved
    // window is gone can still get the main display.
    if (approved && approved->displayUUID == snapshot->mapping.uuid) return std::nullopt;
    if (snapshot->mapping.mirroring.role() == DisplayMirroring::Role::follower) return std::nullopt;
    return PrimarySource{*listed, snapshot};
}

// A virtual display's pre-approval dies with that life of the display; a physical display's with any
// change of its mapping. A virtual display that only moved keeps it.
std::optional<Host::DisplaySourceSnapshot> Host::workspacePreapprovalSnapshot(const WorkspacePreapproval& preapproval) const {
    // The epochs are compared as optionals: two absent ones are equal, while an absent and a
    // present one differ. So an entry made without an epoch does not carry over to a display that
    // now has one.
    auto snapshot = currentDisplaySnapshot(preapproval.displayID);
    if (!snapshot || snapshot->workspaceEpoch != preapproval.nativeEpoch) return std::nullopt;
    if (snapshot->mapping == preapproval.mapping) return snapshot;
    // Without an epoch the mapping had to be equal, so even a pure move of the display ends the
    // match. With an epoch, a verified move of the origin is still accepted.
    if (!preapproval.nativeEpoch) return std::nullopt;
    if (snapshot->mapping.isVerifiedOriginTranslation(preapproval.mapping)) return snapshot;
    return std::nullopt;
}


// ---- Making and removing pre-approvals -------------------------------------------------------------

namespace {

// The name the dashboard shows for a display or window.
std::string sourceLabel(const CaptureSource& source, const platform::DisplaySystem& displays) {
    // An unknown or unnamed display yields nothing, which leaves the wording to the source's own
    // label code.
    return source.label([&displays](std::uint32_t id) -> std::optional<std::string> {
        auto display = displays.display(id);
        if (!display || display->name.empty()) return std::nullopt;
        return display->name;
    });
}

}  // namespace

// The first panel carries either a device's approved source or a workspace pre-approval, never both.
void Host::setPreapproval(const RegisteredDevice& device, bool enable) {
    // The edits go to a copy, and found points into that copy, so the list must not grow or be
    // reassigned before persist. The caller's record supplies only the ID; a device that is no
    // longer stored changes nothing.
    auto devices = *published_.devices;
    auto found = std::find_if(devices.begin(), devices.end(),
                              [&](const RegisteredDevice& stored) { return stored.id() == device.id(); });
    if (found == devices.end()) return;
    if (!enable) {
        // Revoking stores an explicit false, while enabling further down clears the value to
        // absent. Clearing the approved source alone would leave the automatic setting as it was.
        found->approvedSource.reset();
        found->allowsAutomaticPrimary = false;
        try {
            persist(devices);
        } catch (const std::exception& error) {
            published_.notice = localizedDescription(error);
            // When saving fails the running share is left alone, since the return comes before the
            // stop.
            return;
        }
        // Whatever started it, the device's running share ends with its standing consent.
        if (session_ && session_->device.id() == device.id())
            stop(texts::share::preapprovalRevoked, errorCode::revoked, false);
        return;
    }
    // One half of the either-or rule for the first panel; canSetWorkspacePreapproval refuses the
    // opposite case, where the device already has an approved source.
    const auto& preapprovals = *published_.workspacePreapprovals;
    if (std::any_of(preapprovals.begin(), preapprovals.end(), [&](const WorkspacePreapproval& p) {
            return p.deviceID == device.id() && p.panel == WorkspacePanel::primary;
        })) {
        published_.notice = texts::host::releaseFirstPanelPreapprovalFirst;
        return;
    }
    // An unavailable screen counts as no selection, so it ends in the same notice as an empty one.
    auto source = screenAvailable() ? selectedSource(*published_.sourceID) : std::nullopt;
    std::optional<ApprovedSource> approved;
    if (source) {
        auto candidate = approvalCandidate(*source);
        std::visit([&](auto& c) { c.label = sourceLabel(*source, *platform_.displays); }, candidate);
        auto applications = platform_.applications;
        ApprovedSource::Context context{*platform_.displays, *ownedMirror_, [applications](std::int32_t pid) {
                                            return applications->launchDate(pid);
                                        }};
        approved = ApprovedSource::make(candidate, context);
    }
    if (!approved) {
        published_.notice = texts::host::selectPreapprovalSourceFirst;
        return;
    }
    // An approval exists only if a source did, so source can be dereferenced here. Windows have no
    // display ID and skip the test.
    if (auto display = source->displayID(); display && !canPersistDisplayApproval(*display)) {
        published_.notice = texts::host::virtualDisplayPreapprovalWhileSharing;
        return;
    }
    found->approvedSource = std::move(approved);
    found->allowsAutomaticPrimary.reset();
    try {
        persist(devices);
    } catch (const std::exception& error) {
        published_.notice = localizedDescription(error);
    }
}

// The first panel's session is not in the map, so it needs its own branch. The result is null when
// the panel has no session.
std::shared_ptr<Host::Session> Host::panelSession(WorkspacePanel panel) const {
    if (panel == WorkspacePanel::primary) return session_;
    auto found = additionalSessions_.find(panel);
    return found == additionalSessions_.end() ? nullptr : found->second;
}

// Answers whether the panel's present display may be pre-approved, without changing anything. The
// session must be publishing a current, unmirrored display, its device must still be stored, and
// the device may not already have an entry for this panel.
bool Host::canSetWorkspacePreapproval(WorkspacePanel panel) const {
    if (!screenAvailable() || !*published_.captureAllowed || !*published_.inputAllowed) return false;
    auto session = panelSession(panel);
    if (!session || !session->publishing) return false;
    const auto& input = *session->input;
    const auto display = input.source().displayID();
    if (!display || !input.sourceIsCurrent(*platform_.displays, *ownedMirror_)) return false;
    if (!input.displayMapping() || input.displayMapping()->mirroring.role() != DisplayMirroring::Role::independent)
        return false;
    const auto& devices = *published_.devices;
    auto stored = std::find_if(devices.begin(), devices.end(),
                               [&](const RegisteredDevice& d) { return d.id() == session->device.id(); });
    if (stored == devices.end()) return false;
    const auto& preapprovals = *published_.workspacePreapprovals;
    if (std::any_of(preapprovals.begin(), preapprovals.end(), [&](const WorkspacePreapproval& p) {
            return p.deviceID == stored->id() && p.panel == panel;
        }))
        return false;
    // The first panel accepts only a display the workspace holds now, and only if the device has
    // no other standing consent. Further panels also accept physical displays, but not one that
    // bears the Quendrift identity without being held.
    const bool live = workspaceDisplays_.find(*display) != nullptr;
    if (panel == WorkspacePanel::primary)
        return live && !stored->approvedSource && !stored->automaticallySharesPrimary();
    return live || !VirtualDisplayWorkspace::usesQuendriftIdentity(*display, *platform_.displays);
}

void Host::setWorkspacePreapproval(WorkspacePanel panel) {
    // Checked again here because the state may have changed since the caller last asked.
    if (!canSetWorkspacePreapproval(panel)) return;
    auto session = panelSession(panel);
    const auto& input = *session->input;
    auto display = input.source().displayID();
    if (!display || !input.displayMapping()) return;
    WorkspacePreapproval preapproval;
    preapproval.id = Uuid::random();
    preapproval.deviceID = session->device.id();
    preapproval.panel = panel;
    preapproval.sourceLabel = sourceLabel(input.source(), *platform_.displays);
    preapproval.displayID = *display;
    // Mapping and epoch are recorded together because workspacePreapprovalSnapshot later judges
    // the display by both.
    preapproval.mapping = *input.displayMapping();
    preapproval.nativeEpoch = workspaceDisplays_.epoch(*display);
    auto list = *published_.workspacePreapprovals;
    list.push_back(std::move(preapproval));
    published_.workspacePreapprovals = std::move(list);
}

// The stored record decides, not the caller's copy. A panel that meanwhile shows another display keeps
// running; only the entry goes.
void Host::revokeWorkspacePreapproval(const WorkspacePreapproval& preapproval) {
    auto list = *published_.workspacePreapprovals;
    auto found = std::find_if(list.begin(), list.end(), [&](const WorkspacePreapproval& p) { return p.id == preapproval.id; });
    if (found == list.end()) return;
    // A copy, because erasing from the list invalidates found and the record is still needed
    // below.
    const WorkspacePreapproval record = *found;
    std::erase_if(list, [&](const WorkspacePreapproval& p) { return p.id == record.id; });
    published_.workspacePreapprovals = std::move(list);

    // The first session may be bound to the same life of this display, whichever panel the entry
    // was for. The binding is cleared before the checks on the panel's session, so it goes even if
    // that panel shows nothing.
    if (session_ && session_->device.id() == record.deviceID && session_->wideDisplayAffinity &&
        session_->wideDisplayAffinity->displayID == record.displayID && record.nativeEpoch &&
        session_->wideDisplayAffinity->epoch == *record.nativeEpoch)
        session_->wideDisplayAffinity.reset();

    auto session = panelSession(record.panel);
    if (!session) return;
    const auto& input = *session->input;
    // The running share counts as this entry's only if device, display, UUID and epoch all agree.
    // Without an epoch the mapping must be equal too; with one it is not compared, so a virtual
    // display that has moved still counts.
    const bool showsIt = session->device.id() == record.deviceID && input.source().displayID() == record.displayID &&
                         input.displayUUID() == record.mapping.uuid &&
                         session->approvedWorkspaceEpoch == record.nativeEpoch &&
                         (record.nativeEpoch || input.displayMapping() == record.mapping);
    if (!showsIt) return;
    const std::string reason =
        texts::host::preapprovalRevokedPrefix + record.panel.label() + texts::host::preapprovalRevokedSuffix;
    // Revoking the first panel stops the whole share, while a further panel is stopped by itself
    // and only if its session is still active.
    if (session == session_)
        stop(reason, errorCode::revoked, true);
    else if (isActive(session))
        stopAdditionalDisplay(session, reason, errorCode::revoked, true);
}

}  // namespace quendrift
