/*
 * Keeps the entries of the agent's virtual displays and their published rows in step with what the
 * system shows. A screen change takes a new revision at once and posts a refresh, which observes
 * each entry, feeds its confirmation and hands rows in slot order to publishDisplays, where old
 * and new are compared and the callbacks run. While a confirmation is pending, a poll repeats that
 * refresh. Bounded additions, profile saves and topology reads put refreshes off through one
 * shared flag that runDeferredRefresh serves later. Topology reads compare the revision to notice
 * a change that came while they ran.
 */
#include "displays/VirtualDisplayWorkspace.hpp"

#include "displays/limits.hpp"

#include <algorithm>

namespace quendrift {

using namespace displays;

std::shared_ptr<VirtualDisplayWorkspace> VirtualDisplayWorkspace::make(MainQueue& queue,
                                                                       std::shared_ptr<platform::DisplaySystem> system,
                                                                       std::shared_ptr<platform::Defaults> defaults,
                                                                       Options options) {
    std::shared_ptr<VirtualDisplayWorkspace> workspace(
        new VirtualDisplayWorkspace(queue, std::move(system), std::move(defaults), std::move(options)));
    // Separate from the constructor because start calls weak_from_this, which yields an empty
    // pointer until a shared_ptr owns the object.
    workspace->start();
    return workspace;
}

VirtualDisplayWorkspace::VirtualDisplayWorkspace(MainQueue& queue, std::shared_ptr<platform::DisplaySystem> system,
                                                 std::shared_ptr<platform::Defaults> defaults, Options options)
    : queue_(queue), system_(std::move(system)), defaults_(std::move(defaults)),
      supported_(system_->supportsVirtualDisplays()), readOnlineSlots_(std::move(options.readOnlineSlots)),
      lock_(std::move(options.creationLockPath)), reader_(queue, std::move(options.topologyWorker)),
      screenRevision_(Uuid::random()) {
    // A stored profile that does not read or is not valid is ignored and left in place.
    if (supported_) savedProfile_ = Profile::load(*defaults_);
}

void VirtualDisplayWorkspace::start() {
    // Both callbacks hold the workspace weakly; a strong pointer stored in its own members would
    // keep it alive for good.
    std::weak_ptr<VirtualDisplayWorkspace> weak = weak_from_this();
    // A refresh put off while a topology read ran is due once that read has really returned.
    reader_.setOnIdle([weak] {
        if (auto self = weak.lock()) self->runDeferredRefresh();
    });
    observer_ = system_->observeChanges([weak] {
        auto self = weak.lock();
        if (!self) return;
        // Changed at once rather than in the posted refresh, so a topology read in flight already
        // fails its revision check when it is delivered.
        self->screenRevision_ = Uuid::random();
        // Deferred, so that a burst of notifications each refreshes after the current work.
        self->queue_.post([weak] {
            if (auto again = weak.lock()) again->refresh();
        });
    });
}

VirtualDisplayWorkspace::~VirtualDisplayWorkspace() {
    // Notifications and the poll stop first, so neither starts new work while the displays are
    // being torn down.
    observer_ = Subscription();
    confirmationPoll_.cancel();
    if (lock_.held()) {
        entries_.clear();  // removes every display before another process may create
        lock_.release();
    }
}

void VirtualDisplayWorkspace::refresh() {
    // However many calls arrive while one of these holds, they leave a single flag and so lead to
    // one later refresh.
    if (boundedAddition_ || savingProfile_ || reader_.isReading()) {
        refreshDeferred_ = true;
        return;
    }
    refreshDeferred_ = false;
    double now = queue_.now();
    std::vector<Entry*> sorted;
    for (auto& [id, entry] : entries_) sorted.push_back(&entry);
    // The map is ordered by identifier, so slot order has to be made here. The pointers stay valid
    // because the map is not changed while they are in use.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->slot < b->slot; });
    std::vector<Display> rows;
    for (Entry* entry : sorted) {
        // Taken afresh from the native object because observe looks the display up by this id.
        if (supported_ && entry->native) entry->displayID = entry->native->displayID();
        Observation observation = observe(*entry);
        entry->confirmation.observe(observation.matches(entry->mode), now);
        rows.push_back(row(*entry, observation));
    }
    scheduleConfirmationPoll();
    publishDisplays(std::move(rows), {});
    releaseCreationLockWhenListed(true);
}

void VirtualDisplayWorkspace::setBoundedAddition(bool bounded) {
    boundedAddition_ = bounded;
    if (!bounded) runDeferredRefresh();
}

void VirtualDisplayWorkspace::runDeferredRefresh() {
    if (!refreshDeferred_) return;
    // Posted rather than called, so the caller finishes its own step first. The flag is tested
    // again on arrival: a refresh that ran in between has cleared it, and one that is still
    // blocked sets it again.
    queue_.post([weak = weak_from_this()] {
        if (auto self = weak.lock(); self && self->refreshDeferred_) self->refresh();
    });
}

void VirtualDisplayWorkspace::scheduleConfirmationPoll() {
    bool pending = std::any_of(entries_.begin(), entries_.end(),
                               [](const auto& item) { return item.second.confirmation.isPending(); });
    if (pending) {
        // A running poll is kept, so repeated calls do not stack up tasks; one that has finished
        // is replaced.
        if (!confirmationPoll_ || confirmationPoll_.isFinished())
            confirmationPoll_ = spawn(queue_, pollConfirmations(weak_from_this()));
    } else if (confirmationPoll_) {
        // This can run inside the poll's own refresh, when the last pending display has settled.
        // The poll then sees the cancellation right after that refresh and ends.
        confirmationPoll_.cancel();
        confirmationPoll_ = TaskHandle<void>();
    }
}

Task<void> VirtualDisplayWorkspace::pollConfirmations(std::weak_ptr<VirtualDisplayWorkspace> weak) {
    if (co_await isCancelled()) co_return;
    for (;;) {
        try {
            co_await sleep(confirmationPollInterval);
        } catch (const CancellationError&) {
            co_return;
        }
        if (co_await isCancelled()) co_return;
        // The strong pointer lives for one pass only, so the poll does not keep the workspace
        // alive while it sleeps.
        auto self = weak.lock();
        if (!self) co_return;
        self->refresh();
        if (co_await isCancelled()) co_return;
    }
}

VirtualDisplayWorkspace::Observation VirtualDisplayWorkspace::observe(const Entry& entry) const {
    auto shown = system_->display(entry.displayID);
    // The id alone does not prove that this is still our display, so vendor, model and serial must
    // agree too. Otherwise the empty observation is returned.
    if (!shown || shown->vendor != vendorNumber || shown->model != entry.model || shown->serial != entry.serial)
        return {};
    Observation observation;
    auto owned = mirror_->get();
    // The agent's own mirror does not make its wide display count as mirrored.
    observation.mirrored = owned && owned->source == entry.displayID ? false : shown->inMirrorSet;
    observation.bounds = shown->bounds;
    auto reading = DisplayModes::current(*system_, entry.displayID);
    // A display that shows no picture (asleep, not drawable) has no screen of its own.
    bool onScreen = shown->active;
    observation.active = onScreen;
    if (reading) {
        observation.pixelWidth = reading->pixelWidth;
        observation.pixelHeight = reading->pixelHeight;
        // A mode may report a rate of 0. The nominal rate then stands in for it, but only for an
        // active display; an inactive one keeps 0.
        observation.refreshRate = reading->refreshRate > 0 ? reading->refreshRate
                                  : onScreen ? AdditionSnapshot::nominalRefreshRate(*system_, entry.displayID, nullptr)
                                             : 0;
    } else {
        observation.pixelWidth = shown->pixelWidth;
        observation.pixelHeight = shown->pixelHeight;
        observation.refreshRate = onScreen ? AdditionSnapshot::nominalRefreshRate(*system_, entry.displayID, nullptr) : 0;
    }
    return observation;
}

VirtualDisplayWorkspace::Display VirtualDisplayWorkspace::row(const Entry& entry, const Observation& observation) const {
    Display display;
    display.id = entry.id;
    display.slot = entry.slot;
    display.mode = entry.mode;
    display.displayID = entry.displayID;
    // Both parts are needed: a display confirmed earlier that now shows another mode becomes
    // unavailable at once, and one that matches but is not yet confirmed is not offered either.
    display.available = entry.confirmation.isConfirmed() && observation.matches(entry.mode);
    display.bounds = observation.bounds;
    display.pixelWidth = observation.pixelWidth;
    display.pixelHeight = observation.pixelHeight;
    display.refreshRate = observation.refreshRate;
    display.isMirrored = observation.mirrored;
    display.confirmationFailed = entry.confirmation.isFailed();
    return display;
}

// Enters a new display and returns its row. Without an observation the display still has to be
// proven: it is noted for the creation lock and goes through a refresh. With one, its row is built
// from that observation and added to the current rows, which leaves the other displays unobserved.
VirtualDisplayWorkspace::Display VirtualDisplayWorkspace::publish(Entry entry, const std::optional<Observation>& observation) {
    WorkspaceSerials::storeIdentifier(*defaults_, entry.slot, entry.id);
    Uuid id = entry.id;
    entries_[id] = entry;
    if (!observation) {
        lock_.noteUnlisted(id);
        refresh();
        // Looked up again because the refresh runs callbacks that may have removed the entry; the
        // local copy then serves. The row is observed directly, so it is current even when the
        // refresh was put off.
        auto it = entries_.find(id);
        const Entry& now = it != entries_.end() ? it->second : entry;
        return row(now, observe(now));
    }
    Display published = row(entry, *observation);
    // A copy, since publishDisplays must still find the old rows in displays_ to compare against.
    auto rows = displays_;
    rows.push_back(published);
    std::stable_sort(rows.begin(), rows.end(), [](const Display& a, const Display& b) { return a.slot < b.slot; });
    publishDisplays(std::move(rows), {});
    return published;
}

void VirtualDisplayWorkspace::publishDisplays(std::vector<Display> rows,
                                              const std::map<DisplayID, std::string>& verifiedIdentities) {
    // Equal rows end here without any callback, so a poll that finds nothing new stays silent.
    if (rows == displays_) return;
    auto old = std::exchange(displays_, std::move(rows));
    auto firstWithID = [](const std::vector<Display>& list, const Uuid& id) -> const Display* {
        for (const auto& display : list)
            if (display.id == id) return &display;
        return nullptr;
    };
    // Copies: a callback may change the published rows.
    auto current = displays_;
    // The handlers are copied as well, so one that replaces either member while it runs does not
    // affect this pass.
    auto invalidated = onDisplayInvalidated;
    auto available = onDisplayAvailable;
    changed();
    // Invalidations before arrivals, so that a size change reads as the old row going, then the new.
    for (const auto& before : old) {
        if (!before.available) continue;
        const Display* after = firstWithID(current, before.id);
        if (!after) continue;  // removed from the workspace: its removal reports it
        // Going from available to unavailable reports an invalidation. Staying available in
        // another share format reports one here and an arrival in the loop below. Staying
        // available in the same format reports neither. The held wide display is exempt from
        // invalidation in both cases.
        if ((after->available && after->hasSameShareFormat(before)) || heldOwnedWide == before.displayID) continue;
        if (invalidated) invalidated(before);
    }
    for (const auto& after : current) {
        if (!after.available) continue;
        const Display* before = firstWithID(old, after.id);
        if (before && before->available && before->hasSameShareFormat(after)) continue;
        // Stays empty when the map has no entry for the display, as with the empty maps that
        // refresh and publish pass.
        std::optional<std::string> identity;
        if (auto it = verifiedIdentities.find(after.displayID); it != verifiedIdentities.end()) identity = it->second;
        if (available) available(after, identity);
    }
}

std::optional<VirtualDisplayWorkspace::Display> VirtualDisplayWorkspace::display(DisplayID id) const {
    for (const auto& [uuid, entry] : entries_)
        if (entry.displayID == id) {
            // Observed now instead of read from displays_, so a display that has just lost its
            // mode is refused even before the next refresh publishes that.
            Display found = row(entry, observe(entry));
            if (!found.available) return std::nullopt;
            return found;
        }
    return std::nullopt;
}

std::int64_t VirtualDisplayWorkspace::serialGeneration(std::int64_t slot, Mode mode) const {
    return WorkspaceSerials::serialGeneration(*defaults_, slot, mode);
}

void VirtualDisplayWorkspace::retireSerial(std::int64_t slot, Mode mode) {
    WorkspaceSerials::retireSerial(*defaults_, slot, mode);
}

std::uint32_t VirtualDisplayWorkspace::nextSerial(std::int64_t slot, Mode mode) const {
    return WorkspaceSerials::nextSerial(*defaults_, *system_, slot, mode, unseenSerial_, mirror_->get().has_value());
}

std::map<std::int64_t, Uuid> VirtualDisplayWorkspace::storedIdentifiers() const {
    return WorkspaceSerials::storedIdentifiers(*defaults_);
}

void VirtualDisplayWorkspace::releaseCreationLockWhenListed(bool checkVisibility) {
    // The keeper knows displays by identifier only. This lookup gives it the current system id,
    // model and serial, or nullopt once the entry has been removed.
    lock_.releaseWhenListed(
        creating_, checkVisibility,
        [this](const Uuid& id) -> std::optional<CreationLockKeeper::Created> {
            auto it = entries_.find(id);
            if (it == entries_.end()) return std::nullopt;
            return CreationLockKeeper::Created{it->second.displayID, it->second.model, it->second.serial};
        },
        *system_);
}

void VirtualDisplayWorkspace::requireAvailableSlots(const std::vector<std::int64_t>& slots,
                                                    const std::optional<std::set<std::int64_t>>& known) const {
    std::set<std::int64_t> online;
    // The injected reader wins even over a set the caller already knows; the system is asked only
    // when neither is given.
    if (readOnlineSlots_) online = readOnlineSlots_();
    else if (known) online = *known;
    else online = WorkspaceSerials::onlineSlots(*system_);
    WorkspaceSerials::requireAvailableSlots(slots, online);
}

Task<VirtualDisplayWorkspace::Permit> VirtualDisplayWorkspace::readAdditionTopology(double until,
                                                                                    std::set<DisplayID> resolvingRefreshFor) {
    // Handing over a weak pointer to a static coroutine keeps a waiting read from extending the
    // workspace's life.
    return readTopologyLoop(weak_from_this(), until, std::move(resolvingRefreshFor));
}

Task<VirtualDisplayWorkspace::Permit> VirtualDisplayWorkspace::readTopologyLoop(std::weak_ptr<VirtualDisplayWorkspace> weak,
                                                                               double until,
                                                                               std::set<DisplayID> resolvingRefreshFor) {
    for (;;) {
        auto self = weak.lock();
        if (!self) throw CancellationError();
        // Taken before the read starts, so a screen change at any point during it makes the check
        // below fail.
        Uuid revision = self->screenRevision_;
        // Each attempt gets at most 5 s and never passes `until`: with `until` at 100, a read
        // begun at 90 ends by 95 and one begun at 97 by 100.
        auto read = self->reader_.read(
            revision, nativeTopologyReadTimeout, until, nullptr,
            AdditionSnapshot::reader(self->system_, self->mirror_, std::nullopt, false, resolvingRefreshFor, nullptr));
        MainQueue& queue = self->queue_;
        self.reset();  // the read may outlive a workspace that goes away meanwhile
        std::optional<Permit> delivered;
        std::exception_ptr failed;
        try {
            delivered = co_await std::move(read);
        } catch (...) {
            // Held back instead of thrown at once, so that success and failure both pass the
            // lifetime check and the deferred refresh below.
            failed = std::current_exception();
        }
        self = weak.lock();
        if (!self) throw CancellationError();
        // If the read overran its deadline the reader is still busy, so the posted refresh is put
        // off again and the idle callback brings it back.
        self->runDeferredRefresh();
        if (failed) std::rethrow_exception(failed);
        Permit permit = std::move(*delivered);
        try {
            // The reader checked the permit only against the revision it was given. Comparing with
            // the current one is what reveals a change during the read.
            permit.validate(self->screenRevision_, queue.now(), co_await isCancelled());
            co_return permit;
        } catch (const WorkspaceFailure& failure) {
            // A screen change during the read: read again while time is left.
            if (failure.kind() != Failure::Kind::changedExistingDisplay || !(queue.now() < until)) throw;
        }
    }
}


}  // namespace quendrift
