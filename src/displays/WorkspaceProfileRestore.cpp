/*
 * Makes the displays of the saved profile again as one batch, and lets none into the workspace
 * before the whole batch is confirmed. runRestore checks the preconditions, reads a baseline
 * topology and hands RestoreBatch three callbacks that allocate one slot, confirm the displays
 * made and publish them. The callbacks share a RestorePlan, whose creationStarted flag decides how
 * a failure ends. Once creation has started, a failed restore compares the topology with the
 * baseline before it reports its error.
 */
#include "displays/VirtualDisplayWorkspace.hpp"

#include "displays/ProfileLayout.hpp"
#include "displays/RestoreBatch.hpp"
#include "displays/limits.hpp"
#include "platform/Cancellation.hpp"

#include <algorithm>
#include <limits>

namespace quendrift {

using namespace displays;

namespace {

// The reason a restore that the user cancelled gives when its clean-up could not be confirmed.
constexpr const char* restoreCancelledReason = "저장한 가상 화면 복원을 취소했습니다.";

// Rethrows the stored error to find its type. A WorkspaceFailure is tried first so that its own
// description is used, not what(); an error of an unknown type gives an empty text.
std::string descriptionOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const WorkspaceFailure& failure) {
        return failure.errorDescription();
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
        return {};
    }
}

// The workspace is taken by value, so the coroutine's frame keeps it alive while the read is
// suspended.
Task<AdditionTopology> readTopology(std::shared_ptr<VirtualDisplayWorkspace> workspace, double until) {
    auto read = workspace->readAdditionTopology(until, {});
    auto permit = co_await std::move(read);
    co_return permit.snapshot.topology;
}

std::vector<ProfileSaveTarget> targetsOf(const std::vector<RestoredDisplay>& displays) {
    std::vector<ProfileSaveTarget> targets;
    for (const auto& display : displays) targets.push_back(display.target);
    return targets;
}

}  // namespace

// What one slot's allocation needs besides the workspace; shared by every slot of the batch.
struct VirtualDisplayWorkspace::RestorePlan {
    RestoreEnvironment environment;
    // The read made before any display exists. It is the permit for the first slot, and its
    // topology is the reference for later confirmations and for the check after a failure.
    Permit baseline;
    bool placingWithLayout = false;
    bool creationStarted = false;  // set just before the first native display is made
};

// Copies what identifies a display into a plain value without its native object, so it can be kept
// across a suspension and set against a later state.
VirtualDisplayWorkspace::ProfileSaveTarget VirtualDisplayWorkspace::saveTarget(const Entry& entry) {
    return {{entry.slot, entry.id, entry.mode}, entry.displayID, entry.model, entry.serial};
}

// The coroutine gets a shared pointer to the workspace because it can outlive this call; the
// workspace must therefore already be owned by a shared_ptr.
Task<std::vector<VirtualDisplayWorkspace::Display>> VirtualDisplayWorkspace::restoreSavedProfile(bool placingDisplays) {
    return runRestore(shared_from_this(), placingDisplays);
}

Task<std::vector<VirtualDisplayWorkspace::Display>> VirtualDisplayWorkspace::runRestore(
    std::shared_ptr<VirtualDisplayWorkspace> self, bool placingDisplays) {
    MainQueue& queue = self->queue_;
    if (!self->supported_) throw Failure(Failure::Kind::unsupported);
    if (!self->entries_.empty()) throw Failure(Failure::Kind::workspaceNotEmpty);
    if (!self->savedProfile_ || !valid(*self->savedProfile_)) throw Failure(Failure::Kind::noSavedProfile);
    // A copy, so that the checks, the callbacks and the clean-up all work on one profile even if
    // savedProfile_ changes during a suspension.
    const Profile profile = *self->savedProfile_;

    // A slot whose stored identifier is another display's, or whose logical id another slot stores,
    // would give two displays one identity.
    auto stored = self->storedIdentifiers();
    // With A stored for slot 1 and B for slot 2, a profile that gives slot 1 the id B fails the
    // first test, and one that gives slot 3 the id A fails the second. Slot 1 with A passes.
    for (const auto& slot : profile.slots) {
        if (auto it = stored.find(slot.number); it != stored.end() && it->second != slot.logicalID)
            throw Failure::identityInUse(slot.number);
        for (const auto& [number, id] : stored)
            if (id == slot.logicalID && number != slot.number) throw Failure::identityInUse(slot.number);
    }
    // There is no suspension between this test and setting creating_, so on one queue a second
    // restore or a save cannot slip in between. The lock is taken before the flags, so an
    // exception from acquire leaves them unset.
    if (self->creating_ || self->savingProfile_) throw Failure(Failure::Kind::creationInProgress);
    if (!self->lock_.held()) self->lock_.acquire();

    self->creating_ = true;
    self->setBoundedAddition(true);
    // Undoes the creation state on every way out, including an exception at any later co_await.
    struct Flags {
        std::shared_ptr<VirtualDisplayWorkspace> workspace;
        void clear() {
            if (!workspace) return;
            // Emptying the pointer first makes a second call do nothing, so the explicit clear()
            // below and the destructor do not both release the state.
            auto w = std::exchange(workspace, nullptr);
            w->creating_ = false;
            w->setBoundedAddition(false);
            w->releaseCreationLockWhenListed(false);
        }
        ~Flags() { clear(); }
    } flags{self};

    auto plan = std::make_shared<RestorePlan>();
    plan->environment = self->restoreEnvironment();
    // Both are needed: a caller that wants the displays placed, and a profile that holds a layout.
    // A version 1 profile is restored without placement.
    plan->placingWithLayout = placingDisplays && profile.layout.has_value();
    auto first = RestoreReads::readRestoreSnapshot(plan->environment, {}, plan->placingWithLayout, false,
                                                   std::numeric_limits<double>::infinity());
    plan->baseline = co_await std::move(first);
    const AdditionTopology baseline = plan->baseline.snapshot.topology;
    auto primary = ProfileLayout::initialRestorePrimary(profile, placingDisplays, baseline,
                                                        plan->baseline.snapshot.physicalDisplayID);

    auto slots = profile.slots;
    // Gives the batch its slots in ascending order whatever order they were stored in: 3, 1, 2
    // becomes 1, 2, 3.
    std::stable_sort(slots.begin(), slots.end(), [](const Profile::Slot& a, const Profile::Slot& b) { return a.number < b.number; });
    std::vector<std::int64_t> numbers;
    for (const auto& slot : slots) numbers.push_back(slot.number);
    // Checked against the baseline before anything is made, so an occupied slot fails the restore
    // with nothing to clean up.
    self->requireAvailableSlots(numbers, plan->baseline.snapshot.occupiedSlots());

    std::function<Task<Entry>(const Profile::Slot&, const std::vector<Entry>&)> allocate =
        [self, plan](const Profile::Slot& slot, const std::vector<Entry>& earlier) {
            std::vector<RestoredDisplay> made;
            for (const auto& entry : earlier) made.push_back({saveTarget(entry), entry.native});
            return allocateRestoredSlot(self, plan, slot, std::move(made));
        };
    // The baseline, profile and primary are captured by value, so each confirmation compares with
    // the state before creation and not with a newer one.
    std::function<Task<std::optional<RestoreConfirmation>>(const std::vector<Entry>&, double)> confirm =
        [plan, baseline, profile, primary](const std::vector<Entry>& entries, double deadline) {
            std::vector<RestoredDisplay> made;
            for (const auto& entry : entries) made.push_back({saveTarget(entry), entry.native});
            return RestoreBatch::confirmRestore(plan->environment, std::move(made), baseline,
                                                plan->placingWithLayout, profile, primary, deadline);
        };
    std::weak_ptr<VirtualDisplayWorkspace> weak = self;
    std::function<std::vector<Display>(std::vector<Entry>, RestoreConfirmation)> publish =
        [weak](std::vector<Entry> entries, RestoreConfirmation confirmation) {
            auto w = weak.lock();
            // A workspace that no longer exists has nowhere to publish to, so the batch ends as if
            // it had been cancelled.
            if (!w) throw CancellationError();
            return w->publishRestored(std::move(entries), confirmation);
        };

    std::vector<Display> published;
    std::exception_ptr failed;
    {
        auto batch = RestoreBatch::restoreProfileBatch<Entry, RestoreConfirmation, std::vector<Display>>(
            slots, std::move(allocate), std::move(confirm), std::move(publish));
        try {
            published = co_await std::move(batch);
        } catch (...) {
            // The error is kept for later because a handler cannot contain co_await, and the
            // clean-up check below has to wait.
            failed = std::current_exception();
        }
    }  // the batch's frame, and with it every display it made and did not publish, is gone here
    if (!failed) co_return published;
    // No native display was made, so there is no clean-up to confirm and no serial to replace; the
    // original error goes straight to the caller.
    if (!plan->creationStarted) std::rethrow_exception(failed);

    bool cancelled = isCancellation(failed);
    // A new serial for every slot, so that the next attempt presents displays the system has not seen;
    // a cancelled restore leaves them as they were.
    if (!cancelled)
        for (const auto& slot : slots) self->retireSerial(slot.number, slot.mode);
    std::function<Task<AdditionTopology>(double)> read = [weak](double until) {
        auto w = weak.lock();
        if (!w) throw CancellationError();
        return readTopology(w, until);
    };
    // A task of its own, so that the user's cancellation of the restore does not cut the check short.
    auto check = spawn(queue, RestoreBatch::confirmFailedRestoreCleanup(baseline, queue.now() + 2.0, read));
    bool restored = co_await check;
    // The flags stay set until the check has ended, so that no save or other restore starts while
    // the topology is being compared with the baseline.
    flags.clear();
    // The caller gets the original error only when the topology was confirmed as restored.
    // Otherwise the failure says that clean-up is unconfirmed and carries the original reason as
    // text.
    if (restored) std::rethrow_exception(failed);
    throw Failure::profileRestoreCleanupUnconfirmed(cancelled ? restoreCancelledReason : descriptionOf(failed));
}

// Makes the display of one slot. The slot and the earlier displays are taken by value because the
// callback receives references, which need not last through the suspensions here.
Task<VirtualDisplayWorkspace::Entry> VirtualDisplayWorkspace::allocateRestoredSlot(
    std::shared_ptr<VirtualDisplayWorkspace> self, std::shared_ptr<RestorePlan> plan, Profile::Slot slot,
    std::vector<RestoredDisplay> earlier) {
    MainQueue& queue = self->queue_;
    auto scope = co_await currentScope();
    // The first slot can use the baseline as its permit. For slots 1, 2 and 5, the last one waits
    // until 1 and 2 are both confirmed and then uses the permit of that newer read.
    Permit permit = plan->baseline;
    if (!earlier.empty()) {
        // Each display only after the earlier ones are listed as made.
        const double deadline = queue.now() + limits::confirmationWindow;
        for (;;) {
            if (!(queue.now() < deadline)) throw Failure(Failure::Kind::layoutActivationTimeout);
            auto read = RestoreReads::readRestoreConfirmation(plan->environment, targetsOf(earlier),
                                                              plan->baseline.snapshot.topology,
                                                              plan->placingWithLayout, deadline);
            std::optional<RestoreConfirmation> confirmed = co_await std::move(read);
            // An empty result means not confirmed yet and leads to another poll; an error from the
            // read leaves the loop and fails the slot.
            if (confirmed) {
                permit = std::move(confirmed->permit);
                break;
            }
            co_await sleep(confirmationPollInterval);
        }
    }
    EntryRequest request;
    // The request points into this frame's permit, so permit must not be moved or replaced before
    // makeEntry returns.
    request.snapshot = &permit.snapshot;
    // The last checks before creation: the permit against the current screen revision, time and
    // cancellation, then each earlier display, which must still exist under the id it was
    // confirmed with.
    request.willAllocate = [&] {
        permit.validate(self->screenRevision_, queue.now(), scope->isCancelled());
        for (const auto& display : earlier) {
            auto native = display.native.lock();
            if (!native || native->displayID() != display.target.displayID)
                throw Failure(Failure::Kind::changedExistingDisplay);
        }
        // Set only after the checks have passed. If they fail for the first slot, the flag stays
        // false and runRestore skips the clean-up.
        plan->creationStarted = true;
    };
    co_return self->makeEntry(slot.number, slot.logicalID, slot.mode, request);
}

// Works in two passes: the first checks every entry and builds its row, the second changes the
// workspace. A display that has gone or changed its id therefore throws before entries_ or the
// stored identifiers are touched.
std::vector<VirtualDisplayWorkspace::Display> VirtualDisplayWorkspace::publishRestored(
    std::vector<Entry> entries, const RestoreConfirmation& confirmation) {
    // The batch checked for cancellation right before handing over, without a suspension since.
    confirmation.permit.validate(screenRevision_, queue_.now(), false);
    std::vector<Display> rows;
    std::vector<Entry> kept;
    for (const auto& entry : entries) {
        if (!entry.native || entry.native->displayID() != entry.displayID)
            throw Failure(Failure::Kind::changedExistingDisplay);
        auto listed = confirmation.displays.find(entry.displayID);
        if (listed == confirmation.displays.end()) throw Failure(Failure::Kind::changedExistingDisplay);
        const ExistingDisplay& shown = listed->second;
        Entry confirmed = entry;
        confirmed.confirmation = Confirmation::confirmed();
        kept.push_back(confirmed);

        Observation observation;
        observation.active = shown.active;
        // Either sign is enough: a display that mirrors another one, or one that belongs to a
        // mirror set without naming a source.
        observation.mirrored = shown.mirrorSource != 0 || shown.inMirrorSet;
        observation.bounds = shown.bounds;
        observation.pixelWidth = shown.pixelWidth;
        observation.pixelHeight = shown.pixelHeight;
        // A display without a known refresh rate is kept and gets 0, and matches judges it with
        // that value.
        observation.refreshRate = shown.refreshRate.value_or(0);
        Display row;
        row.id = entry.id;
        row.slot = entry.slot;
        row.mode = entry.mode;
        row.displayID = entry.displayID;
        row.bounds = shown.bounds;
        row.pixelWidth = shown.pixelWidth;
        row.pixelHeight = shown.pixelHeight;
        row.refreshRate = observation.refreshRate;
        row.isMirrored = observation.mirrored;
        // A confirmed display can still be unavailable, when what was observed does not fit the
        // mode of its slot.
        row.available = observation.matches(entry.mode);
        row.confirmationFailed = false;
        rows.push_back(row);
    }
    // Covers every display of the confirmation, not just the new ones; those without an identity
    // are left out.
    std::map<DisplayID, std::string> verified;
    for (const auto& [id, shown] : confirmation.displays)
        if (shown.identity) verified[id] = *shown.identity;
    for (auto& entry : kept) {
        WorkspaceSerials::storeIdentifier(*defaults_, entry.slot, entry.id);
        // The key is copied first so that it does not depend on an entry that is being moved from.
        Uuid id = entry.id;
        entries_[id] = std::move(entry);
    }
    publishDisplays(std::move(rows), verified);
    return displays_;
}

}  // namespace quendrift
