/*
 * Reads the screens for a profile restore, checks that its displays are listed, and moves them to
 * their saved origins. Each read runs under the screen revision current at its start and is
 * validated again on return, with retries up to a deadline. A confirmation wraps such a read, and
 * placement starts from one confirmation, applies a single transaction and polls for new
 * confirmations until the arrangement is reached. Permits go stale, so placement validates its
 * permit again right before it acts.
 */
#include "displays/RestoreReads.hpp"

namespace quendrift::displays {

namespace {

using Kind = WorkspaceFailure::Kind;
using Permit = RestoreReads::Permit;

Uuid currentRevision(const RestoreEnvironment& environment) {
    // An environment whose function was never set is treated like one whose workspace is gone.
    auto revision = environment.screenRevision ? environment.screenRevision() : std::nullopt;
    if (!revision) throw CancellationError();  // the workspace is gone
    return *revision;
}

// One read under the revision current at its start, validated again once it is back on the main queue:
// a screen change while it was in flight makes it stale.
Task<Permit> singleRestoreRead(RestoreEnvironment environment, std::set<platform::DisplayID> refresh,
                               bool verifyPhysical, double deadline) {
    MainQueue& queue = co_await currentQueue();
    Uuid revision = currentRevision(environment);
    auto once = environment.read(revision, RestoreReads::readBound, deadline, verifyPhysical, std::move(refresh));
    Permit permit = co_await std::move(once);
    // Awaited before the validation, so that the revision and the time passed to it are taken with
    // no suspension in between.
    bool cancelled = co_await isCancelled();
    permit.validate(currentRevision(environment), queue.now(), cancelled);
    co_return permit;
}

}  // namespace

std::optional<WorkspaceFailure::Kind> RestoreReads::kindOf(const std::exception_ptr& error) {
    // Rethrowing is how the type behind an exception_ptr is found; the pointer must not be null,
    // as rethrow_exception requires.
    try {
        std::rethrow_exception(error);
    } catch (const WorkspaceFailure& failure) {
        return failure.kind();
    } catch (...) {
        return std::nullopt;
    }
}

Task<Permit> RestoreReads::readRestoreSnapshot(RestoreEnvironment environment, std::vector<ProfileSaveTarget> targets,
                                               bool verifyPhysical, bool retryScreenChanges, double until) {
    MainQueue& queue = co_await currentQueue();
    std::set<DisplayID> refresh;
    for (const auto& target : targets) refresh.insert(target.displayID);
    // One limit for the whole retry loop, not for each attempt: with 5 s left until the caller's
    // deadline the loop gets 2 s, with 1.2 s left it gets 1.2 s.
    double deadline = std::min(until, queue.now() + readBound);
    // The captures are copies, and each call hands fresh copies to the read, so a retry starts
    // from the same refresh set although the read moves its own away.
    std::function<Task<Permit>()> read = [environment, refresh, verifyPhysical, deadline] {
        return singleRestoreRead(environment, refresh, verifyPhysical, deadline);
    };
    auto loop = retryRestoreSnapshot<Permit>(deadline, retryScreenChanges, std::move(read));
    co_return co_await std::move(loop);
}

Task<std::optional<RestoreConfirmation>> RestoreReads::readRestoreConfirmation(RestoreEnvironment environment,
                                                                               std::vector<ProfileSaveTarget> targets,
                                                                               AdditionTopology baseline,
                                                                               bool verifyPhysical, double until) {
    // Retrying is switched on here, so a screen change or an unreadable list during the read leads
    // to another read instead of ending the restore at once.
    auto read = readRestoreSnapshot(environment, targets, verifyPhysical, true, until);
    Permit permit = co_await std::move(read);
    // Compared as optionals: when no physical display was determined, the empty value differs from
    // every id and the restore ends here too.
    if (verifyPhysical && permit.snapshot.physicalDisplayID != std::optional<DisplayID>(baseline.primary))
        throw WorkspaceFailure(Kind::layoutTopologyChanged);
    auto verified = ProfileLayout::verifiedRestoreDisplays(baseline, targets, permit.snapshot.topology,
                                                           permit.snapshot.identities, verifyPhysical);
    if (!verified) co_return std::nullopt;
    co_return RestoreConfirmation{std::move(permit), std::move(*verified)};
}

Task<RestoreConfirmation> RestoreReads::placeRestoredDisplays(RestoreEnvironment environment,
                                                              std::vector<RestoredDisplay> displays, Profile profile,
                                                              std::pair<DisplayID, LayoutScreen> primary,
                                                              AdditionTopology baseline,
                                                              RestoreConfirmation confirmation, double until) {
    MainQueue& queue = co_await currentQueue();
    // The scope is fetched up front because the validation callback below is a plain lambda, which
    // cannot await and so has to ask for cancellation synchronously.
    auto scope = co_await currentScope();
    if (!environment.supported) throw WorkspaceFailure(Kind::unsupported);

    // Placements are worked out per slot number, and this map leads from there to the live display
    // ids. A repeated slot number would keep only the last id.
    std::map<std::int64_t, DisplayID> ownedIDs;
    std::vector<ProfileSaveTarget> targets;
    for (const auto& display : displays) {
        ownedIDs[display.target.slot.number] = display.target.displayID;
        targets.push_back(display.target);
    }
    auto placements = ProfileLayout::layoutPlacements(profile, primary.second, primary.first, ownedIDs);

    const AdditionTopology current = confirmation.permit.snapshot.topology;
    std::vector<LayoutPlacement> moves;
    for (const auto& placement : placements) {
        // A placement whose display is not in the list counts as a move as well. One already at
        // its origin, say (1920, 0), is left out of the transaction.
        const ExistingDisplay* shown = current.find(placement.displayID);
        if (!shown || shown->bounds.origin != placement.origin.point()) moves.push_back(placement);
    }
    if (moves.empty()) co_return confirmation;

    // The goal is the present topology with only the moved origins replaced, so a change of size,
    // mode or any unmoved display makes a later read differ from it.
    AdditionTopology expected = current;
    for (const auto& move : moves)
        if (auto it = expected.displays.find(move.displayID); it != expected.displays.end())
            it->second.bounds.origin = move.origin.point();

    const Permit& permit = confirmation.permit;
    // Checked before the transaction is begun, so a stale permit or a cancelled restore does not
    // open one; the callback repeats the check just before the commit.
    permit.validate(currentRevision(environment), queue.now(), scope->isCancelled());
    // Begun, filled, checked and committed without a suspension: nothing else on the main queue can act
    // between the last check and the commit.
    environment.applyLayout(moves, [&] {
        permit.validate(currentRevision(environment), queue.now(), scope->isCancelled());
        for (const auto& display : displays) {
            // The platform objects are only borrowed: one that has been released, or now has
            // another id, must not be moved under the id confirmed earlier.
            auto native = display.native.lock();
            if (!native || native->displayID() != display.target.displayID)
                throw WorkspaceFailure(Kind::changedExistingDisplay);
        }
    });

    for (;;) {
        // Running out of time here means the system did not apply the arrangement, not a slow read.
        if (!(queue.now() < until)) throw WorkspaceFailure(Kind::layoutConfigurationRejected);
        // Physical verification is on here whatever the first confirmation used, so the baseline's
        // main display must still be the physical one while the move settles.
        auto read = readRestoreConfirmation(environment, targets, baseline, true, until);
        std::optional<RestoreConfirmation> seen = co_await std::move(read);
        if (seen) {
            const AdditionTopology& shown = seen->permit.snapshot.topology;
            // Displays may reach their new origins at different times, so a state between the old
            // and the new arrangement keeps the loop polling, while one that fits neither ends it.
            if (!shown.isSettling(current, expected, std::nullopt))
                throw WorkspaceFailure(Kind::layoutConfigurationRejected);
            // Success needs exact equality with the goal and an unchanged main display; the fresh
            // confirmation is returned because its permit belongs to the arrangement now in place.
            if (shown.primary == current.primary && shown.displays == expected.displays) co_return std::move(*seen);
        }
        co_await sleep(pollPause);
    }
}

}  // namespace quendrift::displays
