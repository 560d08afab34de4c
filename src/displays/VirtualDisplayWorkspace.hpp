#pragma once

#include "core/Uuid.hpp"
#include "core/VirtualDisplayWorkspaceTypes.hpp"
#include "displays/AdditionSnapshot.hpp"
#include "displays/AdditionTopology.hpp"
#include "displays/CreationLockKeeper.hpp"
#include "displays/DisplayModes.hpp"
#include "displays/OwnedMirror.hpp"
#include "displays/ProfileSave.hpp"
#include "displays/RestoreReads.hpp"
#include "displays/TopologyReader.hpp"
#include "displays/WorkspaceFailure.hpp"
#include "displays/WorkspacePhysicalDisplay.hpp"
#include "displays/WorkspaceProfile.hpp"
#include "displays/WorkspaceRecords.hpp"
#include "displays/WorkspaceSerials.hpp"
#include "platform/Defaults.hpp"
#include "platform/DisplaySystem.hpp"
#include "platform/Log.hpp"
#include "platform/MainQueue.hpp"
#include "platform/Subscription.hpp"
#include "platform/Task.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quendrift {

namespace displays {
class WideResizeConfirmation;
class WideDisplayResize;
}  // namespace displays

// The one object per process that owns the agent's virtual displays. Each live display has an entry
// that holds the platform's display object (the display lives exactly as long as it); the workspace
// publishes one row per display, proves each display's mode before reporting it available, and tells
// the coordinator through two callbacks when a display becomes available for sharing and when an
// available one stops being so. Its value types (Mode, Display) live in the core so that the
// coordinator and the dashboard can use them. Main queue.
class VirtualDisplayWorkspace : public VirtualDisplayWorkspaceTypes,
                                public std::enable_shared_from_this<VirtualDisplayWorkspace> {
public:
    using Failure = displays::WorkspaceFailure;
    using Profile = displays::Profile;
    using SavedLayout = displays::SavedLayout;
    using LayoutScreen = displays::LayoutScreen;
    using LayoutOrigin = displays::LayoutOrigin;
    using LayoutPlacement = displays::LayoutPlacement;
    using ModeRestoreStatus = displays::ModeRestoreStatus;
    using AdditionBatchStatus = displays::AdditionBatchStatus;
    using RemovalOutcome = displays::RemovalOutcome;
    using DisplayIdentity = displays::DisplayIdentity;
    using ProfileSaveTarget = displays::ProfileSaveTarget;
    using Confirmation = displays::Confirmation;
    using Observation = displays::Observation;
    using ProfileSaveOutcome = displays::ProfileSaveOutcome;
    using OwnedMirror = displays::OwnedMirror;
    using AdditionSnapshot = displays::AdditionSnapshot;
    using AdditionTopology = displays::AdditionTopology;
    using ExistingDisplay = displays::ExistingDisplay;
    using PrimaryDisplay = displays::PrimaryDisplay;
    using Preflight = displays::WorkspaceAdditionPreflight<AdditionSnapshot>;
    using Permit = Preflight::Permit;
    using DisplayID = platform::DisplayID;
    using Diagnose = std::function<void(const std::string&)>;

    // The vendor and product numbers of the agent's own virtual displays.
    static constexpr std::uint32_t vendorNumber = displays::WorkspaceSerials::vendor;
    static constexpr std::uint32_t productNumbers[] = {displays::WorkspaceSerials::lowSlotProduct,
                                                       displays::WorkspaceSerials::highSlotProduct};
    // One native topology read's deadline, and how long cleanup and removal wait for the arrangement
    // to settle (seconds of uptime).
    static constexpr double nativeTopologyReadTimeout = 5.0;
    static constexpr double topologySettlementTimeout = 12.0;
    // The confirmation poll's period while a display is pending.
    static constexpr double confirmationPollInterval = 0.125;
    // How many displays the dashboard's preset button adds.
    static constexpr int defaultPresetDisplayCount = 3;

    struct Options {
        // The creation lock file; its folder is made when missing.
        std::filesystem::path creationLockPath;
        // Replaces the reading of the online slots before a slot is used (tests).
        std::function<std::set<std::int64_t>()> readOnlineSlots;
        // Replaces the topology reader's own serial queue (tests that block a read on a thread).
        std::shared_ptr<SerialQueue> topologyWorker;
    };

    static std::shared_ptr<VirtualDisplayWorkspace> make(MainQueue& queue, std::shared_ptr<platform::DisplaySystem> system,
                                                         std::shared_ptr<platform::Defaults> defaults, Options options);
    ~VirtualDisplayWorkspace();
    VirtualDisplayWorkspace(const VirtualDisplayWorkspace&) = delete;
    VirtualDisplayWorkspace& operator=(const VirtualDisplayWorkspace&) = delete;

    // Whether the display presents the agent's identity: the agent (this process or another) made it.
    static bool usesQuendriftIdentity(platform::DisplayID id, const platform::DisplaySystem& displays) {
        auto display = displays.display(id);
        if (!display || display->vendor != vendorNumber) return false;
        return display->model == productNumbers[0] || display->model == productNumbers[1];
    }
    static std::optional<std::int64_t> workspaceSlot(std::uint32_t vendor, std::uint32_t model, std::uint32_t serial) {
        return displays::WorkspaceSerials::workspaceSlot(vendor, model, serial);
    }
    static bool valid(const Profile& profile) { return Profile::valid(profile); }

    // ---- Published state ------------------------------------------------------------------------
    bool isSupported() const { return supported_; }
    const std::vector<Display>& displays() const { return displays_; }
    const std::optional<Profile>& savedProfile() const { return savedProfile_; }
    bool isResizingWide() const { return resizingWide_; }
    // Runs after every change of displays(), savedProfile() or isResizingWide().
    std::function<void()> onChange;

    // Called for each display that becomes available, with its verified identity (the display's UUID
    // text) when known.
    std::function<void(const Display&, const std::optional<std::string>& verifiedIdentity)> onDisplayAvailable;
    // Called for a display that stopped being available in the same share format.
    std::function<void(const Display&)> onDisplayInvalidated;
    // Written by the coordinator: an available row with this display id is never reported invalidated.
    std::optional<DisplayID> heldOwnedWide;

    // The row of the own display with this id, only while it is available.
    std::optional<Display> display(DisplayID id) const;
    // The physical monitor that mirrors the agent's wide display, when one does.
    std::optional<OwnedMirror> ownedMirror() const { return mirror_->get(); }
    const Uuid& screenRevision() const { return screenRevision_; }
    bool isReadingTopology() const { return reader_.isReading(); }

    // Re-observes every display, advances its confirmation and republishes. Skipped while a bounded
    // flow or a profile save runs, or a topology read is in flight.
    void refresh();
    // Starts the 125 ms refresh while any display is pending; stops it when none is.
    void scheduleConfirmationPoll();
    bool isPolling() const { return static_cast<bool>(confirmationPoll_); }

    // ---- Slots, serials and the creation lock -----------------------------------------------------
    std::int64_t serialGeneration(std::int64_t slot, Mode mode) const;
    void retireSerial(std::int64_t slot, Mode mode);
    std::uint32_t nextSerial(std::int64_t slot, Mode mode) const;
    std::map<std::int64_t, Uuid> storedIdentifiers() const;
    void acquireCreationLock() { lock_.acquire(); }
    bool holdsCreationLock() const { return lock_.held(); }
    void releaseCreationLockWhenListed(bool checkVisibility);
    void requireAvailableSlots(const std::vector<std::int64_t>& slots,
                               const std::optional<std::set<std::int64_t>>& known) const;

    // ---- Topology reads --------------------------------------------------------------------------
    // A snapshot read on the shared reader under the native read deadline, retried while the screen
    // revision moves during the read, until `until`.
    Task<Permit> readAdditionTopology(double until, std::set<DisplayID> resolvingRefreshFor);
    Preflight& additionPreflight() { return reader_; }
    // The reads, screen revision and arrangement transaction a profile restore works with; it holds
    // the workspace weakly.
    displays::RestoreEnvironment restoreEnvironment();

    // ---- Arrangement transactions and the owned mirror --------------------------------------------
    // Sets every placement's origin in one transaction (all land or none); layoutConfigurationRejected
    // when the system refuses a step; `validate` runs last before the commit and may abort it.
    void applyDisplayOrigins(const std::vector<LayoutPlacement>& placements, const std::function<void()>& validate);
    // Switches the wide display to the exact native mode of `mode` and sets the origins that differ, in
    // one transaction; nullopt (nothing done) when the display offers no exact mode.
    std::optional<displays::DisplayModes::Reading> selectWideDisplayMode(DisplayID display, Mode mode, std::int64_t slot,
                                                               const std::vector<LayoutPlacement>& placements,
                                                               const std::function<void()>& validate);
    // New origins of `others` when the display at `replaced` gives way to one of `size` at (0, 0).
    static std::map<DisplayID, Point> originsAround(const Rect& replaced, const Size& size,
                                                    const std::map<DisplayID, Rect>& others);
    // Makes the one physical monitor mirror the workspace's wide display `id`.
    void mirrorPhysical(const Uuid& id);
    // Puts the owned mirror (and the wide display's exact mode) back; true when it stands afterwards.
    bool reassertOwnedMirror();
    void endPhysicalMirror();

    // ---- Addition ---------------------------------------------------------------------------------
    // The display ids of the workspace's own confirmed, intact displays in `snapshot`, with their slots.
    std::map<DisplayID, std::int64_t> ownedSlots(const AdditionSnapshot& snapshot) const;
    // Adds one display and returns its published row once the system lists it active, unmirrored and
    // in `mode` with every other display where it was (or where the addition put it back).
    Task<Display> addConfirmed(Mode mode, bool unseenSerial, Diagnose diagnose, std::function<void()> authorizeAllocation,
                               std::function<void(DisplayID)> didAllocate);
    // Adds `count` displays one after the other with `addNext`, reporting progress.
    static Task<std::pair<AdditionBatchStatus, std::exception_ptr>> addBatch(
        std::int64_t count, std::function<void(const AdditionBatchStatus&)> report, std::function<Task<void>()> addNext);

    // ---- Saved profile (WorkspaceProfileRestore.cpp, WorkspaceProfileSave.cpp) ----------------------
    // Makes every saved slot again (with its logical id and mode) into an empty workspace, one display
    // after the other, proves them, with `placingDisplays` puts them where the saved arrangement says,
    // and publishes them together; the published rows. A failure after the first display was made drops
    // them, retires every saved slot's serial (not when cancelled) and checks the arrangement is back.
    Task<std::vector<Display>> restoreSavedProfile(bool placingDisplays = true);
    // Saves the live displays' slots and modes, with their arrangement when it can be captured.
    Task<ProfileSaveOutcome> saveProfile();
    // One target per live display in slot order; nullopt while any of them is not confirmed.
    std::optional<std::vector<ProfileSaveTarget>> profileSaveTargets() const;

    // ---- Update and removal --------------------------------------------------------------------------
    // Changes an available display's mode in place (not into or out of HiDPI or wide); the display is
    // published unavailable until it is confirmed again.
    void update(const Uuid& id, Mode mode);
    // Starts a new confirmation window for a display whose confirmation failed.
    void retryConfirmation(const Uuid& id);
    // Drops one display at once (quietly, without a refresh, while a bounded flow runs).
    void remove(const Uuid& id);
    // Removes the displays in order and waits until the system no longer lists them: a display counts
    // as gone only when two consecutive reads miss it within 12 s. `beforeRelease` may keep a display
    // by failing; the last such error is reported.
    Task<RemovalOutcome> removeAndConfirm(std::vector<Uuid> ids, std::function<void(DisplayID)> beforeRelease);
    // The ids proven absent: missed by two consecutive reads a pause apart, before the deadline.
    static Task<std::set<DisplayID>> confirmRemovedDisplays(std::set<DisplayID> ids, double until,
                                                            std::function<Task<std::set<DisplayID>>(double)> read);
    // A surviving row moved to where the system now shows it, when everything else about it still holds.
    // The arrangement once two consecutive reads a pause apart show it alike without any candidate;
    // nullopt at the deadline or on a read failure other than a busy reader or an unreadable list.
    static Task<std::optional<AdditionTopology>> confirmFailedAdditionCleanup(
        std::set<DisplayID> candidateIDs, double until, std::function<Task<AdditionTopology>(double)> read);
    static Display reconciledSurvivor(const Display& row, const ProfileSaveTarget& owner,
                                      const std::optional<ExistingDisplay>& observed,
                                      const std::optional<DisplayIdentity>& identity);
    // Ends the physical display's mirror and removes every virtual display of the agent.
    void removeAll();

    // ---- Wide resize (displays/WideDisplayResize) ---------------------------------------------------
    // Switches the available wide display of `display` to the other wide `mode` in place, every other
    // display kept where it is, and returns its new row once the system shows it so twice in a row.
    // `authorize` may stop it at each step that acts; `prepareShare` runs once the new mode stands. A
    // failure after the mode was changed puts the previous mode back before it is reported.
    Task<Display> resizeWideConfirmed(Display display, Mode mode, std::function<void()> authorize,
                                      std::function<Task<void>()> prepareShare);

private:
    struct Entry {
        std::shared_ptr<platform::DisplaySystem::VirtualDisplay> native;
        Uuid id;
        std::int64_t slot = 0;
        std::uint32_t model = 0, serial = 0;
        DisplayID displayID = platform::nullDisplay;
        Mode mode = Mode::standard;
        Confirmation confirmation = Confirmation::pending(0, false);
    };
    friend struct WorkspaceTestAccess;
    friend class displays::WideResizeConfirmation;
    friend class displays::WideDisplayResize;

    VirtualDisplayWorkspace(MainQueue& queue, std::shared_ptr<platform::DisplaySystem> system,
                            std::shared_ptr<platform::Defaults> defaults, Options options);
    void start();

    Observation observe(const Entry& entry) const;
    Display row(const Entry& entry, const Observation& observation) const;
    Display publish(Entry entry, const std::optional<Observation>& observation);
    void publishDisplays(std::vector<Display> rows, const std::map<DisplayID, std::string>& verifiedIdentities);
    void changed() {
        if (onChange) onChange();
    }
    // A refresh skipped while a bounded flow, a profile save or a topology read ran is run once when
    // it ends, so that the published rows do not stay stale until the next screen change.
    void setBoundedAddition(bool bounded);
    void runDeferredRefresh();

    // Entry creation.
    struct EntryRequest {
        const AdditionSnapshot* snapshot = nullptr;
        std::function<void()> willAllocate;
        std::function<void(const std::exception_ptr&)> captureConfigurationFailure;
        Diagnose diagnose;
        std::function<void(DisplayID)> observeAllocation;
    };
    Entry makeNextEntry(Mode mode, const EntryRequest& request);
    Entry makeEntry(std::int64_t slot, const Uuid& id, Mode mode, const EntryRequest& request);
    std::optional<PrimaryDisplay> readPrimary() const;
    void diagnoseMutation(const Diagnose& diagnose, const char* stage) const;

    struct Addition;
    static Task<Display> runAddition(std::shared_ptr<VirtualDisplayWorkspace> self, std::shared_ptr<Addition> addition);
    static Task<bool> confirmPass(std::shared_ptr<VirtualDisplayWorkspace> self, std::shared_ptr<Addition> addition,
                                  std::shared_ptr<Entry> entry, double deadline);
    static Task<Permit> readSnapshot(std::shared_ptr<VirtualDisplayWorkspace> self, std::shared_ptr<Addition> addition,
                                     std::string stage, Uuid revision, double until,
                                     std::optional<AdditionSnapshot::Candidate> candidate);
    static Task<RemovalOutcome> runRemoval(std::shared_ptr<VirtualDisplayWorkspace> self, std::vector<Uuid> ids,
                                           std::function<void(DisplayID)> beforeRelease);
    static Task<DisplayID> settleLoop(std::shared_ptr<VirtualDisplayWorkspace> self, std::shared_ptr<Addition> addition,
                                      std::shared_ptr<Entry> entry);
    static Task<bool> settleCancelled(std::shared_ptr<VirtualDisplayWorkspace> self, std::shared_ptr<Addition> addition,
                                      std::shared_ptr<Entry> entry);
    enum class Recovery { unchanged, restored, needsReview };
    static Task<Recovery> recoverFailedAddition(std::shared_ptr<VirtualDisplayWorkspace> self, AdditionTopology baseline,
                                                std::optional<AdditionTopology> displaced,
                                                std::map<DisplayID, std::int64_t> ownedSlots,
                                                std::set<DisplayID> candidateIDs, bool settledCancellation);
    static Task<std::exception_ptr> failAddition(std::shared_ptr<VirtualDisplayWorkspace> self,
                                                 std::shared_ptr<Addition> addition, std::exception_ptr error);
    // "primary=<id> displays=[<id>{bounds=(x, y, w, h),mode=…,sameIdentity=…} …]"
    static std::string describeTopology(const AdditionTopology& topology, const AdditionTopology* comparedTo);
    void placeAsMain(DisplayID wide, Mode mode, DisplayID replacing, platform::DisplaySystem::Configuration& configuration);
    void diagnoseStage(const Addition& addition, const std::string& stage, const Entry* entry,
                       const AdditionSnapshot* snapshot, const std::string& detail = {});

    struct RestorePlan;
    static Task<std::vector<Display>> runRestore(std::shared_ptr<VirtualDisplayWorkspace> self, bool placingDisplays);
    static Task<Entry> allocateRestoredSlot(std::shared_ptr<VirtualDisplayWorkspace> self, std::shared_ptr<RestorePlan> plan,
                                            Profile::Slot slot, std::vector<displays::RestoredDisplay> earlier);
    std::vector<Display> publishRestored(std::vector<Entry> entries, const displays::RestoreConfirmation& confirmation);
    static Task<ProfileSaveOutcome> runSave(std::shared_ptr<VirtualDisplayWorkspace> self);
    static ProfileSaveTarget saveTarget(const Entry& entry);

    static Task<void> pollConfirmations(std::weak_ptr<VirtualDisplayWorkspace> weak);
    static Task<Permit> readTopologyLoop(std::weak_ptr<VirtualDisplayWorkspace> weak, double until,
                                         std::set<DisplayID> resolvingRefreshFor);

    MainQueue& queue_;
    std::shared_ptr<platform::DisplaySystem> system_;
    std::shared_ptr<platform::Defaults> defaults_;
    const bool supported_;
    std::function<std::set<std::int64_t>()> readOnlineSlots_;
    displays::CreationLockKeeper lock_;
    displays::OwnedMirrorRef mirror_ = std::make_shared<displays::OwnedMirrorRecord>();
    Preflight reader_;

    std::vector<Display> displays_;
    std::optional<Profile> savedProfile_;
    bool resizingWide_ = false;

    std::map<Uuid, Entry> entries_;
    Subscription observer_;
    TaskHandle<void> confirmationPoll_;
    bool creating_ = false;
    bool savingProfile_ = false;
    bool boundedAddition_ = false;
    Uuid screenRevision_;
    bool unseenSerial_ = false;
    bool refreshDeferred_ = false;
};

}  // namespace quendrift
