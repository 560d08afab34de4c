// The checks that decide whether a remembered approval still applies: a device's approved source for
// its first panel, and a workspace pre-approval of one panel.

#include "host/HostSession.hpp"

#include "core/ApprovedSource.hpp"

namespace quendrift {

namespace {

// A listed source as approval matching sees it; the label plays no part in matching.
ApprovedSource::Candidate approvalCandidate(const CaptureSource& source) {
    if (const auto* display = source.display()) return ApprovedSource::DisplayCandidate{display->displayID, {}};
    const auto& window = *source.window();
    std::optional<std::int32_t> owner;
    if (window.owningApplication) owner = window.owningApplication->processID;
    return ApprovedSource::WindowCandidate{window.windowID, owner, window.title, {}};
}

}  // namespace

std::optional<Host::DisplaySourceSnapshot> Host::currentDisplaySnapshot(DisplayID display) const {
    auto mapping = DisplayMapping::read(display, *platform_.displays, *ownedMirror_);
    if (!mapping) return std::nullopt;
    ListedDisplay listed{*mapping, VirtualDisplayWorkspace::usesQuendriftIdentity(display, *platform_.displays)};
    return displaySourceSnapshot(display, listed, std::nullopt);
}

bool Host::canPersistDisplayApproval(DisplayID display) const {
    return !workspaceDisplays_.find(display) &&
           !VirtualDisplayWorkspace::usesQuendriftIdentity(display, *platform_.displays);
}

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
            if (!display) return PrimarySource{*match, std::nullopt};
            if (canPersistDisplayApproval(*display)) {
                auto snapshot = currentDisplaySnapshot(*display);
                if (snapshot && approved->displayUUID == snapshot->mapping.uuid &&
                    approved->displayMirroring == snapshot->mapping.mirroring)
                    return PrimarySource{*match, snapshot};
            }
        }
    }
    if (!device.automaticallySharesPrimary()) return std::nullopt;
    if (approved && persistedDisplayIsCurrent(*approved)) return std::nullopt;
    auto main = platform_.displays->mainDisplay();
    if (main == platform::nullDisplay) return std::nullopt;
    auto listed = std::find_if(sources.begin(), sources.end(),
                               [&](const CaptureSource& source) { return source.displayID() == main; });
    if (listed == sources.end() || !canPersistDisplayApproval(main)) return std::nullopt;
    auto snapshot = currentDisplaySnapshot(main);
    if (!snapshot) return std::nullopt;
    if (approved && approved->displayUUID == snapshot->mapping.uuid) return std::nullopt;
    if (snapshot->mapping.mirroring.role() == DisplayMirroring::Role::follower) return std::nullopt;
    return PrimarySource{*listed, snapshot};
}

// A virtual display's pre-approval dies with that life of the display; a physical display's with any
// change of its mapping. A virtual display that only moved keeps it.
std::optional<Host::DisplaySourceSnapshot> Host::workspacePreapprovalSnapshot(const WorkspacePreapproval& preapproval) const {
    auto snapshot = currentDisplaySnapshot(preapproval.displayID);
    if (!snapshot || snapshot->workspaceEpoch != preapproval.nativeEpoch) return std::nullopt;
    if (snapshot->mapping == preapproval.mapping) return snapshot;
    if (!preapproval.nativeEpoch) return std::nullopt;
    if (snapshot->mapping.isVerifiedOriginTranslation(preapproval.mapping)) return snapshot;
    return std::nullopt;
}

}  // namespace quendrift
