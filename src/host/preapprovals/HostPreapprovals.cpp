// The checks that decide whether a device's approved source still applies to its first panel, and the
// coordinator's side of the pre-approvals (the type Preapprovals holds them).

#include "host/Host.hpp"
#include "host/session/HostSession.hpp"

#include "core/ApprovedSource.hpp"
#include "host/preapprovals/Preapprovals.hpp"
#include "input/RemoteInput.hpp"

#include <algorithm>

namespace quendrift {

namespace {

constexpr auto approvalCandidate = &Preapprovals::approvalCandidate;

}  // namespace

// Reads the mapping afresh on each call, so callers compare an approval with the display as it is
// now. A mapping that cannot be read gives no snapshot, which the callers here treat as a
// mismatch.
std::optional<DisplaySourceSnapshot> Host::currentDisplaySnapshot(DisplayID display) const {
    auto mapping = DisplayMapping::read(display, *platform_.displays, *ownedMirror_);
    if (!mapping) return std::nullopt;
    ListedDisplay listed{*mapping, VirtualDisplayWorkspace::usesQuendriftIdentity(display, *platform_.displays)};
    return sources_->snapshot(display, listed, std::nullopt);
}

// Refuses both a display the workspace currently holds and one that merely carries the Quendrift
// identity, so an approval stored with a device names neither kind.
bool Host::canPersistDisplayApproval(DisplayID display) const {
    return !workspaceDisplays_.find(display) &&
           !VirtualDisplayWorkspace::usesQuendriftIdentity(display, *platform_.displays);
}

// Goes from the stored UUID to a present display and then compares UUID and mirroring with a fresh
// snapshot. An approval lacking either value is never current.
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
std::optional<PrimarySource> Host::resolvePrimarySource(const RegisteredDevice& device,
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
        // A match in the listing is not enough for a display: its UUID and mirroring must also
        // equal the approved ones. If they differ, control falls through to the automatic choice
        // below, which has its own refusals.
        if (match != sources.end()) {
            auto display = match->displayID();
            // A source without a display has no mapping to compare, so the match alone settles it
            // and no snapshot is attached.
            if (!display) return PrimarySource{*match, std::nullopt, true};
            if (canPersistDisplayApproval(*display)) {
                auto snapshot = currentDisplaySnapshot(*display);
                if (snapshot && approved->displayUUID == snapshot->mapping.uuid &&
                    approved->displayMirroring == snapshot->mapping.mirroring)
                    return PrimarySource{*match, snapshot, true};
            }
        }
    }
    if (!device.automaticallySharesPrimary()) return std::nullopt;
    // The approved display is still there unchanged and only the listing lacks it, so no other
    // display is put in its place.
    if (approved && persistedDisplayIsCurrent(*approved)) return std::nullopt;
    auto main = platform_.displays->mainDisplay();
    if (main == platform::nullDisplay) return std::nullopt;
    auto listed = std::find_if(sources.begin(), sources.end(),
                               [&](const CaptureSource& source) { return source.displayID() == main; });
    if (listed == sources.end() || !canPersistDisplayApproval(main)) return std::nullopt;
    auto snapshot = currentDisplaySnapshot(main);
    if (!snapshot) return std::nullopt;
    // Reached when the main display is the approved one but its mirroring has changed: the
    // approval no longer fits, and the automatic choice must not bring the same display back. If
    // display A was approved, is gone, and the main display is now B, the UUIDs differ and B can
    // be returned.
    if (approved && approved->displayUUID == snapshot->mapping.uuid) return std::nullopt;
    // A main display that follows another in mirroring is not chosen automatically.
    if (snapshot->mapping.mirroring.role() == DisplayMirroring::Role::follower) return std::nullopt;
    // The third value is left at its default here, while both returns for the approved source set
    // it to true.
    return PrimarySource{*listed, snapshot};
}

// The first panel lives in its own member and the further ones in a map; a panel that is not
// running gives null.
std::shared_ptr<Host::Session> Host::panelSession(WorkspacePanel panel) const {
    if (panel == WorkspacePanel::primary) return session_;
    auto found = additionalSessions_.find(panel);
    return found == additionalSessions_.end() ? nullptr : found->second;
}

// ---- Pre-approvals ------------------------------------------------------------------------------------

std::optional<DisplaySourceSnapshot> Host::workspacePreapprovalSnapshot(const WorkspacePreapproval& preapproval) const {
    return preapprovals_->snapshot(preapproval);
}
void Host::setPreapproval(const RegisteredDevice& device, bool enable) { preapprovals_->setPrimary(device, enable); }
bool Host::canSetWorkspacePreapproval(WorkspacePanel panel) const { return preapprovals_->canSetWorkspace(panel); }
void Host::setWorkspacePreapproval(WorkspacePanel panel) { preapprovals_->setWorkspace(panel); }
void Host::revokeWorkspacePreapproval(const WorkspacePreapproval& preapproval) {
    preapprovals_->revokeWorkspace(preapproval);
}

}  // namespace quendrift
