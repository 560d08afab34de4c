// The list of shareable displays and windows, the identity snapshots of listed displays, the agent's own
// virtual displays while they live, and the writer of devices.json.

#include "core/QuendriftError.hpp"
#include "host/Host.hpp"
#include "host/HostSession.hpp"

#include "core/ApprovedSource.hpp"
#include "host/Preapprovals.hpp"
#include "input/RemoteInput.hpp"

namespace quendrift {

namespace {

// An exception_ptr does not show its type, so it is rethrown and sorted by the catch clauses. The
// pointer must not be null; finishRefresh tests it before calling.
bool isLookupError(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CaptureSourceLookupError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// One listing through the lookup, its outcome applied to the state found afterwards. Nothing holds the
// Host while the system is asked: a Host released meanwhile hears nothing.
Task<void> Host::refreshTask(std::weak_ptr<Host> weak, bool retry) {
    // By the time finishRefresh is called one of these two is filled: the listing when the wait
    // succeeds, the failure when anything on the way throws.
    std::optional<CaptureListing> listing;
    std::exception_ptr failure;
    try {
        auto host = weak.lock();
        if (!host) co_return;
        auto reading = host->availableSources(true, std::nullopt);
        // The local lives in the coroutine's frame, so without this reset it would keep the Host
        // alive across the co_await below.
        host.reset();
        listing = co_await std::move(reading);
    } catch (...) {
        // Whatever is thrown has to end up here, so that finishRefresh still runs. If it did not,
        // refreshingSources would stay true and later calls of refreshSources would do nothing but
        // set refreshSourcesAgain_.
        failure = std::current_exception();
    }
    if (auto host = weak.lock()) host->finishRefresh(std::move(listing), failure, retry);
}

// Made on first use and then kept, so the retry in finishRefresh waits for the same lookup that
// availableSources read from.
std::shared_ptr<CaptureSourceLookup<CaptureListing>> Host::visibleSourceLookup() {
    if (!visibleSourceLookup_) visibleSourceLookup_ = CaptureSourceLookup<CaptureListing>::make(queue_);
    return visibleSourceLookup_;
}

std::shared_ptr<CaptureSourceLookup<CaptureListing>> Host::allWindowSourceLookup() {
    if (!allWindowSourceLookup_) allWindowSourceLookup_ = CaptureSourceLookup<CaptureListing>::make(queue_);
    return allWindowSourceLookup_;
}

// Unlike the two listing lookups, this one answers with a set of display numbers and is made with
// a timeout and a name of its own.
std::shared_ptr<CaptureSourceLookup<std::set<platform::DisplayID>>> Host::physicalDisplayLookup() {
    if (!physicalDisplayLookup_)
        physicalDisplayLookup_ = CaptureSourceLookup<std::set<DisplayID>>::make(
            queue_, hostLimits::physicalDisplayLookupTimeout, "dev.quendrift.physical-display-lookup");
    return physicalDisplayLookup_;
}

// The system's list, kept to what may be offered: normal application windows of other processes, at
// least 120 × 80 points; displays first, then windows, each in the system's order.
CaptureSourceLookup<CaptureListing>::Body Host::listingQuery(bool onScreenWindowsOnly) const {
    // The members are copied into locals so that the returned body captures no this and can still
    // run after the Host is gone.
    auto kit = platform_.captureKit;
    auto applications = platform_.applications;
    auto displays = platform_.displays;
    auto ownedMirror = ownedMirror_;
    return [kit, applications, displays, ownedMirror, onScreenWindowsOnly](CaptureSourceLookup<CaptureListing>::Reply reply) {
        kit->getShareableContent(
            [reply, applications, displays, ownedMirror, onScreenWindowsOnly](platform::CaptureKit::ShareableContent content) {
                auto self = applications->currentProcessID();
                std::vector<CaptureSource> sources;
                // Counts two reasons for refusal, size and lack of an owner. Windows that are off
                // screen, on another layer or the agent's own are skipped without being counted.
                CaptureListing::LeftOut leftOut;
                // Displays are taken unfiltered here. Those that cannot be mapped or yield no
                // snapshot are removed later, in availableSources.
                for (const auto& display : content.displays) sources.emplace_back(display);
                for (const auto& window : content.windows) {
                    if (onScreenWindowsOnly && !window.onScreen) continue;
                    if (window.windowLayer != 0) continue;
                    if (window.owningApplication && window.owningApplication->processID == self) continue;
                    // One side below its minimum is enough: 120 × 80 stays, 300 × 79 goes. This
                    // test precedes the owner test, so a small window without an owner counts as
                    // too small and not a second time.
                    if (window.frame.width() < hostLimits::minimumWindowWidth ||
                        window.frame.height() < hostLimits::minimumWindowHeight) {
                        ++leftOut.tooSmall;
                        continue;
                    }
                    // A window nobody owns could not be checked for its sound or against the agent itself.
                    if (!window.owningApplication) {
                        ++leftOut.withoutOwner;
                        continue;
                    }
                    sources.emplace_back(window);
                }
                auto listing = observedCaptureListing(std::move(sources), *displays, *ownedMirror);
                // Set after the call, because observedCaptureListing builds a new listing and
                // knows nothing of the counts.
                listing.leftOut = leftOut;
                reply.value(std::move(listing));
            },
            [reply](std::exception_ptr error) { reply.error(std::move(error)); });
    };
}

// Records the mapping and the identity check of the listed displays at the moment the system
// replied. A display that cannot be mapped stays in the sources without an entry in displays;
// availableSources takes that gap as a reason to drop it.
CaptureListing Host::observedCaptureListing(std::vector<CaptureSource> sources,
                                                  const platform::DisplaySystem& displays,
                                                  const DisplayMirroring::OwnedMirrorSource& ownedMirror) {
    CaptureListing listing;
    for (const auto& source : sources) {
        auto id = source.displayID();
        if (!id) continue;
        auto mapping = DisplayMapping::read(*id, displays, ownedMirror);
        if (!mapping) continue;
        listing.displays[*id] = ListedDisplay{*mapping, VirtualDisplayWorkspace::usesQuendriftIdentity(*id, displays)};
    }
    // Moved after the loop, which still reads the sources.
    listing.sources = std::move(sources);
    return listing;
}

// An empty result means that the display may not be offered; availableSources and finishRefresh
// both leave such a display out.
std::optional<DisplaySourceSnapshot> Host::displaySourceSnapshot(DisplayID display, const ListedDisplay& listed,
                                                                       std::optional<DisplayID> resized) const {
    return workspaceDisplays_.snapshot(display, listed, resized);
}

Task<CaptureListing> Host::availableSources(bool onScreenWindowsOnly,
                                                   std::optional<DisplayID> includingResizedDisplay) {
    std::weak_ptr<Host> weak = weak_from_this();
    // Neither the Host nor the lookup is held across the wait (the lookup holds this caller).
    auto reading = (onScreenWindowsOnly ? visibleSourceLookup() : allWindowSourceLookup())
                       ->read(listingQuery(onScreenWindowsOnly));
    CaptureListing listing = co_await std::move(reading);
    auto self = weak.lock();
    // With the Host gone the displays can no longer be checked against its state, so the listing
    // is discarded and the waiting caller gets an exception instead.
    if (!self) throw CancellationError();
    // Windows have no display number and stay. A display must have been mapped and must also pass
    // the snapshot check made now, after the wait, since the Host's displays may have changed in
    // the meantime.
    std::erase_if(listing.sources, [&](const CaptureSource& source) {
        auto id = source.displayID();
        if (!id) return false;
        auto listed = listing.displays.find(*id);
        return listed == listing.displays.end() || !displaySourceSnapshot(*id, listed->second, includingResizedDisplay);
    });
    co_return listing;
}

// Runs one listing at a time. Calls made during a listing collapse into a single further one:
// three calls while one runs lead to one more, started by finishRefresh with the retry allowed,
// whatever argument they carried.
void Host::refreshSources(bool retryAfterTimeout) {
    if (!*published_.captureAllowed) return;
    if (*published_.refreshingSources) {
        refreshSourcesAgain_ = true;
        return;
    }
    published_.refreshingSources = true;
    spawn(queue_, refreshTask(weak_from_this(), retryAfterTimeout));
}

// Takes either a listing or a failure. If capture is no longer allowed, both are ignored and the
// published sources stay as they are, but the running flag is still cleared and a queued request
// still handed on.
void Host::finishRefresh(std::optional<CaptureListing> listing, std::exception_ptr failure, bool retry) {
    if (*published_.captureAllowed && listing) {
        std::map<std::string, DisplaySourceSnapshot> snapshots;
        std::vector<CaptureSource> offered;
        for (const auto& source : listing->sources) {
            auto id = source.displayID();
            if (!id) {
                offered.push_back(source);
                continue;
            }
            auto listed = listing->displays.find(*id);
            if (listed == listing->displays.end()) continue;
            // The snapshot is kept under the source's id. The next refresh and selectedSource
            // compare against it to notice that a display has changed behind an unchanged id.
            if (auto snapshot = displaySourceSnapshot(*id, listed->second, std::nullopt)) {
                snapshots[source.id()] = *snapshot;
                offered.push_back(source);
            }
        }
        if (const auto& picked = *published_.sourceID) {
            auto before = sourceDisplaySnapshots_.find(*picked);
            auto after = snapshots.find(*picked);
            // True just for a picked display that had a snapshot before and now has none or a
            // different one. A picked window has no snapshot, so it falls to the test below and is
            // deselected without a notice when it is no longer offered.
            bool changed = before != sourceDisplaySnapshots_.end() &&
                           (after == snapshots.end() || !(after->second == before->second));
            if (changed) {
                clearChangedDisplaySelection();
            } else if (std::none_of(offered.begin(), offered.end(),
                                    [&](const CaptureSource& source) { return source.id() == *picked; })) {
                published_.sourceID = std::nullopt;
            }
        }
        // Replaced after the comparison, because "before" points into the old map.
        sourceDisplaySnapshots_ = std::move(snapshots);
        published_.sources = std::move(offered);
        published_.leftOutWindows = listing->leftOut;
        published_.sourceListingError = std::nullopt;
        sourceLookupLogger_.debug("Display listing finished. Verified displays: ", sourceDisplaySnapshots_.size());
    } else if (*published_.captureAllowed && failure) {
        // The old sources and snapshots are left in place. The error text published here is what
        // makes sourceChoices return nothing and selectedSource refuse, until a listing succeeds
        // and clears it.
        published_.sourceID = std::nullopt;
        bool lookupError = isLookupError(failure);
        published_.sourceListingError = localizedDescription(failure) + " " +
                                        (retry && lookupError ? texts::host::listingRetriesAutomatically
                                                              : texts::host::listingRetryByHand);
        if (lookupError) sourceLookupLogger_.debug("Display listing is waiting for the display system.");
        // The retry is started with false, so a second lookup error in a row publishes the text
        // about retrying by hand and schedules nothing more.
        if (retry && lookupError) {
            std::weak_ptr<Host> weak = weak_from_this();
            MainQueue* queue = &queue_;
            visibleSourceLookup()->whenIdle([weak, queue] {
                queue->post([weak] {
                    auto self = weak.lock();
                    // Checked again on the main queue: by then another refresh may be running or
                    // may already have cleared the error, and a retry would be superfluous.
                    if (self && !*self->published_.refreshingSources && self->published_.sourceListingError->has_value())
                        self->refreshSources(false);
                });
            });
        }
    }
    published_.refreshingSources = false;
    // The flag must be cleared first, or refreshSources would take the finished listing for a
    // running one and merely queue itself again. The exchange resets the request before the new
    // listing starts.
    if (std::exchange(refreshSourcesAgain_, false)) refreshSources(true);
}

// Resolves an id to a source that can be used now. For a display, being in the list is not enough:
// its present snapshot must equal the one stored at the last refresh, otherwise the choice is
// refused. A window is accepted on the list alone.
std::optional<CaptureSource> Host::selectedSource(const std::optional<std::string>& id) const {
    if (published_.sourceListingError->has_value() || !id) return std::nullopt;
    const auto& sources = *published_.sources;
    auto found = std::find_if(sources.begin(), sources.end(), [&](const CaptureSource& source) { return source.id() == *id; });
    if (found == sources.end()) return std::nullopt;
    auto display = found->displayID();
    if (!display) return *found;
    auto stored = sourceDisplaySnapshots_.find(*id);
    if (stored == sourceDisplaySnapshots_.end()) return std::nullopt;
    auto snapshot = currentDisplaySnapshot(*display);
    if (!snapshot || !(*snapshot == stored->second)) return std::nullopt;
    return *found;
}

void Host::clearChangedDisplaySelection() {
    published_.sourceID = std::nullopt;
    const auto& approval = *published_.approval;
    if (approval && approval->sharingDevice()) published_.notice = std::string(texts::host::changedDisplaySelection);
}

// Text that is no valid UUID and a UUID for which the system returns the null display both give an
// empty result, so callers need not know the null value.
std::optional<platform::DisplayID> Host::persistedDisplayID(const std::string& uuid) const {
    auto parsed = Uuid::parse(uuid);
    if (!parsed) return std::nullopt;
    auto display = platform_.displays->displayWithUUID(parsed->uuidString());
    if (display == platform::nullDisplay) return std::nullopt;
    return display;
}

// Settles the identity, retires live entries that contradict it, then records the display and
// refreshes the list. An identity passed in is taken as verified and skips the checks on the
// display; without one, the display must be active and carry the expected identity.
void Host::workspaceDisplayDidAppear(DisplayID display, std::optional<std::string> verifiedIdentity) {
    auto& displays = *platform_.displays;
    std::optional<std::string> identity = std::move(verifiedIdentity);
    if (!identity) {
        auto current = displays.display(display);
        if (!current || !current->active || !VirtualDisplayWorkspace::usesQuendriftIdentity(display, displays)) return;
        identity = ApprovedSource::uuid(display, displays);
        if (!identity) return;
    }
    // Read before the loops, because the retiring below changes the records this answer comes
    // from.
    bool wasRetired = workspaceDisplays_.isRetired(*identity);
    std::vector<std::pair<DisplayID, std::string>> stale;
    for (const auto& [number, live] : workspaceDisplays_.live()) {
        // If A was retired while still recorded under 5 and now appears as 7, entry 5 goes. If 5
        // is recorded for A and now appears as B, entry 5 goes too. The entries are gathered first
        // because forget must not alter the records during the walk.
        bool sameIdentityRetired = wasRetired && live.uuid == *identity;
        bool numberTakenOver = number == display && live.uuid != *identity;
        if (sameIdentityRetired || numberTakenOver) stale.emplace_back(number, live.uuid);
    }
    for (const auto& [number, uuid] : stale) {
        const auto* live = workspaceDisplays_.find(number);
        // Retiring one entry can end shares, so the next is looked up again and skipped if it is
        // gone or now belongs to another identity.
        if (!live || live->uuid != uuid) continue;
        try {
            retireWorkspaceDisplay(number, uuid);
        } catch (const std::exception& error) {
            // Retiring may fail while writing the devices. The new display is then not recorded
            // and the stale entry is not forgotten.
            published_.notice = localizedDescription(error);
            return;
        }
        workspaceDisplays_.forget(number);
    }
    workspaceDisplays_.appear(display, *identity);
    refreshSources(true);
}

void Host::workspaceDisplayWillDisappear(DisplayID display) {
    const auto* live = workspaceDisplays_.find(display);
    if (!live) return;
    // The uuid is passed as a copy, because live points into the very records that retiring
    // changes.
    retireWorkspaceDisplay(display, std::string(live->uuid));
    workspaceDisplays_.forget(display);
}

// Withdraws what hangs on one identity: preapprovals, the listed source and its selection, running
// shares and stored approvals. The file is written last, so if that throws, the shares have
// already been ended.
void Host::retireWorkspaceDisplay(DisplayID display, const std::string& identity) {
    workspaceDisplays_.retire(identity);
    if (session_) session_->displays().forgetWideDisplay(display);

    preapprovals_->drop([&](const WorkspacePreapproval& p) { return p.mapping.uuid == identity; });

    const auto& sources = *published_.sources;
    auto listed = std::find_if(sources.begin(), sources.end(),
                               [&](const CaptureSource& source) { return source.displayID() == display; });
    if (listed != sources.end()) {
        auto id = listed->id();
        auto snapshot = sourceDisplaySnapshots_.find(id);
        // A display number can be reused, so the listed source is removed just when its snapshot
        // carries the retired identity.
        if (snapshot != sourceDisplaySnapshots_.end() && snapshot->second.mapping.uuid == identity) {
            if (*published_.sourceID == id) clearChangedDisplaySelection();
            auto remaining = *published_.sources;
            std::erase_if(remaining, [&](const CaptureSource& source) { return source.id() == id; });
            published_.sources = std::move(remaining);
            sourceDisplaySnapshots_.erase(id);
        }
    }

    // A copy, because stopAdditionalDisplay erases from the map while this loop runs.
    auto additional = additionalSessions_;
    for (const auto& [panel, session] : additional)
        if (session->input()->displayUUID() == identity && isActive(session))
            stopAdditionalDisplay(session, texts::host::virtualDisplayRetired, errorCode::source, true);
    if (session_ && session_->input()->displayUUID() == identity) stop(texts::host::virtualDisplayRetired, errorCode::source, true);

    auto devices = *published_.devices;
    bool approvedThere = false;
    for (auto& device : devices) {
        if (device.approvedSource && device.approvedSource->displayUUID == identity) {
            device.approvedSource.reset();
            approvedThere = true;
        }
    }
    if (approvedThere) persist(std::move(devices));
}

// Written before it is published: if the write throws, the published list keeps its former value
// and does not run ahead of the file.
void Host::persist(std::vector<RegisteredDevice> devices) {
    configuration_.files.write(RegisteredDevice::encodeList(devices), deviceFile_);
    published_.devices = std::move(devices);
}

}  // namespace quendrift
