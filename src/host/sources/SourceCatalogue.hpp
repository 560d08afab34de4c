#pragma once

#include "capture/CaptureSource.hpp"
#include "core/DisplayMirroring.hpp"
#include "host/sources/CaptureListing.hpp"
#include "host/sources/CaptureSourceLookup.hpp"
#include "host/displays/WorkspaceDisplays.hpp"
#include "platform/CaptureKit.hpp"
#include "platform/DisplaySystem.hpp"
#include "platform/Log.hpp"
#include "platform/MainQueue.hpp"
#include "platform/RunningApplications.hpp"
#include "platform/Task.hpp"
#include "platform/WindowOwners.hpp"

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quendrift {

// What may be shared: the system's displays and windows kept to those that may be offered, the identity
// snapshot of every display in the last listing (a picked display is shared only while it is still that
// display), the refresh that lists them again (one at a time, one more when asked meanwhile, one
// automatic retry once a timed-out lookup is free again), and the lookups that guard the system's
// slow answers (visible windows, all windows, the physical displays).
//
// The offered sources, the left-out windows, the listing error, the refreshing flag and the user's pick
// are the coordinator's published state: this type reads them and hands every change over through
// Coordinator, so that the coordinator stays their only writer. Main queue only; the refresh holds the
// catalogue weakly across the system's answer.
class SourceCatalogue : public std::enable_shared_from_this<SourceCatalogue> {
public:
    using DisplayID = platform::DisplayID;
    using Snapshots = std::map<std::string, DisplaySourceSnapshot>;  // by source id

    // What the catalogue asks of the coordinator and the published state it hands over.
    class Coordinator {
    public:
        // The screen-recording permission, as last read.
        virtual bool captureAllowed() const = 0;
        // A device's share or panel waits for the user's approval (a changed pick is worth a notice then).
        virtual bool deviceApprovalWaits() const = 0;
        // The display's identity as it is now; none when it may not be offered.
        virtual std::optional<DisplaySourceSnapshot> currentDisplaySnapshot(DisplayID display) const = 0;
        // The dashboard's notice line.
        virtual void notice(const std::string& text) = 0;
        // The published listing, and the publication of each of its properties.
        virtual const std::vector<CaptureSource>& offeredSources() const = 0;
        virtual const std::optional<std::string>& pickedSourceID() const = 0;
        virtual const std::optional<std::string>& listingError() const = 0;
        virtual bool refreshingSources() const = 0;
        virtual void publishSources(std::vector<CaptureSource> sources) = 0;
        virtual void publishLeftOutWindows(CaptureListing::LeftOut leftOut) = 0;
        virtual void publishPick(std::optional<std::string> id) = 0;
        virtual void publishListingError(std::optional<std::string> error) = 0;
        virtual void publishRefreshing(bool refreshing) = 0;

    protected:
        ~Coordinator() = default;
    };

    // The platform pieces a listing reads, and the agent's own displays that decide what may be offered.
    struct Environment {
        MainQueue& queue;
        std::shared_ptr<platform::CaptureKit> captureKit;
        std::shared_ptr<platform::RunningApplications> applications;
        std::shared_ptr<platform::WindowOwners> windowOwners;
        std::shared_ptr<platform::DisplaySystem> displays;
        std::shared_ptr<DisplayMirroring::OwnedMirrorSource> ownedMirror;
        const WorkspaceDisplays& workspaceDisplays;
    };

    static std::shared_ptr<SourceCatalogue> make(Environment environment, Coordinator& coordinator);
    SourceCatalogue(const SourceCatalogue&) = delete;
    SourceCatalogue& operator=(const SourceCatalogue&) = delete;

    // ---- The dashboard's source picker ----

    // Starts a listing unless one runs (then one more follows it); returns at once. Needs the
    // screen-recording permission.
    void refresh(bool retryAfterTimeout = true);
    // The source the user picks for the pending approval (none: no pick).
    void select(std::optional<std::string> id) { coordinator_.publishPick(std::move(id)); }
    // The source to share for a picked id, only while it is still the source that was listed.
    std::optional<CaptureSource> selected(const std::optional<std::string>& id) const;
    // Whether the listed window of this id is there no longer as it was listed: closed, or its number
    // taken by another process's window.
    bool windowReplaced(const std::optional<std::string>& id) const;
    // Drops the pick and, while a device's approval waits, tells the user to pick again.
    void clearChangedSelection();

    // Whether a listed window is still the one listed: the window server names the same owner for its
    // number, and that process started when the listing read it. A display is always (its snapshot
    // proves the rest).
    bool isCurrent(const CaptureSource& source) const;

    // ---- Listings for the coordinator ----

    // The system's displays and windows, without the displays that may not be offered; the display
    // being resized is kept when the caller names it. Throws CaptureSourceLookupError or the system's
    // error; CancellationError when the catalogue went during the wait.
    Task<CaptureListing> available(bool onScreenWindowsOnly, std::optional<DisplayID> includingResizedDisplay);
    // A listed display's identity snapshot; none when it may not be offered.
    std::optional<DisplaySourceSnapshot> snapshot(DisplayID display, const ListedDisplay& listed,
                                                  std::optional<DisplayID> includingResizedDisplay) const;
    // The snapshots of the displays the last finished listing offered.
    const Snapshots& snapshots() const { return snapshots_; }
    // One of the agent's own displays was retired under `identity`: its listed source goes from the
    // offer (and from the pick, with the notice) while the listing still has it under that identity.
    void forgetRetired(DisplayID display, const std::string& identity);

    // The lookup of the physical displays, for the share start (made on first use, 0.4 s).
    std::shared_ptr<CaptureSourceLookup<std::set<DisplayID>>> physicalDisplayLookup();

    // The sources' listing with the mapping of every display that could be read.
    static CaptureListing observedListing(std::vector<CaptureSource> sources, const platform::DisplaySystem& displays,
                                          const DisplayMirroring::OwnedMirrorSource& ownedMirror);

private:
    SourceCatalogue(Environment environment, Coordinator& coordinator);

    static Task<void> refreshTask(std::weak_ptr<SourceCatalogue> weak, bool retry);
    void finishRefresh(std::optional<CaptureListing> listing, std::exception_ptr failure, bool retry);
    std::shared_ptr<CaptureSourceLookup<CaptureListing>> visibleSourceLookup();
    std::shared_ptr<CaptureSourceLookup<CaptureListing>> allWindowSourceLookup();
    CaptureSourceLookup<CaptureListing>::Body listingQuery(bool onScreenWindowsOnly) const;

    Environment environment_;
    Coordinator& coordinator_;
    const Log logger_{"source-lookup"};
    bool refreshAgain_ = false;
    Snapshots snapshots_;
    std::shared_ptr<CaptureSourceLookup<CaptureListing>> visibleSourceLookup_;
    std::shared_ptr<CaptureSourceLookup<CaptureListing>> allWindowSourceLookup_;
    std::shared_ptr<CaptureSourceLookup<std::set<DisplayID>>> physicalDisplayLookup_;
};

}  // namespace quendrift
