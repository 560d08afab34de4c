/*
 * Changes, retries and removes the workspace's own displays, and proves by repeated topology reads
 * that removed ones have left the screen list. removeAndConfirm hands over to runRemoval, which
 * takes the creation lock, erases entries through remove, and waits in confirmRemovedDisplays.
 * Each successful read also leaves its permit in a shared slot. If every removal is proven and
 * that permit still validates, reconciledSurvivor uses it to update the origins of the remaining
 * rows. The creating_, savingProfile_ and boundedAddition_ flags keep these flows from overlapping
 * with creation or a profile save.
 */
#include "displays/VirtualDisplayRuntime.hpp"
#include "displays/VirtualDisplayWorkspace.hpp"
#include "displays/limits.hpp"

#include <algorithm>

namespace quendrift {

using namespace displays;

void VirtualDisplayWorkspace::update(const Uuid& id, Mode mode) {
    if (creating_ || savingProfile_) throw Failure(Failure::Kind::creationInProgress);
    if (!supported_) throw Failure(Failure::Kind::unsupported);
    auto it = entries_.find(id);
    if (it == entries_.end()) throw Failure(Failure::Kind::unavailableDisplay);
    Entry& entry = it->second;
    // Being confirmed earlier is not enough: the display must also show its current mode at this
    // moment, or there is no known state to change from.
    if (!entry.confirmation.isConfirmed() || !observe(entry).matches(entry.mode))
        throw Failure(Failure::Kind::unavailableDisplay);
    // This comes after the availability checks, so asking for the current mode still throws when
    // the display is unavailable.
    if (mode == entry.mode) return;
    if ((mode == Mode::hiDPI) != (entry.mode == Mode::hiDPI)) throw Failure(Failure::Kind::scaleRequiresCreation);
    if (mode.isWide() != entry.mode.isWide()) throw Failure(Failure::Kind::wideRequiresCreation);
    // configure runs before the entry is touched, so if it throws, the entry keeps its old mode
    // and confirmation.
    VirtualDisplayRuntime::configure(*entry.native, entry.slot, mode);
    entry.mode = mode;
    // The new mode has to be confirmed afresh. With recovering false, a display that misses the
    // window stays failed until retryConfirmation is called.
    entry.confirmation = Confirmation::pending(queue_.now() + limits::confirmationWindow, false);
    refresh();
}

void VirtualDisplayWorkspace::retryConfirmation(const Uuid& id) {
    if (creating_ || savingProfile_) throw Failure(Failure::Kind::creationInProgress);
    if (!supported_) throw Failure(Failure::Kind::unsupported);
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.confirmation.isFailed()) throw Failure(Failure::Kind::unavailableDisplay);
    Entry& entry = it->second;
    // A failed display that already shows its mode is not configured again; it only gets a new
    // confirmation window.
    if (!observe(entry).matches(entry.mode)) VirtualDisplayRuntime::configure(*entry.native, entry.slot, entry.mode);
    // The recovering flag is carried over, so a display that was confirmed before the failure can
    // still return without another retry.
    entry.confirmation = Confirmation::pending(queue_.now() + limits::confirmationWindow, entry.confirmation.recovering());
    refresh();
}

void VirtualDisplayWorkspace::remove(const Uuid& id) {
    bool existed = entries_.erase(id) > 0;  // the display goes with its object
    // An unknown id, or a removal with no bounded flow, profile save or read in progress, needs
    // only a refresh. Otherwise the steps below replace it. runRemoval sets boundedAddition_
    // before it calls this, so its removals take the longer path.
    if (!existed || !(boundedAddition_ || savingProfile_ || reader_.isReading())) {
        refresh();
        return;
    }
    // A flow that acts on a topology read runs: every permit taken before this removal is void.
    screenRevision_ = Uuid::random();
    scheduleConfirmationPoll();
    // The published rows are copied and only the removed one is dropped; the others keep their
    // last published values, since no new observation is made here.
    auto rows = displays_;
    std::erase_if(rows, [&](const Display& row) { return row.id == id; });
    publishDisplays(std::move(rows), {});
    releaseCreationLockWhenListed(false);
}

void VirtualDisplayWorkspace::removeAll() {
    endPhysicalMirror();
    // Ids are collected before anything is removed, because remove erases from entries_ and would
    // invalidate an iterator over it. Published displays come first, in row order.
    std::vector<Uuid> ids;
    for (const auto& row : displays_) ids.push_back(row.id);
    for (const auto& [id, entry] : entries_)  // entries not yet published go too
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    for (const auto& id : ids) remove(id);
}

// The shared pointer passed on keeps the workspace alive for as long as the removal task needs it,
// so the workspace must itself be owned by a shared_ptr.
Task<VirtualDisplayWorkspace::RemovalOutcome> VirtualDisplayWorkspace::removeAndConfirm(
    std::vector<Uuid> ids, std::function<void(DisplayID)> beforeRelease) {
    return runRemoval(shared_from_this(), std::move(ids), std::move(beforeRelease));
}

namespace {

// Reads the topology once and returns the listed display ids, leaving the permit in latest for
// runRemoval. The by-value parameters live in the coroutine frame, so it does not depend on the
// lambda that calls it. A read that throws leaves the previous permit in place.
Task<std::set<platform::DisplayID>> listedIn(std::shared_ptr<VirtualDisplayWorkspace> workspace,
                                             std::shared_ptr<std::optional<VirtualDisplayWorkspace::Permit>> latest,
                                             double until) {
    auto read = workspace->readAdditionTopology(until, {});
    auto permit = co_await std::move(read);
    std::set<platform::DisplayID> listed;
    for (const auto& [id, display] : permit.snapshot.topology.displays) listed.insert(id);
    *latest = std::move(permit);
    co_return listed;
}

}  // namespace

Task<VirtualDisplayWorkspace::RemovalOutcome> VirtualDisplayWorkspace::runRemoval(
    std::shared_ptr<VirtualDisplayWorkspace> self, std::vector<Uuid> ids, std::function<void(DisplayID)> beforeRelease) {
    if (!self->supported_) throw Failure(Failure::Kind::unsupported);
    if (self->creating_ || self->savingProfile_) throw Failure(Failure::Kind::creationInProgress);
    // The lock comes before the flags and the guard, so a throw here leaves both flags as they
    // were.
    self->acquireCreationLock();
    self->creating_ = true;
    self->boundedAddition_ = true;
    // The guard undoes the flags and asks for the lock's release on every way out, exceptions
    // included. As a local it is destroyed before the self parameter, so its reference stays
    // valid.
    struct Finish {
        VirtualDisplayWorkspace& w;
        ~Finish() {
            w.creating_ = false;
            w.setBoundedAddition(false);
            w.releaseCreationLockWhenListed(false);
        }
    } finish{*self};

    std::int64_t removed = 0;
    std::exception_ptr lastError;
    std::set<DisplayID> toConfirm;
    for (const auto& id : ids) {
        auto it = self->entries_.find(id);
        if (it == self->entries_.end()) continue;
        // The native object's id has to be read now, because remove destroys the entry that holds
        // it.
        DisplayID reported = it->second.native ? it->second.native->displayID() : platform::nullDisplay;
        DisplayID known = it->second.displayID;
        try {
            if (beforeRelease) beforeRelease(known);
        } catch (...) {
            lastError = std::current_exception();
            // A display whose callback threw is kept and not counted, and the loop goes on with
            // the next id. A later error replaces an earlier one.
            continue;
        }
        self->remove(id);
        ++removed;
        // Only an id on which the native object and the entry agree can be looked for in the
        // screen list. Other removals still count as removed and end up unconfirmed: with 3
        // removed and one reporting a null id, at most 2 can be proven.
        if (reported != platform::nullDisplay && reported == known) toConfirm.insert(reported);
    }

    auto latest = std::make_shared<std::optional<Permit>>();
    double deadline = self->queue_.now() + topologySettlementTimeout;
    std::function<Task<std::set<DisplayID>>(double)> read = [self, latest](double until) {
        return listedIn(self, latest, until);
    };
    auto wait = confirmRemovedDisplays(toConfirm, deadline, read);
    std::set<DisplayID> proven = co_await std::move(wait);

    // With nothing removed, no read takes place and latest is empty, so the rows stay untouched.
    if (std::int64_t(proven.size()) == removed && *latest) {
        // A permit that no longer validates only skips the row update; the removals it proved
        // still count in the result.
        bool valid = true;
        try {
            (*latest)->validate(self->screenRevision_, self->queue_.now(), false);
        } catch (...) {
            valid = false;
        }
        if (valid) {
            const AdditionSnapshot& snapshot = (*latest)->snapshot;
            std::vector<Display> rows;
            for (const auto& row : self->displays_) {
                auto entry = self->entries_.find(row.id);
                // Only a confirmed survivor whose native id equals the recorded one can be tied to
                // the snapshot; other rows pass through unchanged.
                if (entry == self->entries_.end() || !entry->second.confirmation.isConfirmed() || !entry->second.native ||
                    entry->second.native->displayID() != entry->second.displayID) {
                    rows.push_back(row);
                    continue;
                }
                const Entry& e = entry->second;
                ProfileSaveTarget owner{{e.slot, e.id, e.mode}, e.displayID, e.model, e.serial};
                std::optional<ExistingDisplay> observed;
                if (const auto* record = snapshot.topology.find(e.displayID)) observed = *record;
                std::optional<DisplayIdentity> identity;
                if (auto found = snapshot.identities.find(e.displayID); found != snapshot.identities.end())
                    identity = found->second;
                rows.push_back(reconciledSurvivor(row, owner, observed, identity));
            }
            self->publishDisplays(std::move(rows), {});
        }
    }
    co_return RemovalOutcome{std::int64_t(proven.size()), removed - std::int64_t(proven.size()), lastError};
}

// An id counts as gone once two consecutive successful reads lack it. For ids 5 and 7, if read 1
// lacks 5 and reads 2 and 3 lack both, read 2 proves 5 and read 3 proves both and ends the wait.
// At the deadline the ids proven so far are returned; cancellation or an unexpected error returns
// an empty set.
Task<std::set<platform::DisplayID>> VirtualDisplayWorkspace::confirmRemovedDisplays(
    std::set<DisplayID> ids, double until, std::function<Task<std::set<DisplayID>>(double)> read) {
    MainQueue& queue = co_await currentQueue();
    if (ids.empty() || !(queue.now() < until)) co_return std::set<DisplayID>{};
    std::set<DisplayID> previousAbsent, proven;
    for (;;) {
        std::set<DisplayID> absent;
        std::exception_ptr failed;
        try {
            auto once = read(until);
            std::set<DisplayID> listed = co_await std::move(once);
            for (DisplayID id : ids)
                if (!listed.contains(id)) absent.insert(id);
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed) {
            try {
                std::rethrow_exception(failed);
            } catch (const Failure& failure) {
                if (failure.kind() == Failure::Kind::additionPreflightTimedOut) co_return proven;
                if (failure.kind() != Failure::Kind::additionPreflightBusy) co_return std::set<DisplayID>{};
                // Busy: this read missed nothing, so the count of consecutive misses starts again.
            } catch (...) {
                co_return std::set<DisplayID>{};
            }
        }
        if (!(queue.now() < until)) co_return proven;
        std::set<DisplayID> both;
        for (DisplayID id : absent)
            if (previousAbsent.contains(id)) both.insert(id);
        if (both == ids) co_return both;
        try {
            // The pause is cut to the time left, so the last wait is not set to run past the
            // deadline.
            co_await sleep(std::min(0.125, until - queue.now()));
        } catch (const CancellationError&) {
            co_return std::set<DisplayID>{};
        }
        if (!(queue.now() < until)) co_return both;
        // Replacing both sets, rather than adding to them, makes the misses consecutive: an id
        // that reappears loses its earlier miss.
        previousAbsent = absent;
        proven = both;
    }
}

// Returns the row with a new origin only if the row, the owner record, the system identity and the
// observation all agree; at the first difference the row comes back unchanged. For example, a
// survivor at x 1920 that now sits at 0 with the same size and rate gets origin 0.
VirtualDisplayWorkspace::Display VirtualDisplayWorkspace::reconciledSurvivor(const Display& row,
                                                                           const ProfileSaveTarget& owner,
                                                                           const std::optional<ExistingDisplay>& observed,
                                                                           const std::optional<DisplayIdentity>& identity) {
    if (!row.available || row.displayID == platform::nullDisplay) return row;
    if (row.id != owner.slot.logicalID || row.slot != owner.slot.number || row.mode != owner.slot.mode ||
        row.displayID != owner.displayID)
        return row;
    if (!identity || identity->slot != row.slot || identity->model != owner.model || identity->serial != owner.serial)
        return row;
    if (!observed || !observed->identity || !observed->modeID || observed->rotation != 0) return row;
    Observation observation{observed->active, observed->inMirrorSet || observed->mirrorSource != 0, observed->bounds,
                            observed->pixelWidth, observed->pixelHeight, observed->refreshRate.value_or(0)};
    if (!observation.matches(row.mode)) return row;
    // This is stricter than matches: a row at 60 Hz observed at 59.94 passes the tolerance above
    // but is left alone here, so only a pure move is accepted.
    if (observed->bounds.size != row.bounds.size || observed->pixelWidth != row.pixelWidth ||
        observed->pixelHeight != row.pixelHeight || !observed->refreshRate || *observed->refreshRate != row.refreshRate)
        return row;
    auto origin = LayoutOrigin::from(observed->bounds.origin);
    if (!origin) return row;
    Display moved = row;
    moved.bounds.origin = origin->point();
    return moved;
}

}  // namespace quendrift
