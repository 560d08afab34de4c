/*
 * Adds one virtual display to a running desktop, proves that the other displays kept their
 * arrangement, and puts the arrangement back when the addition fails. An addition starts with a
 * baseline read, allocates the display, then repeats confirmation passes, each judging a fresh
 * read against that baseline, until one succeeds and the display is published. The stages share
 * one Addition object, which also carries what rollback needs, such as the ids the new display has
 * had and how it displaced the others. After an error, rollback waits for the new display to
 * vanish, moves the survivors back if their positions can be explained, and decides which error
 * the caller gets. Permits tie a read to a screen revision and are validated again just before
 * anything is allocated, moved or published, so that order of steps must be kept. Batches run such
 * additions one after another and stop at the first error.
 */
#include "displays/AdditionConfirmation.hpp"
#include "displays/VirtualDisplayWorkspace.hpp"
#include "displays/limits.hpp"
#include "platform/Cancellation.hpp"

#include <charconv>
#include <cmath>

namespace quendrift {

using namespace displays;

namespace {

constexpr double proofTimeout = 15.0;      // allocation to proof
constexpr double settleTimeout = 5.0;      // the second loop after a cancellation
constexpr const char* cancelledReason = "가상 디스플레이 추가를 취소했습니다.";

// Rethrowing is the only way to get at the type inside an exception_ptr. The pointer must not be
// null; any other type of error gives nullopt, which callers treat as an error they may not
// forgive.
std::optional<WorkspaceFailure> failureOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const WorkspaceFailure& failure) {
        return failure;
    } catch (...) {
        return std::nullopt;
    }
}

// Gives an empty text for something thrown that is not a std::exception. As above, the pointer
// must not be null.
std::string descriptionOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return {};
    }
}

// Works on its own copy, so the caller's topology keeps the display. Only the list changes:
// `primary` stays as it was even if it names the removed display, and an id that is not listed
// changes nothing.
AdditionTopology without(AdditionTopology topology, platform::DisplayID id) {
    topology.displays.erase(id);
    return topology;
}

}  // namespace

// What one addition keeps for its whole life, shared by its stages, the confirmation passes and the
// settle task.
struct VirtualDisplayWorkspace::Addition {
    // A layout change that was asked for and is still arriving: `from` is what was read before it,
    // `expected` what it must end as. Reads between the two are waited out. `changingModeOf` names
    // the display whose mode changes along with it, and is empty when only origins move.
    struct Settlement {
        AdditionTopology from, expected;
        std::optional<DisplayID> changingModeOf;
    };

    Mode mode = Mode::standard;
    Diagnose diagnose;
    std::function<void()> authorizeAllocation;
    std::function<void(DisplayID)> didAllocate;

    // The state before allocation. Passes, settlement and rollback all compare with it, so it must
    // not be replaced once the display exists.
    AdditionSnapshot baseline;
    Uuid baselineRevision;
    // Validated a second time in willAllocate, because the screen may change between the baseline
    // read and the allocation.
    std::optional<Permit> preflight;
    // The agent's own displays as the baseline showed them. Rollback computes the map again and
    // moves nothing unless it is equal.
    std::map<DisplayID, std::int64_t> ownedSlots;
    // The non-null ids the new display has been seen under. Ids are added and not removed, so a
    // display whose id changes leaves two here; onlyCandidate then stays false and the passes make
    // no more corrections.
    std::set<DisplayID> candidateIDs;
    // While this is false nothing was created, and failAddition hands the error back without any
    // rollback.
    bool allocationStarted = false;
    // Set by the first confirmation pass, so a failure before that retires no serial.
    std::optional<std::int64_t> retireSlot;
    // How the arrangement looked when the new display pushed others aside, for rollback to
    // recognise. It can be empty even after the one attempt to record it, which is why
    // displacementRecorded is a separate flag.
    std::optional<AdditionTopology> displaced;
    bool displacementRecorded = false;
    // Kept here instead of being thrown at once, so that a pass can first record the displacement
    // that rollback uses.
    std::exception_ptr configurationFailure;
    // Limits the wide mode to one request per addition. settleCancelled sets it in advance so that
    // no request is made after a cancellation.
    bool wideModeRequested = false;
    std::optional<Settlement> settlement;
    // The permit of the pass that succeeded; publishing without it is refused.
    std::optional<Permit> publicationPermit;
    // True when, after a cancellation, the layout was proven to be the baseline plus the new
    // display. Rollback then tries the simpler placement rule first.
    bool settledCancellation = false;
    std::optional<std::string> lastLine;

    bool unseenSerial = false;

    // False for an empty set too, so it also holds corrections back while the display has no id
    // yet.
    bool onlyCandidate(DisplayID id) const { return candidateIDs.size() == 1 && candidateIDs.contains(id); }
};

// Keeps a display only when the workspace's entry, its published row and the snapshot agree on it.
// A display that fails a test is left out silently and is then not treated as the agent's own, so
// loosening a test widens what corrections may move.
std::map<platform::DisplayID, std::int64_t> VirtualDisplayWorkspace::ownedSlots(const AdditionSnapshot& snapshot) const {
    std::map<Uuid, const Display*> available;
    for (const auto& row : displays_)
        if (row.available) available.emplace(row.id, &row);
    std::map<DisplayID, std::int64_t> owned;
    for (const auto& [id, entry] : entries_) {
        // The entry of an addition still in progress is not confirmed and must not count as an
        // existing own display.
        if (!entry.confirmation.isConfirmed()) continue;
        auto identity = snapshot.identities.find(entry.displayID);
        if (identity == snapshot.identities.end() || identity->second.slot != entry.slot ||
            identity->second.model != entry.model || identity->second.serial != entry.serial)
            continue;
        auto row = available.find(entry.id);
        if (row == available.end() || row->second->displayID != entry.displayID || row->second->mode != entry.mode) continue;
        const ExistingDisplay* listed = snapshot.topology.find(entry.displayID);
        if (!listed || !listed->identity || !listed->active || listed->inMirrorSet || listed->mirrorSource != 0 ||
            listed->bounds.size != row->second->bounds.size)
            continue;
        // Pixel sizes are compared only when the system reported a mode id; without one they do
        // not disqualify the display.
        if (listed->modeID &&
            (listed->pixelWidth != row->second->pixelWidth || listed->pixelHeight != row->second->pixelHeight))
            continue;
        // A missing or zero refresh rate counts as unknown, not as a mismatch.
        if (listed->refreshRate && *listed->refreshRate > 0 &&
            !(std::fabs(*listed->refreshRate - row->second->refreshRate) < limits::refreshTolerance))
            continue;
        owned[entry.displayID] = identity->second.slot;
    }
    return owned;
}

// Runs additions strictly in turn and returns the last status with the error that ended the batch,
// or a null pointer on success. With count 3 and a failure in the second, the reports are
// {3,0,1,0,0}, {3,1,0,0,0}, {3,1,1,0,0}, {3,1,0,1,0}, and the third is not tried. Displays
// confirmed earlier are kept. A count of zero or less returns at once without a report.
Task<std::pair<AdditionBatchStatus, std::exception_ptr>> VirtualDisplayWorkspace::addBatch(
    std::int64_t count, std::function<void(const AdditionBatchStatus&)> report, std::function<Task<void>()> addNext) {
    if (count <= 0) co_return std::pair{AdditionBatchStatus(0), std::exception_ptr()};
    std::int64_t confirmed = 0;
    for (;;) {
        // A cancellation noticed between two additions interrupts none, so the last field stays 0
        // and no report is sent.
        if (co_await isCancelled())
            co_return std::pair{AdditionBatchStatus{count, confirmed, 0, 0, 0},
                                std::make_exception_ptr(CancellationError())};
        if (report) report({count, confirmed, 1, 0, 0});
        std::exception_ptr error;
        try {
            co_await addNext();
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) {
            ++confirmed;
            AdditionBatchStatus status{count, confirmed, 0, 0, 0};
            if (report) report(status);
            if (confirmed == count) co_return std::pair{status, std::exception_ptr()};
            continue;
        }
        // A cancellation sets the last field and any other error the fourth, so one addition is
        // never counted as both.
        bool cancelled = isCancellation(error);
        AdditionBatchStatus status{count, confirmed, 0, cancelled ? 0 : 1, cancelled ? 1 : 0};
        if (report) report(status);
        co_return std::pair{status, error};
    }
}

namespace {

// Shortest text that reads back as the same double, with a digit after the point.
std::string number(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, end);
    // The letters catch exponents, "inf" and "nan", which must not get a suffix: 60 becomes
    // "60.0", while 59.94 and 1e+30 stay as they are.
    if (text.find_first_of(".eni") == std::string::npos) text += ".0";
    return text;
}

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// Absent mode ids and refresh rates are written as -1. Identities are not written out, only
// whether there is one and whether it equals the one in `comparedTo`; without a topology to
// compare, sameIdentity is false.
std::string VirtualDisplayWorkspace::describeTopology(const AdditionTopology& topology, const AdditionTopology* comparedTo) {
    std::string displays;
    for (const auto& [id, d] : topology.displays) {
        const ExistingDisplay* other = comparedTo ? comparedTo->find(id) : nullptr;
        bool sameIdentity = other && other->identity && d.identity && *other->identity == *d.identity;
        if (!displays.empty()) displays += " ";
        displays += std::to_string(id) + "{bounds=(" + number(d.bounds.origin.x) + ", " + number(d.bounds.origin.y) + ", " +
                    number(d.bounds.size.width) + ", " + number(d.bounds.size.height) + ")" +
                    ",mode=" + std::to_string(d.modeID ? *d.modeID : -1) + ",pixels=" + std::to_string(d.pixelWidth) + "x" +
                    std::to_string(d.pixelHeight) + ",refresh=" + number(d.refreshRate ? *d.refreshRate : -1.0) +
                    ",rotation=" + number(d.rotation) + ",active=" + flag(d.active) + ",mirrorSet=" + flag(d.inMirrorSet) +
                    ",mirror=" + std::to_string(d.mirrorSource) + ",hasIdentity=" + flag(d.identity.has_value()) +
                    ",sameIdentity=" + flag(sameIdentity) + "}";
    }
    return "primary=" + std::to_string(topology.primary) + " displays=[" + displays + "]";
}

// Does nothing without a diagnose callback. An entry passed without a snapshot gets both match
// flags as false, which then means "not read" rather than "different".
void VirtualDisplayWorkspace::diagnoseStage(const Addition& addition, const std::string& stage, const Entry* entry,
                                            const AdditionSnapshot* snapshot, const std::string& detail) {
    if (!addition.diagnose) return;
    std::string ids;
    for (DisplayID id : addition.candidateIDs) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    std::string line = "workspace-add-confirmation stage=" + stage +
                       " revisionChanged=" + flag(screenRevision_ != addition.baselineRevision) + " candidateIDs=[" +
                       ids + "]";
    if (entry) {
        bool identityMatches = false, modeMatches = false;
        if (snapshot) {
            auto identity = snapshot->identities.find(entry->displayID);
            // The slot is not compared here, while confirmPass does compare it before asking for a
            // wide mode, so true in this line does not mean that the stricter test passed.
            identityMatches = identity != snapshot->identities.end() && identity->second.model == entry->model &&
                              identity->second.serial == entry->serial;
            modeMatches = snapshot->candidateObservation && snapshot->candidateObservation->matches(addition.mode);
        }
        line += " slot=" + std::to_string(entry->slot) + " candidate=" + std::to_string(entry->displayID) +
                " candidateIdentityMatches=" + flag(identityMatches) + " candidateModeMatches=" + flag(modeMatches);
    }
    if (snapshot)
        line += " baseline{" + describeTopology(addition.baseline.topology, nullptr) + "} observed{" +
                describeTopology(snapshot->topology, &addition.baseline.topology) + "}";
    if (!detail.empty()) line += " " + detail;
    // The same decision repeated pass after pass is written once.
    if (addition.lastLine == line) return;
    // lastLine is the one thing changed through the const reference; the object itself is created
    // non-const, so the cast is valid. Only neighbouring repeats are dropped: a line that returns
    // after a different one is written again.
    const_cast<Addition&>(addition).lastLine = line;
    addition.diagnose(line);
}

// Makes one read, limited both by the timeout for a single read and by the caller's `until`, and
// returns it as a permit for `revision`. Callers still have to validate the permit, since the
// screen can change while the read is suspended.
Task<VirtualDisplayWorkspace::Permit> VirtualDisplayWorkspace::readSnapshot(
    std::shared_ptr<VirtualDisplayWorkspace> self, std::shared_ptr<Addition> addition, std::string stage, Uuid revision,
    double until, std::optional<AdditionSnapshot::Candidate> candidate) {
    TraceRef trace = addition->diagnose ? std::make_shared<WorkspaceTopologyReadTrace>(self->queue_) : nullptr;
    std::exception_ptr failed;
    std::optional<Permit> permit;
    try {
        permit = co_await self->reader_.read(revision, nativeTopologyReadTimeout, until, trace,
                                             AdditionSnapshot::reader(self->system_, self->mirror_, candidate, false, {},
                                                                      trace));
    } catch (...) {
        // The error is held back so that the trace line is written and the deferred refresh runs
        // after a failed read as well.
        failed = std::current_exception();
    }
    if (trace && addition->diagnose) addition->diagnose("workspace-native-read stage=" + stage + " " + trace->summary());
    self->runDeferredRefresh();
    if (failed) std::rethrow_exception(failed);
    co_return std::move(*permit);
}

// Not a coroutine itself: it packs the arguments into a shared Addition, so that the stages and
// their callbacks can use them across suspensions. The workspace must already be owned by a
// shared_ptr, because shared_from_this throws otherwise.
Task<VirtualDisplayWorkspace::Display> VirtualDisplayWorkspace::addConfirmed(Mode mode, bool unseenSerial,
                                                                            Diagnose diagnose,
                                                                            std::function<void()> authorizeAllocation,
                                                                            std::function<void(DisplayID)> didAllocate) {
    auto addition = std::make_shared<Addition>();
    addition->mode = mode;
    addition->diagnose = std::move(diagnose);
    addition->authorizeAllocation = std::move(authorizeAllocation);
    addition->didAllocate = std::move(didAllocate);
    addition->unseenSerial = unseenSerial;
    return runAddition(shared_from_this(), addition);
}

// Takes the lock, reads the baseline, and hands confirmAddition the five callbacks that make up an
// addition. Whatever goes wrong from there on passes through failAddition, which picks the error
// that is finally thrown.
Task<VirtualDisplayWorkspace::Display> VirtualDisplayWorkspace::runAddition(std::shared_ptr<VirtualDisplayWorkspace> self,
                                                                           std::shared_ptr<Addition> addition) {
    // Both refusals come before the lock and before Finish exists, so a refused call leaves the
    // flags of an addition already running alone.
    if (!self->supported_) throw Failure(Failure::Kind::unsupported);
    if (self->creating_ || self->savingProfile_) throw Failure(Failure::Kind::creationInProgress);
    self->acquireCreationLock();
    self->creating_ = true;
    self->boundedAddition_ = true;
    self->unseenSerial_ = addition->unseenSerial;
    // Lives in the coroutine frame until the body ends, so the workspace still counts as creating
    // while rollback is awaited, and a second addition cannot start in the middle of it.
    struct Finish {
        VirtualDisplayWorkspace& w;
        ~Finish() {
            w.creating_ = false;
            w.unseenSerial_ = false;
            w.setBoundedAddition(false);
            w.releaseCreationLockWhenListed(false);
        }
    } finish{*self};

    co_await checkCancellation();
    auto preflightRead = readSnapshot(self, addition, "preflight", self->screenRevision_, Preflight::distantFuture,
                                      std::nullopt);
    Permit preflight = co_await std::move(preflightRead);
    preflight.validate(self->screenRevision_, self->queue_.now(), co_await isCancelled());
    addition->baseline = preflight.snapshot;
    addition->baselineRevision = preflight.revision;
    addition->preflight = preflight;
    addition->ownedSlots = self->ownedSlots(addition->baseline);

    using Candidate = std::shared_ptr<Entry>;
    // A plain pointer is enough for the callbacks below, because `self` in this coroutine's frame
    // keeps the workspace alive while they are in use.
    VirtualDisplayWorkspace* w = self.get();
    std::function<Candidate()> allocate = [w, addition] {
        EntryRequest request;
        request.snapshot = &addition->baseline;
        request.diagnose = addition->diagnose;
        // The order matters: allocationStarted is set only after the permit and the caller's
        // authorization have passed. If either throws, nothing was created and no rollback is
        // attempted.
        request.willAllocate = [w, addition] {
            addition->preflight->validate(w->screenRevision_, w->queue_.now(), false);
            if (addition->authorizeAllocation) addition->authorizeAllocation();
            addition->allocationStarted = true;
        };
        request.captureConfigurationFailure = [addition](const std::exception_ptr& e) { addition->configurationFailure = e; };
        // An id the baseline already lists belongs to another display and must not become a
        // candidate. didAllocate is called for the first new id only, even if the display gets
        // another one later.
        request.observeAllocation = [addition](DisplayID id) {
            if (addition->baseline.topology.find(id)) return;
            bool first = addition->candidateIDs.empty();
            addition->candidateIDs.insert(id);
            if (first && addition->didAllocate) addition->didAllocate(id);
        };
        return std::make_shared<Entry>(w->makeNextEntry(addition->mode, request));
    };
    std::function<Task<bool>(Candidate&, double)> confirm = [self, addition](Candidate& entry, double deadline) {
        return confirmPass(self, addition, entry, deadline);
    };
    std::function<WorkspaceFailure(const Candidate&)> rejected = [](const Candidate& entry) {
        return Failure::settingsRejected(entry->slot);
    };
    std::function<Task<void>(Candidate&)> settle = [self, addition](Candidate& entry) -> Task<void> {
        // The inner lambda captures nothing and takes its values as parameters, which are copied
        // into the coroutine frame. Captures would live in the closure object instead and could be
        // gone when the coroutine resumes.
        return [](std::shared_ptr<VirtualDisplayWorkspace> s, std::shared_ptr<Addition> a, Candidate e) -> Task<void> {
            a->settledCancellation = co_await settleCancelled(s, a, e);
        }(self, addition, entry);
    };
    // The last gate, with no suspension between the checks and the publishing: the permit of the
    // successful pass must still hold, and the native display must still have the id that was
    // confirmed.
    std::function<Display(Candidate&)> publish = [w, addition](Candidate& entry) {
        if (!addition->publicationPermit) throw Failure::settingsRejected(entry->slot);
        try {
            addition->publicationPermit->validate(w->screenRevision_, w->queue_.now(), false);
        } catch (...) {
            w->diagnoseStage(*addition, "publication-permit-invalid", entry.get(), &addition->publicationPermit->snapshot);
            throw;
        }
        DisplayID current = entry->native->displayID();
        if (current != entry->displayID) {
            w->diagnoseStage(*addition, "publication-candidate-id-changed", entry.get(),
                             &addition->publicationPermit->snapshot, "currentID=" + std::to_string(current));
            throw Failure(Failure::Kind::changedExistingDisplay);
        }
        return w->publish(*entry, addition->publicationPermit->snapshot.candidateObservation);
    };

    std::exception_ptr failed;
    try {
        auto loop = confirmAddition<Candidate, Display>(proofTimeout, allocate, confirm, rejected, settle, publish);
        co_return co_await std::move(loop);
    } catch (...) {
        // Rollback has to be awaited, and co_await is not allowed inside a catch block, so the
        // error is carried out of it first.
        failed = std::current_exception();
    }
    auto rollback = spawn(self->queue_, failAddition(self, addition, failed));
    auto reported = co_await rollback;
    std::rethrow_exception(reported);
}

// Runs the same confirmation loop on a display that already exists: "allocating" returns the given
// entry, there is no further settle step, and "publishing" yields only the id.
Task<platform::DisplayID> VirtualDisplayWorkspace::settleLoop(std::shared_ptr<VirtualDisplayWorkspace> self,
                                                           std::shared_ptr<Addition> addition,
                                                           std::shared_ptr<Entry> entry) {
    using Candidate = std::shared_ptr<Entry>;
    return confirmAddition<Candidate, DisplayID>(
        settleTimeout, [entry] { return entry; },
        [self, addition](Candidate& e, double deadline) { return confirmPass(self, addition, e, deadline); },
        [](const Candidate& e) { return Failure::settingsRejected(e->slot); }, nullptr,
        [](Candidate& e) { return e->displayID; });
}

// After a cancellation, finds out whether the layout comes to rest as the baseline plus the new
// display. The answer only selects the placement rule in recoverFailedAddition; an error here
// counts as "not proven" and is not passed on.
Task<bool> VirtualDisplayWorkspace::settleCancelled(std::shared_ptr<VirtualDisplayWorkspace> self,
                                                    std::shared_ptr<Addition> addition, std::shared_ptr<Entry> entry) {
    addition->wideModeRequested = true;
    try {
        auto loop = settleLoop(self, addition, entry);
        DisplayID id = co_await std::move(loop);
        // The loop's own last read is not reused: a fresh one must show the same primary and, with
        // the new display taken out, exactly the baseline's displays.
        auto read = self->readAdditionTopology(self->queue_.now() + nativeTopologyReadTimeout, {});
        auto permit = co_await std::move(read);
        const auto& t = permit.snapshot.topology;
        co_return addition->onlyCandidate(id) && t.find(id) && t.primary == addition->baseline.topology.primary &&
            without(t, id).displays == addition->baseline.topology.displays;
    } catch (...) {
        co_return false;
    }
}

// One look at the new display. True means that it has the requested mode and the rest of the
// layout was accepted, false means look again, and an exception ends the addition. A pass that
// changes the layout returns false, so the result of the change is judged by a later read and not
// assumed.
Task<bool> VirtualDisplayWorkspace::confirmPass(std::shared_ptr<VirtualDisplayWorkspace> self,
                                                std::shared_ptr<Addition> addition, std::shared_ptr<Entry> entry,
                                                double deadline) {
    VirtualDisplayWorkspace& w = *self;
    Addition& a = *addition;
    const AdditionTopology& baseline = a.baseline.topology;
    a.retireSlot = entry->slot;
    // The id is asked for anew in each pass because it can be null at first or change later. A
    // null id is not added to the candidates, which keeps the corrections below off.
    DisplayID id = entry->native->displayID();
    entry->displayID = id;
    if (id != platform::nullDisplay) {
        // An id from the baseline cannot be told apart from the display that already had it, so
        // this is final.
        if (baseline.find(id)) {
            w.diagnoseStage(a, "candidate-id-already-present", entry.get(), &a.baseline);
            throw Failure::creationFailed(entry->slot);
        }
        a.candidateIDs.insert(id);
    }
    AdditionSnapshot::Candidate candidate{id, entry->model, entry->serial};
    std::optional<Permit> permit;
    try {
        auto read = readSnapshot(self, addition, "confirmation", w.screenRevision_, deadline, candidate);
        permit = co_await std::move(read);
    } catch (...) {
        w.diagnoseStage(a, "snapshot-read-failed", entry.get(), nullptr);
        throw;
    }
    const AdditionSnapshot& observed = permit->snapshot;
    try {
        permit->validate(w.screenRevision_, w.queue_.now(), co_await isCancelled());
    } catch (const WorkspaceFailure& failure) {
        // Here this kind only means that the read is out of date, so the pass is repeated.
        // Cancellation and other errors end the addition.
        if (failure.kind() != Failure::Kind::changedExistingDisplay) throw;
        w.diagnoseStage(a, "snapshot-revision-advanced", entry.get(), &observed);
        co_return false;
    }
    // The read looked for the display under its former id and proves nothing about the new one.
    // The next pass adds the new id as a second candidate.
    if (DisplayID now = entry->native->displayID(); now != id) {
        w.diagnoseStage(a, "candidate-id-changed-during-read", entry.get(), &observed, "currentID=" + std::to_string(now));
        co_return false;
    }
    bool modeMatches = observed.candidateObservation && observed.candidateObservation->matches(a.mode);

    // Recorded once, from the first read that lists the new display with its model and serial.
    // Later reads may already show the effect of a correction and would mislead rollback.
    if (!a.displacementRecorded && a.onlyCandidate(id)) {
        auto identity = observed.identities.find(id);
        const ExistingDisplay* listed = observed.topology.find(id);
        if (identity != observed.identities.end() && identity->second.model == entry->model &&
            identity->second.serial == entry->serial && listed && listed->identity) {
            a.displacementRecorded = true;
            a.displaced = baseline.allocationDisplacement(observed.topology, id, entry->slot,
                                                          w.screenRevision_ == a.baselineRevision);
        }
    }
    // Must stay after the recording above: throwing earlier would leave rollback without the
    // displaced arrangement.
    if (a.configurationFailure) {
        w.diagnoseStage(a, "native-configuration-rejected", entry.get(), &observed);
        std::rethrow_exception(a.configurationFailure);
    }

    auto identityMatches = [&] {
        auto identity = observed.identities.find(entry->displayID);
        return identity != observed.identities.end() && identity->second.slot == entry->slot &&
               identity->second.model == entry->model && identity->second.serial == entry->serial;
    };
    // Asks for the exact mode when the new display is listed and identified but shows another one.
    // An empty placement list means selecting the mode alone; a filled one also puts displays at
    // given origins. With no list at all, the pass goes on to the ordinary verification.
    if (!modeMatches && !a.wideModeRequested && observed.candidateObservation && a.onlyCandidate(id) &&
        observed.topology.find(id) && identityMatches()) {
        std::optional<std::vector<LayoutPlacement>> placements;
        if (baseline.permitsWideModeSelection(id, a.mode, observed.topology)) placements = std::vector<LayoutPlacement>{};
        else placements = baseline.wideModeInsertionPlacements(id, entry->slot, a.mode, observed.topology, a.ownedSlots);
        if (placements) {
            // Set before the attempt, so a display without the exact mode is not asked again in
            // the following passes.
            a.wideModeRequested = true;
            // The check below is an ordinary function and cannot await, so it needs the scope in
            // hand to notice a cancellation.
            auto scope = co_await currentScope();
            auto validate = [&, scope] {
                if (scope->isCancelled()) throw CancellationError();
                if (a.authorizeAllocation) a.authorizeAllocation();
                permit->validate(w.screenRevision_, w.queue_.now(), false);
                // Asks the system directly instead of relying on the snapshot: the id must still
                // be this vendor's display with the same model and serial, active and unmirrored,
                // or the change would hit a different display.
                auto shown = w.system_->display(id);
                if (entry->native->displayID() != id || !shown || shown->vendor != vendorNumber ||
                    shown->model != entry->model || shown->serial != entry->serial || !shown->active ||
                    shown->inMirrorSet || shown->mirrorsDisplay != platform::nullDisplay)
                    throw Failure(Failure::Kind::changedExistingDisplay);
            };
            auto reading = w.selectWideDisplayMode(id, a.mode, entry->slot, *placements, validate);
            if (!reading) {
                w.diagnoseStage(a, "missing-exact-wide-mode", entry.get(), &observed);
            } else {
                w.diagnoseStage(a, "requested-wide-mode", entry.get(), &observed);
                if (!placements->empty()) {
                    // The target is the baseline plus the new display, placed at the first
                    // placement's origin with the size and mode just selected. If the baseline has
                    // displays 1 and 2 and the new one is 7, then 1 and 2 must return to their
                    // baseline records while 7 gets the new one. With an empty list no target is
                    // set, and later passes verify against the baseline.
                    AdditionTopology expected = baseline;
                    ExistingDisplay record = observed.topology.displays.at(id);
                    record.bounds = Rect{placements->front().origin.point(),
                                         {double(reading->width), double(reading->height)}};
                    record.modeID = reading->id;
                    record.pixelWidth = reading->pixelWidth;
                    record.pixelHeight = reading->pixelHeight;
                    record.refreshRate = reading->refreshRate;
                    expected.displays[id] = record;
                    a.settlement = Addition::Settlement{observed.topology, expected, id};
                }
                co_return false;
            }
        }
    }

    bool verified = false;
    // Once a change was asked for, only states between `from` and `expected` are tolerated, and
    // only an exact match completes it. Anything else ends the addition instead of prompting a
    // second correction.
    if (a.settlement) {
        const auto& s = *a.settlement;
        if (a.onlyCandidate(id) && s.expected.find(id) &&
            observed.topology.isSettling(s.from, s.expected, s.changingModeOf)) {
            if (!(observed.topology == s.expected)) co_return false;
            verified = true;
        } else {
            w.diagnoseStage(a, "placement-settlement-diverged", entry.get(), &observed);
            throw Failure(Failure::Kind::layoutConfigurationRejected);
        }
    } else {
        // Without a pending change, the displays of the baseline must be as they were. The error
        // is inspected outside the handler because the repair below has to await.
        std::exception_ptr verifyError;
        try {
            baseline.verify(observed.topology.primary, [&](DisplayID display) -> std::optional<ExistingDisplay> {
                if (const auto* d = observed.topology.find(display)) return *d;
                return std::nullopt;
            });
            verified = true;
        } catch (...) {
            verifyError = std::current_exception();
        }
        if (!verified) {
            auto failure = failureOf(verifyError);
            if (!failure || failure->kind() != Failure::Kind::changedExistingDisplay) {
                w.diagnoseStage(a, "primary-verification-failed", entry.get(), &observed);
                std::rethrow_exception(verifyError);
            }
            // Only moved origins can be repaired. The new display is taken out first so that its
            // presence does not count as a change; if anything else about the others differs, or
            // the new display has had several ids, the addition fails.
            auto moved = a.onlyCandidate(id) ? baseline.movedOrigins(without(observed.topology, id)) : std::nullopt;
            if (!moved) {
                w.diagnoseStage(a, "survivor-change-beyond-origin", entry.get(), &observed);
                throw Failure(Failure::Kind::changedExistingDisplay);
            }
            // There are four outcomes: an exception when the shift cannot be explained, none when
            // the new display's mode has to arrive first, an empty list when nothing needs moving,
            // and otherwise the origins to apply.
            std::optional<std::vector<LayoutPlacement>> placements;
            try {
                placements = baseline.confirmedInsertionPlacements(observed.topology, id, entry->slot, modeMatches);
            } catch (...) {
                w.diagnoseStage(a, "unproven-origin-displacement", entry.get(), &observed);
                throw;
            }
            if (!placements) {
                w.diagnoseStage(a, "placement-awaiting-candidate-mode", entry.get(), &observed);
                co_return false;
            }
            if (!placements->empty() && observed.topology.find(id)) {
                // The candidate pushed displays aside: read again and put everything in its place.
                std::optional<Permit> recheck;
                try {
                    auto read = readSnapshot(self, addition, "placement-recheck", w.screenRevision_, deadline, candidate);
                    recheck = co_await std::move(read);
                } catch (...) {
                    w.diagnoseStage(a, "placement-reread-failed", entry.get(), &observed);
                    throw;
                }
                const AdditionSnapshot& again = recheck->snapshot;
                // Two equal reads in a row are required before anything moves, because placements
                // computed from a layout still in motion would be wrong by the time they are
                // applied.
                if (!(again.topology == observed.topology) || !again.candidateObservation ||
                    !again.candidateObservation->matches(a.mode)) {
                    w.diagnoseStage(a, "placement-initial-snapshot", entry.get(), &observed);
                    w.diagnoseStage(a, "placement-reread-changed", entry.get(), &again);
                    throw Failure(Failure::Kind::changedExistingDisplay);
                }
                try {
                    recheck->validate(w.screenRevision_, w.queue_.now(), co_await isCancelled());
                } catch (...) {
                    w.diagnoseStage(a, "placement-permit-invalid", entry.get(), &again);
                    throw;
                }
                try {
                    // The callback repeats the permit and id checks for the commit itself.
                    // Cancellation was tested just above, so false is passed for it here.
                    w.applyDisplayOrigins(*placements, [&] {
                        recheck->validate(w.screenRevision_, w.queue_.now(), false);
                        if (entry->native->displayID() != id) throw Failure(Failure::Kind::changedExistingDisplay);
                    });
                } catch (...) {
                    w.diagnoseStage(a, "placement-commit-rejected", entry.get(), &again);
                    throw;
                }
                AdditionTopology expected = baseline;
                ExistingDisplay record = observed.topology.displays.at(id);
                record.bounds.origin = placements->front().origin.point();
                expected.displays[id] = record;
                // No display is named as changing its mode: the reread has already shown the
                // requested mode, so only origins may differ while this settles.
                a.settlement = Addition::Settlement{observed.topology, expected, std::nullopt};
                co_return false;
            }
            verified = true;
        }
    }
    // An accepted layout is not enough without the mode. The permit is kept so that publishing can
    // check that the screen has not changed since this read.
    if (modeMatches) {
        a.publicationPermit = *permit;
        entry->confirmation = Confirmation::confirmed();
        co_return true;
    }
    w.diagnoseStage(a, "awaiting-candidate-mode", entry.get(), &observed);
    co_return false;
}

// Rolls back a failed addition and says what the caller is told.
Task<std::exception_ptr> VirtualDisplayWorkspace::failAddition(std::shared_ptr<VirtualDisplayWorkspace> self,
                                                               std::shared_ptr<Addition> addition,
                                                               std::exception_ptr error) {
    Addition& a = *addition;
    // Nothing was created, so the layout is not this addition's doing and the error stands as it
    // is.
    if (!a.allocationStarted) co_return error;
    bool cancelled = isCancellation(error);
    // A cancellation says nothing against the serial, so only real failures retire it.
    if (a.retireSlot && !cancelled) self->retireSerial(*a.retireSlot, a.mode);
    std::string reason;
    if (auto failure = failureOf(error); failure && failure->kind() == Failure::Kind::changedExistingDisplay)
        reason = Failure::changedExistingDisplayReason;
    else if (cancelled)
        reason = cancelledReason;
    else
        reason = descriptionOf(error);

    const AdditionTopology& baseline = a.baseline.topology;
    // With no id ever seen there is no display to wait for and nothing to move back, so one read
    // decides. If it equals the baseline the original error is returned; a different layout or a
    // failed read is reported as not restored.
    if (a.candidateIDs.empty()) {
        std::optional<AdditionTopology> now;
        try {
            auto read = self->readAdditionTopology(self->queue_.now() + nativeTopologyReadTimeout, {});
            now = (co_await std::move(read)).snapshot.topology;
        } catch (...) {
        }
        if (now && *now == baseline) co_return error;
        co_return std::make_exception_ptr(Failure::additionLayoutRecovery(reason, false));
    }

    auto recovery = spawn(self->queue_, recoverFailedAddition(self, baseline, a.displaced, a.ownedSlots, a.candidateIDs,
                                                              a.settledCancellation));
    Recovery outcome = co_await recovery;
    // The caller hears of the layout only when it matters: an untouched one keeps the original
    // error, and a restored one is mentioned unless the user cancelled. A layout that could not be
    // restored is reported even after a cancellation.
    switch (outcome) {
        case Recovery::unchanged: co_return error;
        case Recovery::restored:
            if (cancelled) co_return error;
            co_return std::make_exception_ptr(Failure::additionLayoutRecovery(reason, true));
        case Recovery::needsReview: break;
    }
    co_return std::make_exception_ptr(Failure::additionLayoutRecovery(reason, false));
}

// Waits until two reads in a row are equal and list none of the candidates, then returns that
// topology. If the reads give A with the candidate, then B, C and C, the fourth one ends it.
// Nullopt stands for running out of time, cancellation or an error that waiting does not cure.
Task<std::optional<AdditionTopology>> VirtualDisplayWorkspace::confirmFailedAdditionCleanup(
    std::set<DisplayID> candidateIDs, double until, std::function<Task<AdditionTopology>(double)> read) {
    MainQueue& queue = co_await currentQueue();
    if (!(queue.now() < until)) co_return std::nullopt;
    std::optional<AdditionTopology> previous;
    for (;;) {
        std::optional<AdditionTopology> t;
        std::exception_ptr failed;
        try {
            auto once = read(until);
            t = co_await std::move(once);
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed) {
            auto failure = failureOf(failed);
            // A failed enumeration or a busy reader can pass, so these two are retried until the
            // deadline.
            if (!failure || (failure->kind() != Failure::Kind::displayEnumerationFailed &&
                             failure->kind() != Failure::Kind::additionPreflightBusy))
                co_return std::nullopt;
            // Forgetting the earlier read keeps two equal reads with a failure between them from
            // counting as consecutive.
            previous.reset();
        } else {
            // A read that finished too late is not used, even if it would have completed the pair.
            if (!(queue.now() < until)) co_return std::nullopt;
            bool candidateListed = false;
            for (DisplayID id : candidateIDs)
                if (t->find(id)) candidateListed = true;
            if (candidateListed) {
                previous.reset();
            } else {
                if (previous && *previous == *t) co_return t;
                previous = t;
            }
        }
        if (!(queue.now() < until)) co_return std::nullopt;
        try {
            // The pause is cut to the time left: with 0.05 s remaining it sleeps 0.05 s, and the
            // test after it then ends the wait.
            co_await sleep(std::min(0.125, until - queue.now()));
        } catch (const CancellationError&) {
            co_return std::nullopt;
        }
        if (!(queue.now() < until)) co_return std::nullopt;
    }
}

namespace {

// Drops the permit and keeps the topology, so the result is good for comparing but not for
// authorizing a move. The workspace is held by value across the suspension.
Task<AdditionTopology> topologyOf(std::shared_ptr<VirtualDisplayWorkspace> workspace, double until) {
    auto read = workspace->readAdditionTopology(until, {});
    auto permit = co_await std::move(read);
    co_return permit.snapshot.topology;
}

}  // namespace

// Works in three steps: wait for the layout to rest without the new display, compute the origins
// that lead back to the baseline, then apply them and prove the result. Whenever a step cannot be
// proven it returns needsReview rather than trying another arrangement.
Task<VirtualDisplayWorkspace::Recovery> VirtualDisplayWorkspace::recoverFailedAddition(
    std::shared_ptr<VirtualDisplayWorkspace> self, AdditionTopology baseline, std::optional<AdditionTopology> displaced,
    std::map<DisplayID, std::int64_t> ownedSlots, std::set<DisplayID> candidateIDs, bool settledCancellation) {
    std::function<Task<AdditionTopology>(double)> read = [self](double until) { return topologyOf(self, until); };
    auto wait = confirmFailedAdditionCleanup(candidateIDs, self->queue_.now() + topologySettlementTimeout, read);
    std::optional<AdditionTopology> settled = co_await std::move(wait);
    if (!settled) co_return Recovery::needsReview;
    if (*settled == baseline) co_return Recovery::unchanged;
    std::optional<std::vector<LayoutPlacement>> placements;
    // The simpler rule applies only if the layout was proven right before the display went away.
    // When it does not apply or finds no answer, the recorded displacement is used to explain the
    // positions.
    if (settledCancellation) placements = baseline.survivingInsertionPlacements(*settled, ownedSlots);
    if (!placements) {
        try {
            placements = baseline.failedAdditionPlacements(*settled, displaced, ownedSlots);
        } catch (const Failure&) {
            co_return Recovery::needsReview;
        }
    }

    // Move the displays back, only while the list is exactly the settled one.
    std::optional<Permit> permit;
    try {
        auto once = self->readAdditionTopology(self->queue_.now() + nativeTopologyReadTimeout, {});
        permit = co_await std::move(once);
    } catch (...) {
        co_return Recovery::needsReview;
    }
    const AdditionTopology& current = permit->snapshot.topology;
    // The system may have put the displays back by itself in the meantime, and then nothing must
    // be moved.
    if (current == baseline) co_return Recovery::unchanged;
    // The placements were computed from `settled` and the original own displays. If either differs
    // now, applying them could move a display that was changed for another reason.
    if (!(current == *settled) || self->ownedSlots(permit->snapshot) != ownedSlots) co_return Recovery::needsReview;
    try {
        permit->validate(self->screenRevision_, self->queue_.now(), false);
        self->applyDisplayOrigins(*placements, [&] { permit->validate(self->screenRevision_, self->queue_.now(), false); });
    } catch (...) {
        co_return Recovery::needsReview;
    }
    // Success is the exact baseline, not merely an accepted request. Until the deadline, reads
    // between the settled layout and the baseline are waited out; any other layout stops the
    // proof.
    double proofDeadline = self->queue_.now() + topologySettlementTimeout;
    for (;;) {
        std::optional<AdditionTopology> t;
        try {
            auto once = topologyOf(self, proofDeadline);
            t = co_await std::move(once);
        } catch (...) {
            co_return Recovery::needsReview;
        }
        if (*t == baseline) co_return Recovery::restored;
        if (!t->isSettling(*settled, baseline, std::nullopt) || !(self->queue_.now() < proofDeadline))
            co_return Recovery::needsReview;
        try {
            co_await sleep(0.125);
        } catch (const CancellationError&) {
        }
    }
}

}  // namespace quendrift
