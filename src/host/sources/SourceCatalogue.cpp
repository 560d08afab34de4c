// The list of shareable displays and windows, the identity snapshots of listed displays, and the
// refresh that publishes them.

#include "host/sources/SourceCatalogue.hpp"

#include "core/QuendriftError.hpp"
#include "core/RemoteInputTypes.hpp"
#include "displays/VirtualDisplayWorkspace.hpp"
#include "host/Texts.hpp"
#include "host/limits.hpp"

#include <algorithm>
#include <utility>

namespace quendrift {

namespace {

// Rethrowing is the way to learn the type behind an exception_ptr. The pointer must not be null,
// so callers test it first.
bool isLookupError(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CaptureSourceLookupError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The result points into `sources` and is valid only until that vector changes; null means the id
// is not listed.
const CaptureSource* withID(const std::vector<CaptureSource>& sources, const std::string& id) {
    auto found = std::find_if(sources.begin(), sources.end(), [&](const CaptureSource& source) { return source.id() == id; });
    return found == sources.end() ? nullptr : &*found;
}

}  // namespace

std::shared_ptr<SourceCatalogue> SourceCatalogue::make(Environment environment, Coordinator& coordinator) {
    return std::shared_ptr<SourceCatalogue>(new SourceCatalogue(std::move(environment), coordinator));
}

SourceCatalogue::SourceCatalogue(Environment environment, Coordinator& coordinator)
    : environment_(std::move(environment)), coordinator_(coordinator) {}

// One listing through the lookup, its outcome applied to the state found afterwards. Nothing holds the
// catalogue while the system is asked: a catalogue released meanwhile hears nothing.
Task<void> SourceCatalogue::refreshTask(std::weak_ptr<SourceCatalogue> weak, bool retry) {
    std::optional<CaptureListing> listing;
    std::exception_ptr failure;
    try {
        auto self = weak.lock();
        if (!self) co_return;
        auto reading = self->available(true, std::nullopt);
        self.reset();
        listing = co_await std::move(reading);
    } catch (...) {
        // Any exception is kept, cancellation included, so that finishRefresh still runs on a
        // living catalogue and clears the refreshing flag.
        failure = std::current_exception();
    }
    if (auto self = weak.lock()) self->finishRefresh(std::move(listing), failure, retry);
}

// Visible windows and all windows need separate lookups: a caller that arrives during a query
// shares its outcome, so with one lookup a request for all windows could be answered with the
// visible ones only.
std::shared_ptr<CaptureSourceLookup<CaptureListing>> SourceCatalogue::visibleSourceLookup() {
    if (!visibleSourceLookup_) visibleSourceLookup_ = CaptureSourceLookup<CaptureListing>::make(environment_.queue);
    return visibleSourceLookup_;
}

std::shared_ptr<CaptureSourceLookup<CaptureListing>> SourceCatalogue::allWindowSourceLookup() {
    if (!allWindowSourceLookup_) allWindowSourceLookup_ = CaptureSourceLookup<CaptureListing>::make(environment_.queue);
    return allWindowSourceLookup_;
}

std::shared_ptr<CaptureSourceLookup<std::set<platform::DisplayID>>> SourceCatalogue::physicalDisplayLookup() {
    if (!physicalDisplayLookup_)
        physicalDisplayLookup_ = CaptureSourceLookup<std::set<DisplayID>>::make(
            environment_.queue, hostLimits::physicalDisplayLookupTimeout, "dev.quendrift.physical-display-lookup");
    return physicalDisplayLookup_;
}

// The system's list, kept to what may be offered: normal application windows of other processes, at
// least 120 × 80 points; displays first, then windows, each in the system's order.
CaptureSourceLookup<CaptureListing>::Body SourceCatalogue::listingQuery(bool onScreenWindowsOnly) const {
    // The body runs on the lookup's worker queue and may outlive the catalogue, so it captures
    // shared pointers to the platform pieces and not `this`.
    auto kit = environment_.captureKit;
    auto applications = environment_.applications;
    auto displays = environment_.displays;
    auto ownedMirror = environment_.ownedMirror;
    return [kit, applications, displays, ownedMirror, onScreenWindowsOnly](CaptureSourceLookup<CaptureListing>::Reply reply) {
        kit->getShareableContent(
            [reply, applications, displays, ownedMirror, onScreenWindowsOnly](platform::CaptureKit::ShareableContent content) {
                auto self = applications->currentProcessID();
                std::vector<CaptureSource> sources;
                CaptureListing::LeftOut leftOut;
                for (const auto& display : content.displays) sources.emplace_back(display);
                for (const auto& window : content.windows) {
                    // Windows dropped by these first three tests are not counted as left out:
                    // hidden ones when only visible ones are wanted, those outside layer 0, and
                    // the agent's own.
                    if (onScreenWindowsOnly && !window.onScreen) continue;
                    if (window.windowLayer != 0) continue;
                    if (window.owningApplication && window.owningApplication->processID == self) continue;
                    // Either side is enough to reject: 300 × 79 is too small, exactly 120 × 80
                    // passes. This test precedes the owner test, so a tiny window without an owner
                    // counts once, as too small.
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
                    // The owner's launch date is stored with the window so that isCurrent can
                    // later tell this process from another that received the same process ID.
                    sources.emplace_back(window, applications->launchDate(window.owningApplication->processID));
                }
                auto listing = observedListing(std::move(sources), *displays, *ownedMirror);
                listing.leftOut = leftOut;
                reply.value(std::move(listing));
            },
            [reply](std::exception_ptr error) { reply.error(std::move(error)); });
    };
}

// A display whose mapping cannot be read stays in `sources` but gets no entry in `displays`;
// available and finishRefresh take the missing entry as a reason not to offer it. Windows have no
// display ID and pass through untouched.
CaptureListing SourceCatalogue::observedListing(std::vector<CaptureSource> sources,
                                                const platform::DisplaySystem& displays,
                                                const DisplayMirroring::OwnedMirrorSource& ownedMirror) {
    CaptureListing listing;
    for (const auto& source : sources) {
        auto id = source.displayID();
        if (!id) continue;
        auto mapping = RemoteInputTypes::DisplayMapping::read(*id, displays, ownedMirror);
        if (!mapping) continue;
        listing.displays[*id] = ListedDisplay{*mapping, VirtualDisplayWorkspace::usesQuendriftIdentity(*id, displays)};
    }
    listing.sources = std::move(sources);
    return listing;
}

std::optional<DisplaySourceSnapshot> SourceCatalogue::snapshot(DisplayID display, const ListedDisplay& listed,
                                                               std::optional<DisplayID> resized) const {
    return environment_.workspaceDisplays.snapshot(display, listed, resized);
}

Task<CaptureListing> SourceCatalogue::available(bool onScreenWindowsOnly,
                                                std::optional<DisplayID> includingResizedDisplay) {
    std::weak_ptr<SourceCatalogue> weak = weak_from_this();
    // Neither the catalogue nor the lookup is held across the wait (the lookup holds this caller).
    auto reading = (onScreenWindowsOnly ? visibleSourceLookup() : allWindowSourceLookup())
                       ->read(listingQuery(onScreenWindowsOnly));
    CaptureListing listing = co_await std::move(reading);
    auto self = weak.lock();
    if (!self) throw CancellationError();
    // Filtering happens after the wait, so it follows the workspace displays as they are now and
    // not as they were when the query began. Windows are kept; a display needs both a readable
    // mapping and a snapshot.
    std::erase_if(listing.sources, [&](const CaptureSource& source) {
        auto id = source.displayID();
        if (!id) return false;
        auto listed = listing.displays.find(*id);
        return listed == listing.displays.end() || !snapshot(*id, listed->second, includingResizedDisplay);
    });
    co_return listing;
}

void SourceCatalogue::refresh(bool retryAfterTimeout) {
    if (!coordinator_.captureAllowed()) return;
    if (coordinator_.refreshingSources()) {
        // Requests made during a listing collapse into one: three calls while it runs lead to a
        // single further listing, started by finishRefresh.
        refreshAgain_ = true;
        return;
    }
    // Raised before the task is spawned, so that a second call made before the task gets going
    // already sees a listing under way.
    coordinator_.publishRefreshing(true);
    spawn(environment_.queue, refreshTask(weak_from_this(), retryAfterTimeout));
}

void SourceCatalogue::finishRefresh(std::optional<CaptureListing> listing, std::exception_ptr failure, bool retry) {
    // The permission is read again because it may have gone during the wait. In that case neither
    // branch runs: the published sources stay as they are and only the flag is cleared.
    if (coordinator_.captureAllowed() && listing) {
        Snapshots snapshots;
        std::vector<CaptureSource> offered;
        for (const auto& source : listing->sources) {
            auto id = source.displayID();
            if (!id) {
                offered.push_back(source);
                continue;
            }
            auto listed = listing->displays.find(*id);
            if (listed == listing->displays.end()) continue;
            if (auto taken = snapshot(*id, listed->second, std::nullopt)) {
                snapshots[source.id()] = *taken;
                offered.push_back(source);
            }
        }
        // The pick is judged while snapshots_ and the coordinator still hold the previous listing,
        // since old and new are compared; the new state replaces them only afterwards.
        if (auto picked = coordinator_.pickedSourceID()) {
            auto before = snapshots_.find(*picked);
            auto after = snapshots.find(*picked);
            // This concerns displays, as windows have no snapshot. A picked display counts as
            // changed when its snapshot is gone or differs from the one stored.
            bool changed = before != snapshots_.end() && (after == snapshots.end() || !(after->second == before->second));
            // A window number that came back under another owner names another window.
            const auto* was = withID(coordinator_.offeredSources(), *picked);
            const auto* now = withID(offered, *picked);
            if (was && was->window() && now && !now->sameAs(*was)) changed = true;
            if (changed) {
                clearChangedSelection();
            } else if (std::none_of(offered.begin(), offered.end(),
                                    [&](const CaptureSource& source) { return source.id() == *picked; })) {
                // A pick that is merely absent from the new list, such as a closed window, is
                // dropped without a notice; only a changed one goes through clearChangedSelection.
                coordinator_.publishPick(std::nullopt);
            }
        }
        snapshots_ = std::move(snapshots);
        coordinator_.publishSources(std::move(offered));
        coordinator_.publishLeftOutWindows(listing->leftOut);
        coordinator_.publishListingError(std::nullopt);
        logger_.debug("Display listing finished. Verified displays: ", snapshots_.size());
    } else if (coordinator_.captureAllowed() && failure) {
        // The old sources stay published after a failure, but selected returns nothing while a
        // listing error is set, so none of them can be shared until a listing succeeds.
        coordinator_.publishPick(std::nullopt);
        bool lookupError = isLookupError(failure);
        coordinator_.publishListingError(localizedDescription(failure) + " " +
                                         (retry && lookupError ? texts::host::listingRetriesAutomatically
                                                               : texts::host::listingRetryByHand));
        if (lookupError) logger_.debug("Display listing is waiting for the display system.");
        if (retry && lookupError) {
            std::weak_ptr<SourceCatalogue> weak = weak_from_this();
            MainQueue* queue = &environment_.queue;
            visibleSourceLookup()->whenIdle([weak, queue] {
                // whenIdle may call back at once, before the refreshing flag is cleared below;
                // posting lets this method finish first. By then another refresh may be running or
                // have removed the error, and the retry is skipped. It passes false, so a second
                // timeout does not schedule another.
                queue->post([weak] {
                    auto self = weak.lock();
                    if (self && !self->coordinator_.refreshingSources() && self->coordinator_.listingError().has_value())
                        self->refresh(false);
                });
            });
        }
    }
    // The flag must fall before the follow-up starts, or refresh would only set refreshAgain_
    // again.
    coordinator_.publishRefreshing(false);
    if (std::exchange(refreshAgain_, false)) refresh(true);
}

// A listed id alone is not enough. A display's current snapshot must equal the one stored at the
// listing, and a window must pass isCurrent; otherwise there is no source to share.
std::optional<CaptureSource> SourceCatalogue::selected(const std::optional<std::string>& id) const {
    if (coordinator_.listingError().has_value() || !id) return std::nullopt;
    const auto* found = withID(coordinator_.offeredSources(), *id);
    if (!found) return std::nullopt;
    auto display = found->displayID();
    if (!display) return isCurrent(*found) ? std::optional(*found) : std::nullopt;
    auto stored = snapshots_.find(*id);
    if (stored == snapshots_.end()) return std::nullopt;
    auto current = coordinator_.currentDisplaySnapshot(*display);
    if (!current || !(*current == stored->second)) return std::nullopt;
    return *found;
}

// False for a missing id, an id that is not listed and a display, so true always means a listed
// window failed isCurrent.
bool SourceCatalogue::windowReplaced(const std::optional<std::string>& id) const {
    const auto* found = id ? withID(coordinator_.offeredSources(), *id) : nullptr;
    return found && found->window() && !isCurrent(*found);
}

void SourceCatalogue::clearChangedSelection() {
    auto picked = coordinator_.pickedSourceID();
    // The kind of source is looked up before the pick is cleared, because it decides the wording
    // of the notice.
    const auto* source = picked ? withID(coordinator_.offeredSources(), *picked) : nullptr;
    const bool window = source && source->window();
    coordinator_.publishPick(std::nullopt);
    if (coordinator_.deviceApprovalWaits())
        coordinator_.notice(window ? texts::host::changedWindowSelection : texts::host::changedDisplaySelection);
}

bool SourceCatalogue::isCurrent(const CaptureSource& source) const {
    const auto* window = source.window();
    if (!window) return true;
    auto owner = source.ownerProcessID();
    // Without an owner or a window-owner service nothing can be confirmed, so the window counts as
    // replaced.
    if (!owner || !environment_.windowOwners) return false;
    auto entries = environment_.windowOwners->entries(window->windowID);
    if (!entries || entries->size() != 1 || entries->front().ownerProcessID != std::int64_t{*owner}) return false;
    // Process IDs are reused: if 512 quits and another program gets 512, the owner number still
    // matches but the launch date does not.
    return environment_.applications->launchDate(*owner) == source.ownerLaunch();
}

void SourceCatalogue::forgetRetired(DisplayID display, const std::string& identity) {
    const auto& sources = coordinator_.offeredSources();
    auto listed = std::find_if(sources.begin(), sources.end(),
                               [&](const CaptureSource& source) { return source.displayID() == display; });
    if (listed == sources.end()) return;
    auto id = listed->id();
    auto stored = snapshots_.find(id);
    // The number may already be listed under another identity. If display 5 is now listed as B,
    // retiring A on 5 leaves the source and its snapshot alone.
    if (stored == snapshots_.end() || stored->second.mapping.uuid != identity) return;
    // The pick goes while the source is still offered, since clearChangedSelection reads it there
    // to choose its text.
    if (coordinator_.pickedSourceID() == id) clearChangedSelection();
    auto remaining = coordinator_.offeredSources();
    std::erase_if(remaining, [&](const CaptureSource& source) { return source.id() == id; });
    coordinator_.publishSources(std::move(remaining));
    snapshots_.erase(id);
}

}  // namespace quendrift
