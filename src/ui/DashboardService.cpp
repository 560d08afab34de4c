/*
 * Runs the dashboard's coordinator side: actions arriving from the GUI are carried out here, and
 * the state of host, workspace and displays goes back as snapshots. `CoordinatorActions` posts
 * each action to the coordinator's queue, where it finds the service and calls it. `start`
 * connects the sources of change to one publisher, whose builder collects a whole snapshot from
 * the current values. Callbacks hold weak pointers, so an event that arrives after its target is
 * gone does nothing. Services are created through `make`, and `shutdown` stops the display monitor
 * and interrupts window work while the object may live on.
 */
#include "ui/DashboardService.hpp"

#include "displays/VirtualDisplayWorkspace.hpp"
#include "host/Host.hpp"
#include "core/QuendriftError.hpp"
#include "platform/Log.hpp"
#include "ui/GuestService.hpp"
#include "ui/SharingCommands.hpp"
#include "ui/WorkspaceService.hpp"
#include "windows/WorkspacePhysicalDisplayMonitor.hpp"

#include <algorithm>

namespace quendrift::ui {

// `fn` runs after the caller has returned, so the lambdas passed in must capture their arguments
// by value; a captured reference to a device id would dangle.
template <class Fn>
void CoordinatorActions::run(Fn fn) {
    // Only the locator crosses threads, and it runs on the coordinator's queue.
    queue_.post([locate = locate_, fn = std::move(fn)] {
        // The located pointer keeps the service alive for the whole call. If the service is
        // already gone, the action is dropped.
        if (auto service = locate()) fn(*service);
    });
}

void CoordinatorActions::stopSharing() {
    run([](DashboardService& service) { service.stopSharing(); });
}
void CoordinatorActions::removeDevice(const std::string& deviceID) {
    run([deviceID](DashboardService& service) { service.removeDevice(deviceID); });
}
void CoordinatorActions::rememberSystemAudio(const std::string& deviceID) {
    run([deviceID](DashboardService& service) { service.rememberSystemAudio(deviceID); });
}
void CoordinatorActions::removeWorkspaceDisplays(const std::vector<std::string>& displayIDs) {
    run([displayIDs](DashboardService& service) { service.removeWorkspaceDisplays(displayIDs); });
}
// `mode` is an index into `Mode::allCases()`: with three modes, 0 to 2 pass, while -1 and 3 are
// dropped before anything is queued. The negative check matters because the cast to `size_t` would
// turn -1 into a huge index. `count` goes on to the card unchecked.
void CoordinatorActions::addWorkspaceDisplays(std::int64_t count, int mode) {
    if (mode < 0 || mode >= int(VirtualDisplayWorkspace::Mode::allCases().size())) return;
    run([count, mode](DashboardService& service) {
        // Without a workspace there is no card, and the action does nothing.
        if (auto card = service.workspaceCard())
            card->addDisplays(count, VirtualDisplayWorkspace::Mode::allCases()[std::size_t(mode)]);
    });
}
void CoordinatorActions::cancelWorkspaceAddition() {
    run([](DashboardService& service) {
        if (auto card = service.workspaceCard()) card->cancelAddition();
    });
}
// Follows the same index rule as `addWorkspaceDisplays`; the list's order therefore has to match
// the order in which the GUI numbers the modes.
void CoordinatorActions::updateWorkspaceDisplay(const std::string& displayID, int mode) {
    if (mode < 0 || mode >= int(VirtualDisplayWorkspace::Mode::allCases().size())) return;
    run([displayID, mode](DashboardService& service) {
        if (auto card = service.workspaceCard())
            card->updateDisplay(displayID, VirtualDisplayWorkspace::Mode::allCases()[std::size_t(mode)]);
    });
}
void CoordinatorActions::retryWorkspaceDisplay(const std::string& displayID) {
    run([displayID](DashboardService& service) {
        if (auto card = service.workspaceCard()) card->retryConfirmation(displayID);
    });
}
void CoordinatorActions::saveWorkspaceProfile() {
    run([](DashboardService& service) {
        if (auto card = service.workspaceCard()) card->saveProfile();
    });
}
void CoordinatorActions::restoreWorkspaceProfile(bool placingDisplays) {
    run([placingDisplays](DashboardService& service) {
        if (auto card = service.workspaceCard()) card->restoreProfile(placingDisplays);
    });
}
void CoordinatorActions::cancelWorkspaceRestoration() {
    run([](DashboardService& service) {
        if (auto card = service.workspaceCard()) card->cancelRestoration();
    });
}
void CoordinatorActions::choosePhysicalDisplay() {
    run([](DashboardService& service) { service.choosePhysicalDisplay(); });
}
void CoordinatorActions::recheckPhysicalDisplay() {
    run([](DashboardService& service) { service.recheckPhysicalDisplay(); });
}
// `start` creates the window memory with or without a workspace, so the window actions use it
// without the null check that the card needs.
void CoordinatorActions::markFrontWindow() {
    run([](DashboardService& service) { service.windowMemory()->markFrontWindow(); });
}
void CoordinatorActions::cancelWindowMarking() {
    run([](DashboardService& service) { service.windowMemory()->cancelMarking(); });
}
void CoordinatorActions::restoreMarkedWindows() {
    run([](DashboardService& service) { service.windowMemory()->restoreMarkedWindows(); });
}
void CoordinatorActions::cancelWindowRestoring() {
    run([](DashboardService& service) { service.windowMemory()->cancelRestoring(); });
}
void CoordinatorActions::clearWindowMemory() {
    run([](DashboardService& service) { service.windowMemory()->clear(); });
}
void CoordinatorActions::windowShown() {
    run([](DashboardService& service) { service.windowShown(); });
}
void CoordinatorActions::windowClosed() {
    run([](DashboardService& service) { service.windowClosed(); });
}

std::shared_ptr<DashboardService> DashboardService::make(MainQueue& queue, const platform::Platform& platform,
                                                         std::shared_ptr<Host> host,
                                                         std::shared_ptr<VirtualDisplayWorkspace> workspace,
                                                         SnapshotPublisher::Deliver deliver) {
    // Construction and start are separate because `start` calls `shared_from_this`, which works
    // only once a shared pointer owns the object.
    auto service = std::shared_ptr<DashboardService>(new DashboardService(queue, std::move(host), std::move(workspace)));
    service->start(platform, std::move(deliver));
    return service;
}

DashboardService::DashboardService(MainQueue& queue, std::shared_ptr<Host> host,
                                   std::shared_ptr<VirtualDisplayWorkspace> workspace)
    : queue_(queue), host_(std::move(host)), workspace_(std::move(workspace)) {}

// The workspace is shared and can outlive the service, so the hook set in `start` is taken out
// again.
DashboardService::~DashboardService() {
    if (workspace_) workspace_->onChange = nullptr;
}

// The order matters. The publisher comes first because the later hooks report to it, the window
// memory exists before the card because the snapshot builder reads it whenever there is a card,
// and the first publish comes last so that it sees everything.
void DashboardService::start(const platform::Platform& platform, SnapshotPublisher::Deliver deliver) {
    std::weak_ptr<DashboardService> weak = shared_from_this();
    actions_ = std::make_unique<CoordinatorActions>(queue_, [weak] { return weak.lock(); });
    publisher_ = SnapshotPublisher::make(
        queue_,
        [weak]() -> DashboardSnapshot {
            auto self = weak.lock();
            // The publisher may still ask while the service is going away; it then gets a default
            // snapshot.
            if (!self) return {};
            auto snapshot = snapshotOf(*self->host_, self->workspace_.get());
            // A card implies that `windowMemory_` is set, since `start` makes the memory first.
            // The builder relies on this when it calls the memory's `snapshot` without a check.
            if (self->workspaceCard_) {
                auto physical = self->physical_ ? *self->physical_->status() : std::nullopt;
                snapshot.workspace = self->workspaceCard_->snapshot(physical);
                if (physical && physical->kind() == displays::WorkspacePhysicalDisplay::Kind::independent)
                    snapshot.workspace.physicalSource = self->physicalSource(physical->displayID());
                // Copied from the snapshot just built, not read from the host again, so the card
                // and the rest of the dashboard agree.
                snapshot.workspace.captureAllowed = snapshot.captureAllowed;
                snapshot.workspace.sharingViewer = snapshot.sharingName.has_value();
                snapshot.workspace.inputAllowed = snapshot.inputAllowed;
                snapshot.workspace.browserShare = static_cast<bool>(*self->host_->published().browserShare);
                snapshot.workspace.windowMemory = self->windowMemory_->snapshot();
            }
            return snapshot;
        },
        std::move(deliver));
    // The publisher keeps these subscriptions itself. A strong pointer in their callbacks would
    // form a cycle and the publisher would never be freed.
    std::weak_ptr<SnapshotPublisher> weakPublisher = publisher_;
    publisher_->keep(host_->observeChanges([weakPublisher] {
        if (auto publisher = weakPublisher.lock()) publisher->changed();
    }));
    publisher_->keep(watchBrowserShare(*host_, [weakPublisher] {
        if (auto publisher = weakPublisher.lock()) publisher->changed();
    }));
    if (workspace_)
        workspace_->onChange = [weakPublisher] {
            if (auto publisher = weakPublisher.lock()) publisher->changed();
        };

    // Window memory and the workspace card can each ask whether the other is at work, here through
    // `workspaceBusy` and in `workspaceCoordinator` through `windowJobRunning`. Both look at the
    // moment of the call, so it does no harm that the card does not exist yet.
    WindowMemoryService::Coordinator memory;
    memory.workspaceBusy = [weak] {
        auto self = weak.lock();
        return self && self->workspaceCard_ && self->workspaceCard_->busy();
    };
    memory.inputAllowed = [weak] {
        auto self = weak.lock();
        return self && *self->host_->published().inputAllowed;
    };
    windowMemory_ = WindowMemoryService::make(queue_, std::move(memory));
    windowMemory_->onChange = [weakPublisher] {
        if (auto publisher = weakPublisher.lock()) publisher->changed();
    };
    if (workspace_) {
        workspaceCard_ = WorkspaceCardService::make(queue_, workspace_, nullptr, workspaceCoordinator());
        workspaceCard_->onChange = [weakPublisher] {
            if (auto publisher = weakPublisher.lock()) publisher->changed();
        };
    }
    // A change in the display setup asks the monitor for a new reading; the resulting status
    // change is what triggers a snapshot. Without a display provider `physical_` stays null, and
    // the methods that use it check for that.
    if (platform.displays) {
        displays_ = platform.displays;
        physical_ = windows::WorkspacePhysicalDisplayMonitor::make(queue_, *platform.displays);
        publisher_->keep(physical_->status().observe([weakPublisher](const auto&) {
            if (auto publisher = weakPublisher.lock()) publisher->changed();
        }));
        subscriptions_.push_back(platform.displays->observeChanges([weak] {
            // After `shutdown` the monitor is stopped and must not be asked to read again.
            if (auto self = weak.lock(); self && !self->shutDown_) self->physical_->refresh();
        }));
    }
    // Locking, losing the active session and sleep all interrupt window recovery. Unlocking or
    // waking falls to the default case, so an interrupted job is not resumed from here.
    if (platform.session)
        subscriptions_.push_back(platform.session->observe([weak](platform::SessionMonitor::Event event) {
            using Event = platform::SessionMonitor::Event;
            auto self = weak.lock();
            if (!self) return;
            switch (event) {
            case Event::screenIsLocked:
            case Event::sessionDidResignActive:
            case Event::willSleep:
            case Event::screensDidSleep: self->interruptWindowRecovery(); break;
            default: break;
            }
        }));
    // Losing the accessibility permission stops window recovery; getting it back, or the first value,
    // does nothing.
    inputAllowed_ = *host_->published().inputAllowed;
    subscriptions_.push_back(host_->published().inputAllowed.observe([weak](const bool& allowed) {
        auto self = weak.lock();
        if (!self) return;
        // The old value is read before it is overwritten, since only the step from true to false
        // counts: true then false interrupts, while false then false or false then true does not.
        // With no earlier value, `value_or` makes the new one count as unchanged.
        bool was = self->inputAllowed_.value_or(allowed);
        self->inputAllowed_ = allowed;
        if (was && !allowed) self->interruptWindowRecovery();
    }));
    publisher_->publish();
}

// The service owns the card, which is given these callbacks, so a strong pointer to the service in
// them could keep both alive for good. With the host gone, the notices do nothing and `isSharing`
// answers false.
WorkspaceCardService::Coordinator DashboardService::workspaceCoordinator() {
    std::weak_ptr<Host> weak = host_;
    WorkspaceCardService::Coordinator c;
    c.displayWillDisappear = [weak](platform::DisplayID display) {
        if (auto host = weak.lock()) host->workspaceDisplayWillDisappear(display);
    };
    c.displayDidAppear = [weak](platform::DisplayID display) {
        if (auto host = weak.lock()) host->workspaceDisplayDidAppear(display, std::nullopt);
    };
    c.refreshSources = [weak] {
        if (auto host = weak.lock()) host->sources().refresh();
    };
    // A display is shared while a live panel shows a source on it.
    c.isSharing = [weak](platform::DisplayID display) {
        auto host = weak.lock();
        if (!host) return false;
        const auto& published = host->published();
        // Goes from panel to source to display: if a panel shows source 7 and source 7 is on
        // display 2, the answer is true for 2 and false for 3. A panel whose source is no longer
        // in the list counts for no display.
        for (const auto& panel : *published.sharedPanels)
            for (const auto& source : *published.sources)
                if (source.id() == panel.sourceID && source.displayID() == display) return true;
        return false;
    };
    std::weak_ptr<DashboardService> self = weak_from_this();
    c.windowJobRunning = [self] {
        auto me = self.lock();
        return me && me->windowMemory_ && me->windowMemory_->running();
    };
    return c;
}

// Copies the host's published values, so the result can leave the queue without pointing back into
// the host's lists. `workspace` may be null, which leaves the display list empty. The card's own
// part is not filled here but by the builder in `start`.
DashboardSnapshot DashboardService::snapshotOf(const Host& host, const VirtualDisplayWorkspace* workspace) {
    const auto& published = host.published();
    DashboardSnapshot snapshot;
    snapshot.notice = *published.notice;
    snapshot.captureAllowed = *published.captureAllowed;
    snapshot.inputAllowed = *published.inputAllowed;
    snapshot.listening = *published.listening;
    snapshot.sharingName = *published.sharingName;
    for (const auto& panel : *published.sharedPanels)
        snapshot.sharedPanels.push_back({panel.id.rawValue(), panel.id.label(), panel.sourceLabel, panel.publishing});
    // Pairing is tested first; a request that is neither pairing nor for an additional panel keeps
    // the default kind and gets no panel label.
    if (const auto& approval = *published.approval) {
        DashboardSnapshot::Request request;
        request.name = approval->name;
        if (approval->isPairing()) {
            request.kind = DashboardSnapshot::Request::Kind::pairing;
        } else if (auto panel = approval->additionalPanel()) {
            request.kind = DashboardSnapshot::Request::Kind::additionalPanel;
            request.panelLabel = panel->label();
        }
        snapshot.approval = std::move(request);
    }
    for (const auto& device : *published.devices) snapshot.devices.push_back({device.id(), device.name()});
    // The UUID string is the identity the GUI sends back in `removeWorkspaceDisplays`, so both
    // directions must use the same form.
    if (workspace)
        for (const auto& display : workspace->displays())
            snapshot.workspaceDisplays.push_back({display.id.uuidString(), display.name()});
    snapshot.guest = guestSnapshotOf(host);
    snapshot.setup = setupSnapshotOf(host);
    copySharingState(host, snapshot);
    return snapshot;
}

// Only the first call has an effect. The flag is set before the monitor stops, and every later
// refresh checks it. The subscriptions remain, so their callbacks can still run afterwards.
void DashboardService::shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    if (physical_) physical_->stop();
    interruptWindowRecovery();
}

void DashboardService::stopSharing() {
    // The button showed while sharing; the share may have ended since.
    if (!host_->published().sharingName->has_value()) return;
    host_->stopSharing(false);
}

// The host wants the device itself, not its id, so the id is looked up in the current list.
void DashboardService::removeDevice(const std::string& deviceID) {
    const auto& devices = *host_->published().devices;
    auto found = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.id() == deviceID; });
    if (found == devices.end()) return;  // already gone
    host_->remove(*found);
}

// If the device was removed while the prompt was open, no approval is stored.
void DashboardService::rememberSystemAudio(const std::string& deviceID) {
    const auto& devices = *host_->published().devices;
    auto found = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.id() == deviceID; });
    if (found == devices.end()) return;
    host_->soundApprovals().rememberSystemAudio(*found);
}

void DashboardService::removeWorkspaceDisplays(const std::vector<std::string>& displayIDs) {
    if (workspaceCard_) workspaceCard_->removeDisplays(displayIDs);
}

bool DashboardService::removingDisplays() const { return workspaceCard_ && workspaceCard_->removing(); }

// Finds the first source on the display, or nothing if there is none. The last field tells whether
// that source is the one now selected.
std::optional<WorkspaceSnapshot::PhysicalSource> DashboardService::physicalSource(platform::DisplayID display) const {
    const auto& published = host_->published();
    for (const auto& source : *published.sources)
        if (source.displayID() == display)
            return WorkspaceSnapshot::PhysicalSource{
                source.id(),
                source.label([displays = displays_](std::uint32_t id) -> std::optional<std::string> {
                    auto screen = displays ? displays->display(id) : std::nullopt;
                    // An unknown screen and one with an empty name are treated alike: no name is
                    // offered, and the label has to do without it.
                    if (!screen || screen->name.empty()) return std::nullopt;
                    return screen->name;
                }),
                *published.sourceID == source.id()};
    return std::nullopt;
}

void DashboardService::choosePhysicalDisplay() {
    if (!physical_ || shutDown_) return;
    auto status = *physical_->status();
    if (!status || status->kind() != displays::WorkspacePhysicalDisplay::Kind::independent) return;
    auto display = status->displayID();
    auto source = physicalSource(display);
    if (!source) return;
    // Remembered for comparison when the reading arrives. If source 5 is selected at the press and
    // the user picks 8 meanwhile, 8 differs from 5 and the press is dropped.
    auto selected = *host_->published().sourceID;
    std::weak_ptr<Host> weak = host_;
    // The new reading decides; by then a share may have started or the user may have picked another
    // source, and a stale press must not undo that.
    physical_->refresh([weak, display, id = source->id, selected](const displays::WorkspacePhysicalDisplay& now) {
        auto host = weak.lock();
        if (!host) return;
        // The reading must still show the same display as independent; another display in its
        // place does not count.
        if (now.kind() != displays::WorkspacePhysicalDisplay::Kind::independent || now.displayID() != display) return;
        if (host->published().sharingName->has_value()) return;
        if (*host->published().sourceID != selected) return;
        // The choices are read afresh, and both id and display must match, so a source that has
        // gone or moved to another display is not selected.
        for (const auto& choice : host->sourceChoices())
            if (choice.id() == id && choice.displayID() == display) return host->sources().select(id);
    });
}

// Both users get the same recovery object: the window memory takes a copy of the pointer, and the
// card gets the original, so the move has to come second.
void DashboardService::setWindowRecovery(std::shared_ptr<windows::WorkspaceWindowRecovery> recovery) {
    windowMemory_->setRecovery(recovery);
    if (workspaceCard_) workspaceCard_->setWindowRecovery(std::move(recovery));
}

void DashboardService::recheckPhysicalDisplay() {
    if (physical_ && !shutDown_) physical_->refresh();
}

// Asks for a new reading each time the window is shown, so the card does not rest on one taken
// before it was hidden.
void DashboardService::windowShown() {
    if (physical_ && !shutDown_) physical_->refresh();
}

// Hiding the window interrupts window work but leaves sharing alone.
void DashboardService::windowClosed() { interruptWindowRecovery(); }

// The common end for shutdown, closing the window, lock or sleep, and a lost input permission. The
// counter rises on each call, whether or not a job is running.
void DashboardService::interruptWindowRecovery() {
    ++interruptions_;
    // The job clears its own marker when it ends; cancelling only asks it to stop.
    if (windowMemory_) windowMemory_->interrupt();
}

}  // namespace quendrift::ui
