// The coordinator's entry to a panel on one of its own virtual displays: the wide request (reuse or
// make the one wide display), the display-creation request, and the start that checks, reserves the
// start for the viewer and runs the staged start with the coordinator's services.

#include "host/Host.hpp"
#include "host/displays/OwnedMirrorUpkeep.hpp"
#include "host/session/HostSession.hpp"
#include "host/displays/ViewerDisplayRemovals.hpp"

#include "host/Texts.hpp"
#include "host/share/Texts.hpp"
#include "host/start/VirtualDisplayStart.hpp"
#include "input/RemoteInput.hpp"
#include "webrtc/RTCHostPeer.hpp"
#include "windows/WorkspaceDisplayContents.hpp"
#include "windows/WorkspaceReturnedWindows.hpp"

namespace quendrift {

namespace {

// Applied to the peer once the start is reserved. The longer deadline below applies while a wide
// request waits for the user's answer, and startVirtualDisplay sets this one afresh when it takes
// the request on.
constexpr double virtualDisplayStartDeadline = 40;
constexpr double widePromptDeadline = 55;

}  // namespace

// Looks at the primary session and the additional ones, whether or not they are publishing yet. A
// source without a display ID compares unequal to a real display, and an empty session_ counts as
// not sharing.
bool Host::isSharingWorkspaceDisplay(DisplayID display) const {
    auto shows = [display](const std::shared_ptr<Session>& session) {
        return session && session->input()->source().displayID() == display;
    };
    if (shows(session_)) return true;
    for (const auto& [panel, session] : additionalSessions_)
        if (shows(session)) return true;
    return false;
}

// Judges the primary session, not the panel being added. Its workspace must be dynamic and its
// approved display must be known and unmirrored; a missing mapping is a refusal, not a pass.
bool Host::canCreateVirtualDisplay(const Session& session) const {
    auto workspace = wideWorkspace();
    if (!workspace || !workspace->isSupported() || !session.workspace().dynamic()) return false;
    const auto& mapping = session.input()->displayMapping();
    if (!mapping || mapping->mirroring != DisplayMirroring::independent()) return false;
    // A LAN peer qualifies at once. A WebRTC peer does so only when it is direct-only, and a peer
    // that is neither ends in a null rtc and a refusal.
    if (session.peer()->lan()) return true;
    const auto* rtc = session.peer()->webrtc();
    return rtc && rtc->directOnly();
}

// True only if panel, display row, display ID and epoch all equal what the session remembers.
// Suppose the session remembers epoch E1 and the display is made again under E2: a target with E1
// fails isCurrent, one with E2 differs from the remembered value, so neither passes.
bool Host::hasWideDisplayAffinity(const Session& session, WorkspacePanel panel,
                                  const Approval::VirtualDisplay& target) const {
    if (!target.existing || !target.epoch) return false;
    if (!workspaceDisplays_.isCurrent(target.existing->displayID, *target.epoch)) return false;
    return session.displays().wideAffinity() ==
           WideDisplayAffinity{panel, target.existing->id, target.existing->displayID, *target.epoch};
}

// Ends in one of three ways: the peer is refused, the start begins at once, or the request is
// published for the user to approve. The one wide display is reused if it exists, otherwise the
// target has no display and the start makes one.
void Host::requestWideDisplay(const std::shared_ptr<SessionPeer>& peer, const RegisteredDevice& device,
                              WorkspacePanel panel, const std::string& workspace, VirtualDisplayWorkspace::Mode mode,
                              bool mirror) {
    auto displays = wideWorkspace();
    // The order matters: session_ is tested before it is dereferenced, and validateSourceMapping
    // may itself stop the primary share before the refusal is sent.
    if (!session_ || !validateSourceMapping(session_) || !canCreateVirtualDisplay(*session_) || !displays) {
        fail(peer, texts::host::wideUnavailable, errorCode::source);
        return;
    }
    if (displays->isResizingWide()) {
        fail(peer, texts::host::wideResizing, errorCode::busy);
        return;
    }
    // Runs before the rows are read, so that a display it takes away is not picked below as the
    // one to reuse.
    viewerDisplayRemovals_->removeDisplaysViewersLeft();
    std::optional<VirtualDisplayWorkspace::Display> existing;
    for (const auto& row : displays->displays())
        if (row.mode.isWide()) {
            existing = row;
            break;
        }
    // A mirror request does not take over an unshared display made for a viewer. One that is being
    // shared gets past this test but is refused with the same answer by the reuse check below.
    if (mirror && existing && viewerDisplayRemovals_->isViewerMade(existing->id) && !isSharingWorkspaceDisplay(existing->displayID)) {
        fail(peer, texts::host::wideNotReusableNow, errorCode::busy);
        return;
    }
    std::optional<Uuid> epoch = existing ? workspaceDisplays_.epoch(existing->displayID) : std::nullopt;
    // Reuse needs the table and the live snapshot to agree on the epoch, and the observed mapping
    // to match the row's mode. A display without an epoch, without a snapshot or already shared is
    // refused as busy; no second wide display is made beside it.
    if (existing) {
        auto snapshot = currentDisplaySnapshot(existing->displayID);
        bool reusable = existing->available && epoch && !isSharingWorkspaceDisplay(existing->displayID) && snapshot &&
                        snapshot->workspaceEpoch == epoch && matchesVirtualDisplayMode(existing->mode, snapshot->mapping);
        if (!reusable) {
            fail(peer, texts::host::wideNotReusableNow, errorCode::busy);
            return;
        }
    }
    // Mirroring the physical display applies only to a display still to be made. With mirror true
    // and no existing row the flag stays true; with an existing row it becomes false and the
    // display is reused as it is.
    Approval::VirtualDisplay target{mode, existing, epoch, mirror && !existing};
    Approval::WideDisplay request{device, panel, workspace, target};
    // A new display, or the one this session already has affinity with for the same panel, starts
    // without a prompt. Another existing display needs the user's approval.
    if (!existing || hasWideDisplayAffinity(*session_, panel, target)) {
        startVirtualDisplay(peer, request, true);
        return;
    }
    // The approval carries the row and epoch read above, so the answer applies to the display
    // found now and not to whichever one a later lookup would return.
    published_.sourceID = std::nullopt;
    published_.approval = Approval{peer, device.name(), request};
    peer->deadline(widePromptDeadline);
    peer->json({{"type", "pending"}});
    bringToFront();
}

// Checks the primary session and its display again even after requestWideDisplay did, because a
// request may have waited for an approval in between. The automatic flag says that no prompt was
// shown.
void Host::startVirtualDisplay(const std::shared_ptr<SessionPeer>& peer, const Approval::WideDisplay& request,
                               bool automatic) {
    const auto& device = request.device;
    // Only one start is reserved at a time for the whole host, whichever panel it is for. A
    // pending approval, or a session already on the panel, refuses the request too.
    if (peer->closed() || shareStart_ || published_.approval->has_value() ||
        additionalSessions_.contains(request.panel)) {
        fail(peer, texts::share::panelBusy, errorCode::busy);
        return;
    }
    if (!checkShareAccess(peer, device, false)) return;
    if (!checkAdditionalWorkspace(peer, device, request.panel, request.workspace, false)) return;
    auto workspace = wideWorkspace();
    if (!session_ || !validateSourceMapping(session_) || !workspace || !canCreateVirtualDisplay(*session_)) {
        fail(peer, texts::host::virtualDisplayUnavailable, errorCode::source);
        return;
    }
    const auto mode = request.display.mode;
    // Only modes that are not wide are held to this: a panel that already has a pre-approved
    // display gets no new one. A wide request for the same panel passes.
    if (!mode.isWide()) {
        auto approved = workspaceApprovedPanels(*session_, std::nullopt);
        if (std::find(approved.begin(), approved.end(), request.panel.rawValue()) != approved.end()) {
            fail(peer, texts::host::panelHasPreapprovedDisplay, errorCode::source);
            return;
        }
    }
    // Reserved before the task is spawned, because checkCurrentRequest throws unless the
    // reservation belongs to this peer. The task is then stored in the same object.
    shareStart_.replace(StartingShare{peer, device.id()});
    peer->deadline(virtualDisplayStartDeadline);
    // A prompted wide request was already sent "pending" by requestWideDisplay, so only an
    // automatic start sends it here, with the reason.
    if (automatic) peer->json({{"type", "pending"}, {"reason", mode.isWide() ? "preparing-wide" : "preparing-display"}});

    VirtualDisplayStart::Request staged{mode, request.display.existing, request.display.epoch,
                                        request.display.mirrorsPhysical, automatic};
    shareStart_.virtualDisplay() =
        spawn(queue_, VirtualDisplayStart::run(staged, virtualDisplayStartServices(peer, session_, request, workspace)));
}

// Turns the coordinator into a set of callbacks for the staged start. They capture the primary
// session strongly, which keeps it alive and lets a later check tell whether session_ is still
// that same object.
VirtualDisplayStart::Services Host::virtualDisplayStartServices(const std::shared_ptr<SessionPeer>& peer,
                                                                const std::shared_ptr<Session>& primary,
                                                                const Approval::WideDisplay& request,
                                                                const std::shared_ptr<VirtualDisplayWorkspace>& workspace) {
    using Display = VirtualDisplayWorkspace::Display;
    using Mode = VirtualDisplayWorkspace::Mode;
    std::weak_ptr<Host> weak = weak_from_this();
    // The start holds the coordinator weakly: once it is gone, every step is a withdrawn request.
    auto host = [weak] {
        auto self = weak.lock();
        if (!self) throw CancellationError();
        return self;
    };
    // The request is only a reference, and the callbacks can run after the caller has returned, so
    // the parts they need are copied.
    const auto device = request.device;
    const auto panel = request.panel;
    const auto route = request.workspace;
    VirtualDisplayStart::Services s;
    // Throws CancellationError as soon as the request no longer stands, the same signal as a
    // vanished coordinator. It also throws once the panel has a session, so it is of use only
    // before begin has registered one.
    s.checkCurrentRequest = [host, peer, primary, device, panel, route] {
        auto self = host();
        if (peer->closed() || self->session_ != primary || self->published_.approval->has_value() ||
            !self->shareStart_.belongsTo(peer) || self->additionalSessions_.contains(panel))
            throw CancellationError();
        if (!self->checkShareAccess(peer, device, false) ||
            !self->checkAdditionalWorkspace(peer, device, panel, route, false) || !self->validateSourceMapping(primary))
            throw CancellationError();
    };
    s.hasAffinity = [host, primary, panel, target = request.display] {
        return host()->hasWideDisplayAffinity(*primary, panel, target);
    };
    s.displays = [workspace] { return workspace->displays(); };
    // Returned as a copy, so that a step which suspends holds no pointer into the table.
    s.live = [host](DisplayID display) -> std::optional<WorkspaceDisplays::Live> {
        if (const auto* live = host()->workspaceDisplays_.find(display)) return *live;
        return std::nullopt;
    };
    s.isSharing = [host](DisplayID display) { return host()->isSharingWorkspaceDisplay(display); };
    const auto mode = request.display.mode;
    const bool mirrorsPhysical = request.display.mirrorsPhysical;
    // The capture copies s as filled so far, so checkCurrentRequest must be assigned above this
    // line; otherwise the allocation would get an empty function. The captures live in the closure
    // and not in the coroutine's frame, so the services must outlive the running task.
    s.allocate = [host, workspace, mode, mirrorsPhysical, checks = s](
                     std::shared_ptr<std::optional<VirtualDisplayStart::Record>> record) -> Task<Display> {
        auto self = host();
        NativeDisplayAllocation::Services a;
        a.add = [workspace](Mode m, bool unseenSerial, VirtualDisplayWorkspace::Diagnose diagnose,
                            std::function<void()> authorize) -> Task<Display> {
            Task<Display> addition =
                workspace->addConfirmed(m, unseenSerial, std::move(diagnose), std::move(authorize), nullptr);
            auto made = co_await std::move(addition);
            co_return made;
        };
        a.retireSerial = [workspace](std::int64_t slot, Mode m) { workspace->retireSerial(slot, m); };
        // Takes the bounds from the coordinator's display snapshot, while displayBounds below asks
        // the platform's display list directly. Both give nullopt for a display they cannot find.
        a.sourceBounds = [host](DisplayID display) -> std::optional<Rect> {
            auto snapshot = host()->currentDisplaySnapshot(display);
            if (!snapshot) return std::nullopt;
            return snapshot->mapping.bounds;
        };
        a.displayBounds = [host](DisplayID display) -> std::optional<Rect> {
            auto shown = host()->platform_.displays->display(display);
            if (!shown) return std::nullopt;
            return shown->bounds;
        };
        a.windowsOn = [host](const Rect& bounds, const std::optional<Rect>& also) {
            return host()->windowsOnWorkspaceDisplay(bounds, also);
        };
        // Without a window server the record of windows is empty, and putBack below returns
        // without moving anything.
        a.snapshotWindows = [host] {
            auto self = host();
            if (!self->platform_.windowServer) return windows::WorkspaceReturnedWindows{};
            return windows::WorkspaceReturnedWindows::snapshot(*self->platform_.windowServer);
        };
        auto worker = self->queue_.makeSerialQueue("dev.quendrift.agent.returned-windows");
        // The record is taken by reference across a suspension, so the caller must keep it alive
        // until this task completes. The worker queue is made once per allocation and shared by
        // its calls.
        a.putBack = [host, worker](const windows::WorkspaceReturnedWindows& returned, Rect bounds) -> Task<void> {
            auto self = host();
            if (!self->platform_.windowServer) co_return;
            windows::WorkspaceReturnedWindows::Services through{self->queue_, worker, self->platform_.windowServer, {}};
            Task<void> putBack = returned.putBack(bounds, std::move(through));
            co_await std::move(putBack);
        };
        // One check serves both questions, since checkCurrentRequest also validates the primary's
        // approved display.
        a.checkCurrentRequest = checks.checkCurrentRequest;
        a.checkOriginalDisplayAuthorization = checks.checkCurrentRequest;
        a.epochOf = [host](DisplayID display) { return host()->workspaceDisplays_.epoch(display); };
        a.removeAllocation = [host](const VirtualDisplayStart::Record& made) {
            host()->removeRemoteAllocation(made.display, made.epoch, false);
        };
        // Read before the allocation stage is created, so the bounds describe the displays as they
        // were without the new one.
        auto physical = NativeDisplayAllocation::physicalBounds(*self->platform_.displays, mirrorsPhysical);
        Task<Display> stage = NativeDisplayAllocation::run(mode, physical, std::move(a), record);
        auto made = co_await std::move(stage);
        co_return made;
    };
    s.resize = [workspace](Display display, Mode m, std::function<void()> authorize,
                           std::function<Task<void>()> prepareShare) -> Task<Display> {
        Task<Display> resize = workspace->resizeWideConfirmed(display, m, std::move(authorize), std::move(prepareShare));
        auto resized = co_await std::move(resize);
        co_return resized;
    };
    s.setResizing = [host](std::optional<DisplayID> display) { host()->workspaceDisplays_.setResizing(display); };
    s.refreshSources = [host] { host()->sources_->refresh(true); };
    s.listSources = [host](std::optional<DisplayID> resized) -> Task<std::vector<CaptureSource>> {
        Task<CaptureListing> listing = host()->sources_->available(true, resized);
        auto listed = co_await std::move(listing);
        co_return listed.sources;
    };
    s.canAddSource = [host](const CaptureSource& source) { return host()->canAddWorkspaceSource(source); };
    s.snapshot = [host](DisplayID display) { return host()->currentDisplaySnapshot(display); };
    s.matchesMode = [](Mode m, const DisplayMapping& mapping) { return matchesVirtualDisplayMode(m, mapping); };
    s.suspendPrimaryForMirror = [host, primary] { host()->ownedMirrorUpkeep_->suspendPrimary(primary); };
    s.setOwnedMirrorSource = [host](DisplayID display) { host()->ownedMirror_->set(display); };
    s.mirrorPhysical = [workspace](const Uuid& id) { workspace->mirrorPhysical(id); };
    s.windowsOn = [host](const Rect& bounds) { return host()->windowsOnWorkspaceDisplay(bounds, std::nullopt); };
    // The outcome is read back from additionalSessions_: the start succeeded only if the panel now
    // has a session with this very peer. A session of another peer on that panel counts as
    // failure.
    s.begin = [host, peer, device, panel](const VirtualDisplayStart::Begin& begun) {
        auto self = host();
        SessionStart start(peer, device, begun.source);
        start.panel = panel;
        start.approvedDisplay = begun.approvedDisplay;
        // Set for a wide display only, with the same four parts that hasWideDisplayAffinity
        // compares.
        if (begun.wide) start.wideDisplayAffinity = WideDisplayAffinity{panel, begun.wide->id, begun.wide->displayID,
                                                                        begun.wide->epoch};
        start.unsharedAllocation = begun.unsharedAllocation;
        start.mirroredWide = begun.mirroredWide;
        self->begin(std::move(start));
        auto made = self->additionalSessions_.find(panel);
        return made != self->additionalSessions_.end() && made->second->peer() == peer;
    };
    // Uses the weak pointer directly, so a vanished coordinator gives true here instead of an
    // exception.
    s.withdrawn = [weak, peer] {
        auto self = weak.lock();
        return !self || peer->closed() || !self->shareStart_.belongsTo(peer);
    };
    s.fail = [host, peer](const std::string& text) { host()->fail(peer, text, errorCode::source); };
    // The clean-up runs after a withdrawal too, when the coordinator may be gone: then there is nothing to
    // tell, and the workspace's own removal at exit takes the display.
    s.endOwnedMirror = [weak](const std::optional<Display>& display) {
        if (auto self = weak.lock()) self->endOwnedMirror(display);
    };
    s.removeAllocation = [weak](const Display& display, const std::optional<Uuid>& epoch) {
        if (auto self = weak.lock()) self->removeRemoteAllocation(display, epoch, false);
    };
    // Releases the reservation only while it is still this peer's. If another viewer's start has
    // taken the slot since, a late clean-up leaves it alone.
    s.clearStartingShare = [weak, peer] {
        auto self = weak.lock();
        if (self && self->shareStart_.belongsTo(peer)) self->shareStart_.replace(std::nullopt);
    };
    return s;
}

}  // namespace quendrift
