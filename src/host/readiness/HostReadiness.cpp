// What a paired device would get if it connected now, while nobody sits at the computer: the
// dashboard's away-readiness summary and the answer to a viewer's direct probe. Both only read.

#include "host/Host.hpp"
#include "host/session/HostSession.hpp"

#include "core/ApprovedSource.hpp"
#include "host/Texts.hpp"
#include "input/RemoteInput.hpp"

#include <algorithm>

namespace quendrift {

namespace {

using texts::host::readinessNoPreapproval;

// The pointer leads into the passed list, so it holds only while that list stays unchanged and
// alive; probeScreen copies the record for that reason before it suspends. Null means the device
// has no pre-approval for its first panel; of several, the earliest in the list wins.
const WorkspacePreapproval* firstScreenPreapproval(const std::vector<WorkspacePreapproval>& preapprovals,
                                                   const std::string& deviceID) {
    auto found = std::find_if(preapprovals.begin(), preapprovals.end(), [&](const WorkspacePreapproval& p) {
        return p.deviceID == deviceID && p.panel == WorkspacePanel::primary;
    });
    return found == preapprovals.end() ? nullptr : &*found;
}

bool listsDisplay(const std::vector<CaptureSource>& sources, platform::DisplayID display) {
    return std::any_of(sources.begin(), sources.end(),
                       [display](const CaptureSource& source) { return source.displayID() == display; });
}

// The name the dashboard shows for a listed source.
std::string labelOf(const CaptureSource& source, const platform::DisplaySystem& displays) {
    // An unknown display and one with an empty name both yield nothing, which leaves the wording
    // to label() instead of showing a blank name.
    return source.label([&displays](std::uint32_t id) -> std::optional<std::string> {
        auto display = displays.display(id);
        if (!display || display->name.empty()) return std::nullopt;
        return display->name;
    });
}

// Missing mirroring counts as independent, so a first panel that resolved to a source without a
// display does not rule out further panels.
bool independent(const std::optional<DisplayMirroring>& mirroring) {
    return !mirroring || mirroring->role() == DisplayMirroring::Role::independent;
}

}  // namespace

// Works down from the most basic condition: registration, then a blocker that stops every share,
// then the first panel's source, then the panels that could join it. A local blocker is added last
// and leaves the summary in place. It runs without suspending, so the published values it reads
// belong together.
RemoteReadiness Host::remoteReadiness(const RegisteredDevice& device) const {
    const auto& devices = *published_.devices;
    // The caller's copy may be out of date, so only its id is used; the approvals below come from
    // the stored record.
    auto stored = std::find_if(devices.begin(), devices.end(),
                               [&](const RegisteredDevice& d) { return d.id() == device.id(); });
    if (stored == devices.end()) return {readinessNoPreapproval, {}, texts::host::readinessCheckRegistration};
    const RegisteredDevice& d = *stored;
    const auto& approved = d.approvedSource;

    std::vector<WorkspacePreapproval> own;
    for (const auto& p : *published_.workspacePreapprovals)
        if (p.deviceID == d.id()) own.push_back(p);
    // This points into `own`, which must therefore not be reordered or extended from here on; the
    // sort further down works on a copy.
    const WorkspacePreapproval* first = firstScreenPreapproval(own, d.id());

    // Only the first hit is reported, so an unavailable screen hides a missing permission, and a
    // listing still running hides the error of an earlier one.
    std::optional<std::string> blocker;
    if (!screenAvailable())
        blocker = texts::host::readinessUnlock;
    else if (auto missing = missingPermission())
        blocker = *missing;
    else if (*published_.refreshingSources)
        blocker = texts::host::readinessListing;
    else if (published_.sourceListingError->has_value())
        blocker = texts::host::readinessListingFailed;
    // With a blocker the source list is not consulted. The summary only names what is remembered,
    // in the order of precedence used for a start: the workspace pre-approval, the approved
    // source, then the main display.
    if (blocker) {
        std::optional<std::string> label;
        if (first)
            label = first->sourceLabel;
        else if (approved)
            label = approved->label;
        else if (d.automaticallySharesPrimary())
            label = texts::host::readinessMainDisplay;
        return {label ? *label + texts::host::readinessWaitingSuffix : readinessNoPreapproval, {}, blocker};
    }

    const auto& sources = *published_.sources;
    RemoteReadiness readiness;
    bool ready = false;
    // The identity of the display the first panel would show: further panels may ride beside it only
    // when it is independent, and never on the same display.
    std::optional<std::string> primaryUUID;
    std::optional<DisplayMirroring> primaryMirroring;
    // A workspace pre-approval for the first panel takes precedence; the device's own approved
    // source and automatic sharing are looked at only without one.
    if (!first) {
        std::vector<CaptureSource> candidates;
        // A source with a display id is a candidate only while it is selected; those without one
        // are all candidates.
        for (const auto& source : sources)
            if (!source.displayID() || sources_->selected(source.id())) candidates.push_back(source);
        auto resolved = resolvePrimarySource(d, candidates);
        if (resolved) {
            // A match with the approval implies that `approved` is set, because its label is read
            // here without another check.
            readiness.primarySummary =
                resolved->matchesApproval ? approved->label + texts::host::readinessPreapprovedSuffix
                                          : labelOf(resolved->source, *platform_.displays) + texts::host::readinessAutomaticSuffix;
            ready = true;
            // Without a display both values stay empty: no display is then reserved for the first
            // panel, and independent() returns true.
            if (resolved->display) {
                primaryUUID = resolved->display->mapping.uuid;
                primaryMirroring = resolved->display->mapping.mirroring;
            }
        } else if (d.automaticallySharesPrimary()) {
            // Nothing could be resolved although automatic sharing is on. An approved display that
            // is still current but not listed is named; otherwise the text says only that no
            // display can be shared.
            readiness.primarySummary = approved && persistedDisplayIsCurrent(*approved)
                                           ? approved->label + texts::host::readinessAutomaticNotListedSuffix
                                           : texts::host::readinessNoShareableDisplay;
        } else if (approved) {
            // The need for a new approval is tested first, as it outweighs the question of whether
            // the source is listed.
            const char* suffix = approved->needsDisplayReapproval() ? texts::host::readinessReapproveSuffix
                                 : approved->windowID ? texts::host::readinessWindowNotListedSuffix
                                                      : texts::host::readinessDisplayNotListedSuffix;
            readiness.primarySummary = approved->label + suffix;
        } else {
            readiness.primarySummary = texts::host::readinessNoPreapprovalApproveFirst;
        }
    } else {
        // Both tests are needed: a display can be listed under the same id and yet no longer be
        // the one approved, or still be the approved one and not be listed.
        ready = listsDisplay(sources, first->displayID) && workspacePreapprovalSnapshot(*first);
        readiness.primarySummary = first->sourceLabel + (ready ? texts::host::readinessPreapprovedSuffix
                                                               : texts::host::readinessCheckSourceSuffix);
        primaryUUID = first->mapping.uuid;
        primaryMirroring = first->mapping.mirroring;
    }

    if (ready && independent(primaryMirroring)) {
        std::set<std::string> used;
        if (primaryUUID) used.insert(*primaryUUID);
        // The iterator is compared with end() of a later stoppedPanels() call, which works only
        // while both calls refer to the same container and nothing changes it in between.
        auto stopped = sessionResume_.stoppedPanels().find(d.id());
        auto sorted = own;
        // Panel order decides who gets a display that two entries share: the lower panel comes
        // first and keeps it. Entries for the same panel stay in list order.
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.panel < b.panel; });
        for (const auto& p : sorted) {
            if (p.panel == WorkspacePanel::primary) continue;
            if (stopped != sessionResume_.stoppedPanels().end() && stopped->second.contains(p.panel)) continue;
            if (!listsDisplay(sources, p.displayID) || !workspacePreapprovalSnapshot(p)) continue;
            // insert both tests and reserves the display, so it has to come after the other
            // checks. If a stopped panel and a later one both name display A, the stopped one is
            // skipped before it can reserve A, and the later one is added.
            if (!used.insert(p.mapping.uuid).second) continue;
            readiness.additionalPanels.push_back(p);
        }
    }

    // A running share, an open prompt or a share start is named before a block on resuming.
    if (session_ || published_.approval->has_value() || shareStart_)
        readiness.localBlocker = texts::host::readinessBusy;
    else if (sessionResume_.blockedBy(d.id(), true))
        readiness.localBlocker = texts::host::readinessNoAutomaticResume;
    return readiness;
}

// The coroutine gets a weak reference and its own copy of the device, so a probe waiting for its
// listing does not keep the Host alive.
Task<std::optional<DirectProbeScreen>> Host::directProbeScreen(const RegisteredDevice& device) {
    return probeScreen(weak_from_this(), device);
}

// The listing suspends the probe; everything it read before is read again after it, and a consent
// that changed meanwhile makes the answer "checking" rather than a guess.
Task<std::optional<DirectProbeScreen>> Host::probeScreen(std::weak_ptr<Host> weak, RegisteredDevice device) {
    // Why no connection could start now, whatever the device: screen, permissions (asked afresh), busy.
    auto blockerOf = [](const Host& host) -> std::optional<DirectProbeScreen> {
        // The order sets which answer wins: a locked screen comes before a missing permission, and
        // that before busy.
        if (!host.screenAvailable()) return DirectProbeScreen::locked;
        // Asked now: the published flags may be up to a tick old.
        if (!host.readCapturePermission_() || !host.readInputPermission_()) return DirectProbeScreen::permission;
        if (host.session_ || host.published_.approval->has_value() || host.shareStart_) return DirectProbeScreen::busy;
        return std::nullopt;
    };
    std::optional<ApprovedSource> approved;
    std::optional<bool> automatic;
    std::optional<WorkspacePreapproval> first;
    bool onScreenWindowsOnly = true;
    {
        // The strong reference ends with this block, before the listing suspends. `record` ends
        // with it too, so what is compared later is copied out.
        auto self = weak.lock();
        if (!self) co_return std::nullopt;
        const auto* record = self->registered(device);
        if (!record) co_return std::nullopt;
        if (auto blocker = blockerOf(*self)) co_return blocker;
        approved = record->approvedSource;
        automatic = record->allowsAutomaticPrimary;
        if (const auto* p = firstScreenPreapproval(*self->published_.workspacePreapprovals, record->id())) first = *p;
        if (!first) {
            // These two answers need no listing: without any consent the user would be asked, and
            // an approval that must be renewed cannot match a source.
            if (!approved && !record->automaticallySharesPrimary()) co_return DirectProbeScreen::approval;
            if (approved && approved->needsDisplayReapproval()) co_return DirectProbeScreen::source;
            // A hidden window still counts for a window approval: its listing takes every window.
            if (approved && approved->windowID) onScreenWindowsOnly = false;
        }
    }

    auto listed = co_await listForStart(weak, onScreenWindowsOnly);
    if (co_await isCancelled()) co_return std::nullopt;
    auto self = weak.lock();
    if (!self) co_return std::nullopt;
    const auto* record = self->registered(device);
    if (!record) co_return std::nullopt;
    if (auto blocker = blockerOf(*self)) co_return blocker;
    const auto* now = firstScreenPreapproval(*self->published_.workspacePreapprovals, record->id());
    // True when a pre-approval appeared, vanished or was replaced by one with another id. If both
    // are absent the result is false, and the `now` test keeps `first` from being read while
    // empty.
    bool firstChanged = (now == nullptr) != !first || (now && now->id != first->id);
    if (record->approvedSource != approved || record->allowsAutomaticPrimary != automatic || firstChanged)
        co_return DirectProbeScreen::checking;
    // A failed listing is judged only after the blockers, so a screen that locked during the
    // listing is reported as locked and not as checking.
    if (!listed.listing) co_return DirectProbeScreen::checking;
    const auto& sources = listed.listing->sources;
    // The source is resolved against the listing just made, not against the published sources,
    // which may be older.
    if (!first)
        co_return self->resolvePrimarySource(*record, sources) ? DirectProbeScreen::ready : DirectProbeScreen::source;
    bool current = self->workspacePreapprovalSnapshot(*first) && listsDisplay(sources, first->displayID);
    co_return current ? DirectProbeScreen::ready : DirectProbeScreen::source;
}

}  // namespace quendrift
