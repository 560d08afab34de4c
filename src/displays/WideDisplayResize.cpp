/*
 * Takes a wide display from one wide mode to another and either publishes the proven result or
 * ends in an error. run checks the request against the workspace's own entry, takes the creation
 * lock and flags, and fills a Fixed record that the later steps share. resize adds the baseline
 * read and both origins to that record, applies the mode, has it confirmed twice and replaces the
 * display's row. If a step fails after that point, restorePrevious works from a copy of the same
 * record, so the baseline must be complete before the mode is touched.
 */
#include "displays/WideDisplayResize.hpp"

#include "displays/VirtualDisplayRuntime.hpp"
#include "displays/VirtualDisplayWorkspace.hpp"
#include "platform/Log.hpp"

namespace quendrift {

// Hands over a shared pointer to this workspace, so the coroutine keeps it alive while suspended.
Task<VirtualDisplayWorkspace::Display> VirtualDisplayWorkspace::resizeWideConfirmed(
    Display display, Mode mode, std::function<void()> authorize, std::function<Task<void>()> prepareShare) {
    return displays::WideDisplayResize::run(shared_from_this(), std::move(display), mode, std::move(authorize),
                                            std::move(prepareShare));
}

}  // namespace quendrift

namespace quendrift::displays {

namespace {

using Kind = WorkspaceFailure::Kind;

const Log& wideLog() {
    static const Log log("wide-display");
    return log;
}

std::string describe(VirtualDisplayWorkspaceTypes::Mode mode) { return mode.widePreset().value_or(std::string(mode.rawValue())); }

// Rethrows the stored exception to reach its message, so the pointer must not be null; resize
// calls this only once a cause was caught.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Rows whose id does not match stay as they are, so an id missing from the list changes nothing
// and adds no row.
void replaceRow(std::vector<VirtualDisplayWorkspaceTypes::Display>& rows, const VirtualDisplayWorkspaceTypes::Display& row) {
    for (auto& existing : rows)
        if (existing.id == row.id) existing = row;
}

}  // namespace

Task<WideDisplayResize::Display> WideDisplayResize::run(std::shared_ptr<VirtualDisplayWorkspace> w, Display display,
                                                        Mode mode, std::function<void()> authorize,
                                                        std::function<Task<void>()> prepareShare) {
    if (!w->supported_) throw WorkspaceFailure(Kind::unsupported);
    auto entry = w->entries_.find(display.id);
    // The caller's copy may be out of date, so its display ID and mode must agree with the
    // confirmed entry. Asking for the mode already in use is refused here too, with the same error
    // as a missing display.
    if (!display.available || mode == display.mode || !display.mode.isWide() || !mode.isWide() ||
        entry == w->entries_.end() || !entry->second.confirmation.isConfirmed() ||
        entry->second.displayID != display.displayID || entry->second.mode != display.mode)
        throw WorkspaceFailure(Kind::unavailableDisplay);
    // Refused before the lock and flags are taken, so the running operation's state is left alone.
    if (w->creating_ || w->savingProfile_) throw WorkspaceFailure(Kind::creationInProgress);
    w->acquireCreationLock();

    w->creating_ = true;
    w->boundedAddition_ = true;
    w->resizingWide_ = true;
    w->changed();
    // Lives in the coroutine's frame, so its destructor runs after a normal return and after an
    // exception alike, and the flags stay set across every suspension in between. It calls
    // changed() last, once the flags are cleared.
    struct Finish {
        VirtualDisplayWorkspace& w;
        ~Finish() {
            w.creating_ = false;
            w.setBoundedAddition(false);
            w.releaseCreationLockWhenListed(false);
            w.resizingWide_ = false;
            w.changed();
        }
    } finish{*w};

    Fixed fixed;
    fixed.id = display.id;
    // The entry was found above and nothing has suspended since, so the target exists and can be
    // dereferenced.
    fixed.target = *WideResizeConfirmation::target(*w, display.id);
    fixed.previous = display.mode;
    fixed.requested = mode;
    // resize takes fixed by reference; awaiting it here keeps this frame, and with it the record,
    // alive until resize ends.
    co_return co_await resize(w, fixed, display.bounds, std::move(authorize), std::move(prepareShare));
}

Task<WideDisplayResize::Display> WideDisplayResize::resize(std::shared_ptr<VirtualDisplayWorkspace> w, Fixed& fixed,
                                                           Rect expectedBounds, std::function<void()> authorize,
                                                           std::function<Task<void>()> prepareShare) {
    const WideDisplayTarget& target = fixed.target;
    DisplayID id = target.displayID;
    auto read = w->readAdditionTopology(w->queue_.now() + VirtualDisplayWorkspace::nativeTopologyReadTimeout, {id});
    auto permit = co_await std::move(read);
    fixed.baseline = permit.snapshot.topology;
    fixed.ownedSlots = w->ownedSlots(permit.snapshot);
    const AdditionTopology& baseline = fixed.baseline;

    // The display must stand exactly as published, in its mode, where the resize rule keeps it.
    const ExistingDisplay* listed = baseline.find(id);
    // The baseline is compared with itself: this asks whether the display, in its present mode,
    // already stands where the resize rule would put it. If it did not, the rollback could not use
    // the same rule to find its way back.
    if (!WideResizeConfirmation::identityMatches(target, permit.snapshot) ||
        !baseline.confirmedWideResize(id, fixed.previous, baseline) || !listed)
        throw WorkspaceFailure(Kind::unavailableDisplay);
    auto start = LayoutOrigin::from(listed->bounds.origin);
    if (listed->bounds != expectedBounds || !start) throw WorkspaceFailure(Kind::unavailableDisplay);
    fixed.startingOrigin = *start;
    auto origin = baseline.wideResizeOrigin(id, fixed.requested);
    if (!origin) throw WorkspaceFailure(Kind::wideResizeWouldChangeLayout);
    fixed.newOrigin = *origin;

    // Reading the cancellation state is itself an await, so the permit is validated with its
    // result, directly before the caller's last say and the change.
    permit.validate(w->screenRevision_, w->queue_.now(), co_await isCancelled());
    if (authorize) authorize();
    // authorize is the caller's code and runs after the read, so the native display's ID is
    // compared once more before it is configured.
    if (target.native->displayID() != id) throw WorkspaceFailure(Kind::unavailableDisplay);

    wideLog().info("Wide display resize: ", describe(fixed.previous), " at (", fixed.startingOrigin.x, ", ",
                   fixed.startingOrigin.y, ") to ", describe(fixed.requested), " at (", fixed.newOrigin.x, ", ",
                   fixed.newOrigin.y, ")");
    // From here the display has been touched: every failure goes through the rollback.
    std::optional<ExistingDisplay> record;
    // A catch handler cannot contain co_await, so the error is kept here and the rollback is
    // awaited after the handler has ended.
    std::exception_ptr cause;
    try {
        VirtualDisplayRuntime::configure(*target.native, target.slot, fixed.requested);
        // Passing the starting origin allows one correction, for a display that took the new mode
        // but kept its old corner. For example, a display 2560 wide at x = -2560 that keeps its
        // right edge at 0 must move to x = -3440 when it becomes 3440 wide.
        auto first = WideResizeConfirmation::confirm(w, target, fixed.requested, baseline, fixed.startingOrigin,
                                                     fixed.ownedSlots, authorize);
        co_await std::move(first);
        if (authorize) authorize();
        if (prepareShare) co_await prepareShare();
        // Without a starting origin this pass corrects nothing: it proves the state still holds.
        auto second = WideResizeConfirmation::confirm(w, target, fixed.requested, baseline, std::nullopt, {}, nullptr);
        record = co_await std::move(second);
        if (authorize) authorize();
        if (target.native->displayID() != id) throw WorkspaceFailure(Kind::unavailableDisplay);
    } catch (...) {
        cause = std::current_exception();
    }

    // The map may have changed during the awaits, so the entry is looked up afresh. This comes
    // before cause is examined, so a removed display reports unavailableDisplay whatever else went
    // wrong.
    auto entry = w->entries_.find(fixed.id);
    // A display removed from the workspace meanwhile goes with the resize's hold on it: nothing to put
    // back, and nothing to publish.
    if (entry == w->entries_.end() || entry->second.native != target.native) throw WorkspaceFailure(Kind::unavailableDisplay);

    if (!cause) {
        entry->second.mode = fixed.requested;
        // The published row is built from the record the second confirmation returned, so it shows
        // the state that was proven. An absent refresh rate becomes 0.
        Observation shown;
        shown.active = record->active;
        shown.mirrored = record->inMirrorSet || record->mirrorSource != 0;
        shown.bounds = record->bounds;
        shown.pixelWidth = record->pixelWidth;
        shown.pixelHeight = record->pixelHeight;
        shown.refreshRate = record->refreshRate.value_or(0);
        Display resized = w->row(entry->second, shown);
        auto rows = w->displays_;
        replaceRow(rows, resized);
        w->publishDisplays(std::move(rows), {});
        wideLog().info("Wide display resized to ", describe(fixed.requested));
        co_return resized;
    }

    wideLog().info("Wide display resize failed, putting ", describe(fixed.previous), " back: ", describe(cause));
    // Its own task: a cancellation of the caller must not stop the rollback half-way, and the caller
    // waits for it all the same.
    auto rollback = spawn(w->queue_, restorePrevious(w, fixed));
    bool restored = co_await rollback;
    if (restored) std::rethrow_exception(cause);

    wideLog().error("Wide display's previous mode ", describe(fixed.previous), " could not be proven back");
    entry = w->entries_.find(fixed.id);
    // The rollback suspended as well, so the entry is checked again. If it is gone, no failed row
    // is published, but the error below is still thrown.
    if (entry != w->entries_.end() && entry->second.native == target.native) {
        entry->second.confirmation = Confirmation::failed(true);
        Display failed = w->row(entry->second, w->observe(entry->second));
        auto rows = w->displays_;
        replaceRow(rows, failed);
        w->publishDisplays(std::move(rows), {});
    }
    throw WorkspaceFailure(Kind::wideResizeRollbackUnconfirmed);
}

// Reports each failure as false, its own exceptions included, so that resize can choose between
// the original error and the unconfirmed one. It starts from a new read, since the failed attempt
// may have left the display in either mode and at either origin.
Task<bool> WideDisplayResize::restorePrevious(std::shared_ptr<VirtualDisplayWorkspace> w, Fixed fixed) {
    const WideDisplayTarget& target = fixed.target;
    const AdditionTopology& baseline = fixed.baseline;
    DisplayID id = target.displayID;
    try {
        auto read = w->readAdditionTopology(w->queue_.now() + VirtualDisplayWorkspace::nativeTopologyReadTimeout, {id});
        auto permit = co_await std::move(read);
        const AdditionTopology& seen = permit.snapshot.topology;
        const ExistingDisplay* listed = seen.find(id);
        const ExistingDisplay* before = baseline.find(id);
        if (!WideResizeConfirmation::identityMatches(target, permit.snapshot) || target.native->displayID() != id ||
            !listed || !before || listed->identity != before->identity)
            co_return false;

        // Either only the wide display differs, at one of its two places, or the system pushed our own
        // displays aside in a way the re-insertion takes back to the previous arrangement.
        auto at = LayoutOrigin::from(listed->bounds.origin);
        bool othersUnchanged = WideResizeConfirmation::othersUnchanged(baseline, seen, id) && at &&
                               (*at == fixed.startingOrigin || *at == fixed.newOrigin);
        bool reinsertionFits = false;
        if (!othersUnchanged && before->identity && listed->identity && before->rotation == listed->rotation) {
            // The baseline without the wide display is the arrangement it gets inserted into. The
            // first placement is compared with the origin the rule gives for the previous mode; an
            // empty list or another origin means the old arrangement cannot be reached this way.
            auto previousOrigin = baseline.wideResizeOrigin(id, fixed.previous);
            AdditionTopology rest = baseline;
            rest.displays.erase(id);
            auto placements = rest.wideModeInsertionPlacements(id, target.slot, fixed.previous, seen, fixed.ownedSlots);
            reinsertionFits = previousOrigin && placements && !placements->empty() &&
                              placements->front().origin == *previousOrigin;
        }
        if (!othersUnchanged && !reinsertionFits) co_return false;

        // An exception from this check counts as not in place, so the previous mode is still
        // applied below instead of the rollback being given up.
        bool inPlace = false;
        try {
            inPlace = baseline.confirmedWideResize(id, fixed.previous, seen).has_value();
        } catch (...) {
            inPlace = false;
        }
        // The previous mode already holds, so nothing is configured. The confirmation gets no
        // origin to correct from and therefore only observes.
        if (inPlace) {
            auto proof = WideResizeConfirmation::confirm(w, target, fixed.previous, baseline, std::nullopt, {}, nullptr);
            co_await std::move(proof);
            co_return true;
        }
        // A permit that no longer holds throws here, before the display is touched, and the
        // handler below turns that into false.
        permit.validate(w->screenRevision_, w->queue_.now(), co_await isCancelled());
        VirtualDisplayRuntime::configure(*target.native, target.slot, fixed.previous);
        // The roles are reversed compared with the resize: the display may still stand at the new
        // origin, so that is the corner a correction may start from, and the confirmation derives
        // the old corner from the baseline and the previous mode.
        auto proof = WideResizeConfirmation::confirm(w, target, fixed.previous, baseline, fixed.newOrigin,
                                                     fixed.ownedSlots, nullptr);
        co_await std::move(proof);
        co_return true;
    } catch (...) {
        wideLog().info("Wide display rollback not proven: ", describe(std::current_exception()));
        co_return false;
    }
}

}  // namespace quendrift::displays
