/*
 * Polls the display topology until a wide display is shown in the wanted mode, at the origin the
 * baseline gives for it, with the other displays as they were. confirm packs its arguments into a
 * Loop, run reads a fresh topology for each poll, and decide judges that read against the baseline
 * and what earlier polls left behind. Two matching records are needed for acceptance. When a
 * starting origin was given, decide may also make one correction, and a correction that re-inserts
 * displays leaves a from and to pair that later polls are measured against.
 */
#include "displays/WideResizeConfirmation.hpp"

#include "displays/VirtualDisplayWorkspace.hpp"

namespace quendrift::displays {

namespace {

[[noreturn]] void changedExisting() { throw WorkspaceFailure(WorkspaceFailure::Kind::changedExistingDisplay); }

}  // namespace

// Copies what identifies the display out of the entry, so the result stays usable after the entry
// changes or is removed. An unknown id gives nullopt.
std::optional<WideDisplayTarget> WideResizeConfirmation::target(const VirtualDisplayWorkspace& workspace, const Uuid& id) {
    auto it = workspace.entries_.find(id);
    if (it == workspace.entries_.end()) return std::nullopt;
    const auto& entry = it->second;
    return WideDisplayTarget{entry.native, entry.slot, entry.model, entry.serial, entry.displayID};
}

// A display missing from the snapshot's identities counts as no match.
bool WideResizeConfirmation::identityMatches(const WideDisplayTarget& target, const AdditionSnapshot& snapshot) {
    auto it = snapshot.identities.find(target.displayID);
    return it != snapshot.identities.end() && it->second.slot == target.slot && it->second.model == target.model &&
           it->second.serial == target.serial;
}

// Compares whole display maps after taking the wide display out of both, so an added, removed or
// altered display counts as a change, and so does a different primary.
bool WideResizeConfirmation::othersUnchanged(const AdditionTopology& baseline, const AdditionTopology& seen,
                                             DisplayID wide) {
    if (seen.primary != baseline.primary) return false;
    auto before = baseline.displays, after = seen.displays;
    before.erase(wide);
    after.erase(wide);
    return before == after;
}

// What one confirmation keeps from poll to poll.
struct WideResizeConfirmation::Loop {
    using Permit = VirtualDisplayWorkspace::Permit;

    // What a poll decided: accepted (the record shown twice alike), wait for the next poll with this
    // poll's record, or a settling poll that leaves the last record as it was.
    enum class Outcome { accepted, wait, settling };
    // The default is to wait without a record. run stores that empty record, so a poll that proves
    // nothing also discards an earlier match.
    struct Decision {
        Outcome outcome = Outcome::wait;
        std::optional<ExistingDisplay> record;
    };
    // A re-insertion's way from what the system showed to what was asked for.
    struct Settling {
        AdditionTopology from, to;
    };

    WideDisplayTarget target;
    Mode mode;
    AdditionTopology baseline;
    // Empty means this confirmation makes no correction and only observes.
    std::optional<LayoutOrigin> correctingFrom;
    AdditionTopology::OwnedSlots ownedSlots;
    std::function<void()> authorizeCorrection;

    // Set by run before the first poll, together with the deadline; decide relies on both being
    // ready.
    LayoutOrigin targetOrigin;
    double deadline = 0;
    std::optional<ExistingDisplay> lastConfirmed;
    // Set after the one permitted correction; from then on a mismatch can only be waited out or
    // reported.
    bool corrected = false;
    // Filled only by a re-insertion. A plain mode or origin correction leaves the other displays
    // alone and needs no path to check.
    std::optional<Settling> settling;

    Loop(WideDisplayTarget target, Mode mode, AdditionTopology baseline, std::optional<LayoutOrigin> correctingFrom,
         AdditionTopology::OwnedSlots ownedSlots, std::function<void()> authorizeCorrection)
        : target(std::move(target)), mode(mode), baseline(std::move(baseline)), correctingFrom(correctingFrom),
          ownedSlots(std::move(ownedSlots)), authorizeCorrection(std::move(authorizeCorrection)) {}

    // Runs inside a correction's transaction right before the commit: the caller still wants it, the
    // read it acts on still holds, and the system still lists our display as it was.
    void checkCorrection(VirtualDisplayWorkspace& w, const Permit& permit, const std::shared_ptr<CancelScope>& scope) const {
        if (scope->isCancelled()) throw CancellationError();
        if (authorizeCorrection) authorizeCorrection();
        // Cancellation was already tested through the scope above, so false is passed here; this
        // call is not a coroutine and cannot await the state.
        permit.validate(w.screenRevision_, w.queue_.now(), false);
        DisplayID id = target.displayID;
        if (!w.supported_ || !target.native || target.native->displayID() != id) changedExisting();
        auto shown = w.system_->display(id);
        if (!shown || shown->vendor != VirtualDisplayWorkspace::vendorNumber || shown->model != target.model ||
            shown->serial != target.serial || !shown->active || shown->inMirrorSet ||
            shown->mirrorsDisplay != platform::nullDisplay)
            changedExisting();
    }

    Decision decide(VirtualDisplayWorkspace& w, const Permit& permit, const std::shared_ptr<CancelScope>& scope) {
        const AdditionSnapshot& snapshot = permit.snapshot;
        const AdditionTopology& seen = snapshot.topology;
        DisplayID id = target.displayID;
        bool identityOK = identityMatches(target, snapshot);
        const ExistingDisplay* listed = seen.find(id);
        // A display listed under this ID with another identity is not ours, so the confirmation
        // ends. A display that is not listed at all may still appear and is handled further down.
        if (listed && !identityOK) changedExisting();

        // After a re-insertion each read must either equal the goal or be a recognised step on the
        // way to it. Reaching the goal is not yet acceptance: the read falls through to the
        // ordinary comparison and must still match twice.
        if (settling && !(seen == settling->to)) {
            if (seen.isSettling(settling->from, settling->to, id)) return {Outcome::settling, std::nullopt};
            changedExisting();
        }

        bool othersUnchanged = WideResizeConfirmation::othersUnchanged(baseline, seen, id);
        if (othersUnchanged) {
            // Polls showing A, B, B are accepted at the third: A is stored, B differs and replaces
            // it, and the second B equals the stored one.
            auto record = baseline.confirmedWideResize(id, mode, seen);
            if (record && lastConfirmed && *record == *lastConfirmed) return {Outcome::accepted, record};
            if (record) return {Outcome::wait, record};
        }

        bool correctable = !corrected && correctingFrom && identityOK && listed && listed->active && listed->identity;
        if (!correctable) {
            // With the others untouched the display may still be catching up, so polling goes on
            // until the deadline. If another display changed and no correction is possible,
            // waiting is not an option.
            if (othersUnchanged) return {};
            changedExisting();
        }
        if (listed->inMirrorSet || listed->mirrorSource != 0) {
            if (othersUnchanged) return {};
            changedExisting();
        }
        // Holds references to this call's arguments, so it must be used before decide returns.
        auto check = [this, &w, &permit, &scope] { checkCorrection(w, permit, scope); };

        if (othersUnchanged) {
            // Left at its old corner, or at the right one in another mode: one transaction puts both right.
            auto origin = LayoutOrigin::from(listed->bounds.origin);
            // A corner that is neither the old nor the wanted one is not corrected; the next poll
            // looks again.
            if (!origin || (*origin != *correctingFrom && *origin != targetOrigin)) return {};
            std::vector<LayoutPlacement> placements;
            // Already at the wanted origin, the display needs only its mode, and the placement
            // list stays empty.
            if (*origin != targetOrigin) placements.push_back({target.slot, id, targetOrigin});
            w.selectWideDisplayMode(id, mode, target.slot, placements, check);
            corrected = true;
            return {};
        }

        // The system pushed displays aside: only our own may be put back, the wide display where the
        // resize rule puts it.
        const ExistingDisplay* before = baseline.find(id);
        if (!before || !before->identity || !listed->identity || *before->identity != *listed->identity ||
            before->rotation != listed->rotation)
            changedExisting();
        AdditionTopology rest = baseline;
        rest.displays.erase(id);
        auto placements = rest.wideModeInsertionPlacements(id, target.slot, mode, seen, ownedSlots);
        // The insertion must put the wide display where the resize rule does; otherwise the result
        // could never match the baseline check in later polls.
        if (!placements || placements->empty() || placements->front().origin != targetOrigin) changedExisting();
        ExistingDisplay expected = *listed;
        auto reading = w.selectWideDisplayMode(id, mode, target.slot, *placements, check);
        if (!reading) throw WorkspaceFailure::settingsRejected(target.slot);
        expected.bounds = Rect{targetOrigin.point(), {double(reading->width), double(reading->height)}};
        expected.modeID = reading->id;
        expected.pixelWidth = reading->pixelWidth;
        expected.pixelHeight = reading->pixelHeight;
        expected.refreshRate = reading->refreshRate;
        // The goal is the baseline with just the wide display's record replaced by the mode
        // reading the transaction returned, so the displays pushed aside are expected back at
        // their earlier places.
        AdditionTopology to = baseline;
        to.displays[id] = expected;
        settling = Settling{seen, std::move(to)};
        corrected = true;
        return {};
    }
};

Task<ExistingDisplay> WideResizeConfirmation::confirm(std::shared_ptr<VirtualDisplayWorkspace> workspace,
                                                      WideDisplayTarget target, Mode mode, AdditionTopology baseline,
                                                      std::optional<LayoutOrigin> correctingFrom,
                                                      AdditionTopology::OwnedSlots ownedSlots,
                                                      std::function<void()> authorizeCorrection) {
    // confirm is an ordinary function: the arguments are moved into the loop at the call, and the
    // coroutine then shares ownership of it across its suspensions.
    auto loop = std::make_shared<Loop>(std::move(target), mode, std::move(baseline), correctingFrom,
                                       std::move(ownedSlots), std::move(authorizeCorrection));
    return run(std::move(workspace), std::move(loop));
}

Task<ExistingDisplay> WideResizeConfirmation::run(std::shared_ptr<VirtualDisplayWorkspace> w, std::shared_ptr<Loop> loop) {
    auto origin = loop->baseline.wideResizeOrigin(loop->target.displayID, loop->mode);
    if (!origin) throw WorkspaceFailure(WorkspaceFailure::Kind::wideResizeWouldChangeLayout);
    loop->targetOrigin = *origin;
    MainQueue& queue = w->queue_;
    loop->deadline = queue.now() + timeout;
    // decide and the correction check are not coroutines, so the cancel scope is fetched here and
    // passed down to them.
    auto scope = co_await currentScope();
    for (;;) {
        // The same deadline limits the loop and each read, so a slow read cannot extend the time
        // allowed.
        if (!(queue.now() < loop->deadline)) throw WorkspaceFailure::settingsRejected(loop->target.slot);
        auto read = w->readAdditionTopology(loop->deadline, {loop->target.displayID});
        auto permit = co_await std::move(read);
        auto decision = loop->decide(*w, permit, scope);
        if (decision.outcome == Loop::Outcome::accepted) co_return *decision.record;
        co_await sleep(pollInterval);
        // A settling poll keeps the stored record: a match, then a settling read, then the same
        // match again is accepted. After an ordinary wait the record is replaced, even by an empty
        // one.
        if (decision.outcome != Loop::Outcome::settling) loop->lastConfirmed = decision.record;
    }
}

}  // namespace quendrift::displays
