// The Host's answers to its roads, and the making of the roads.

#include "host/HostLinks.hpp"

#include "host/browser/BrowserBridge.hpp"
#include "host/Host.hpp"
#include "host/displays/OwnedMirrorUpkeep.hpp"
#include "host/displays/ViewerDisplayRemovals.hpp"
#include "host/video/WorkspaceVideo.hpp"
#include "host/relay/RelayHost.hpp"
#include "input/RemoteInput.hpp"

namespace quendrift {

// Answers the questions and carries out the requests of the Host's roads by passing them to the
// coordinator, so a road needs to know only the links it is given. Host::makeRoads creates the one
// HostLinks before the roads and hands it to them by reference. Much of the shared state is in
// host_.published_: getters read it in place, and publish methods replace a value, in some cases
// only when it differs. Methods that concern the wide workspace ask for it on each call and have
// an answer ready for when there is none.
std::shared_ptr<HostSession> HostLinks::primary() const { return host_.session_; }
std::vector<std::shared_ptr<HostSession>> HostLinks::sessions() const { return host_.sessions(); }
std::shared_ptr<HostSession> HostLinks::panelSession(WorkspacePanel panel) const { return host_.panelSession(panel); }
bool HostLinks::isActive(const std::shared_ptr<HostSession>& session) const { return host_.isActive(session); }
bool HostLinks::screenAvailable() const { return host_.screenAvailable(); }
void HostLinks::notice(const std::string& text) { host_.published_.notice = text; }
void HostLinks::endBrowserShare() { host_.retireBrowserShare(nullptr); }
void HostLinks::lock() { host_.lock(); }
void HostLinks::refreshPermissions() { host_.refreshCaptureAndInputPermissions(); }
bool HostLinks::permissionMissing() const { return host_.missingPermission().has_value(); }
void HostLinks::updateSharedPanels() { host_.updateSharedPanels(); }
// The reference leads into the published list, which publishDevices and devicesLoaded replace, so
// copy whatever must outlast such a call.
const std::vector<RegisteredDevice>& HostLinks::devices() const { return *host_.published_.devices; }
void HostLinks::persist(std::vector<RegisteredDevice> devices) { host_.persist(std::move(devices)); }
const RemoteSettings& HostLinks::settings() const { return *host_.published_.remoteSettings; }
void HostLinks::relayStatus(const std::string& text) { host_.published_.relayStatus = text; }
bool HostLinks::validateSourceMapping(const std::shared_ptr<HostSession>& session) { return host_.validateSourceMapping(session); }
void HostLinks::prepareCapture(const std::shared_ptr<HostSession>& session) { host_.prepareCapture(session); }
bool HostLinks::sessionShows(platform::DisplayID display) const { return host_.isSharingWorkspaceDisplay(display); }
// Covers both stages of a share: an approval still waiting for its answer and a start already
// under way.
bool HostLinks::startOrPromptUnderWay() const { return host_.shareStart_ || host_.published_.approval->has_value(); }
void HostLinks::refreshSources() { host_.sources_->refresh(true); }

// Updates the permissions before asking, whereas permissionMissing asks without an update and
// captureAndInputAllowed just reads the two published flags.
bool HostLinks::permissionsGranted() {
    host_.updatePermissions();
    return !host_.missingPermission();
}

void HostLinks::handOffSound(const std::shared_ptr<HostSession>& session) { host_.appAudio_->handOff(session); }

bool HostLinks::displayIsCurrent(const std::shared_ptr<HostSession>& session) {
    return host_.validateSourceMapping(session);
}

std::optional<Point> HostLinks::cursor() const { return host_.platform_.displays->cursorLocation(); }

std::optional<PeerID> HostLinks::inputPeer() const { return host_.panelInput_->inputPeer(); }

bool HostLinks::scopeIsCurrent(const AppAudioScope& scope) const {
    return scope.isCurrent(*host_.platform_.windowOwners, *host_.platform_.displays);
}

bool HostLinks::panelAudio(const HostSession& session) const { return host_.workspaceSupportsPanelAudio(session); }

bool HostLinks::independentPanelAudio(const HostSession& session) const {
    return host_.workspaceSupportsIndependentPanelAudio(session);
}

bool HostLinks::captureAndInputAllowed() const {
    return *host_.published_.captureAllowed && *host_.published_.inputAllowed;
}

// The published ID is looked up again at each call, so the answer follows both the current pick
// and the catalogue's current sources.
std::optional<CaptureSource> HostLinks::pickedSource() const {
    return host_.sources_->selected(*host_.published_.sourceID);
}

std::optional<DisplaySourceSnapshot> HostLinks::currentDisplaySnapshot(platform::DisplayID display) const {
    return host_.currentDisplaySnapshot(display);
}

bool HostLinks::canPersistDisplayApproval(platform::DisplayID display) const {
    return host_.canPersistDisplayApproval(display);
}

std::optional<double> HostLinks::launchDate(std::int32_t pid) const {
    return host_.platform_.applications->launchDate(pid);
}

const std::vector<WorkspacePreapproval>& HostLinks::workspacePreapprovals() const {
    return *host_.published_.workspacePreapprovals;
}

void HostLinks::publishWorkspacePreapprovals(std::vector<WorkspacePreapproval> list) {
    host_.published_.workspacePreapprovals = std::move(list);
}

void HostLinks::stop(const std::string& reason, const std::string& code, bool immediate) {
    host_.stop(reason, code, immediate);
}

void HostLinks::stopPanel(const std::shared_ptr<HostSession>& session, const std::string& reason,
                            const std::string& code, bool immediate) {
    host_.stopAdditionalDisplay(session, reason, code, immediate);
}

// Publishes first, so that settings() already returns the new values while updateVPN runs.
void HostLinks::publishSettings(const RemoteSettings& settings) {
    host_.published_.remoteSettings = settings;
    host_.localNetwork_->updateVPN();
}

// A WebRTC viewer's prompt and its starting share end the same way: the peer closes at once, without a
// message, since the road the message would travel is the one going away.
void HostLinks::endSignalingUsers() {
    host_.retireBrowserShare(nullptr);
    // Only a session whose peer came over WebRTC is stopped; one on another road does not depend
    // on the signaling that is going away.
    if (host_.session_ && host_.session_->peer()->webrtc())
        host_.stop(texts::host::relayChanged, errorCode::ended, false);
    const auto& approval = *host_.published_.approval;
    if (approval && approval->peer->webrtc()) {
        // The peer is closed through the taken approval, not through the reference above, which
        // leads into published state that takeApproval may change.
        if (auto taken = host_.takeApproval()) taken->peer->close(true);
    }
    // The peer is examined through current() first, so that a start over another road is not taken
    // and goes on.
    if (host_.shareStart_ && host_.shareStart_.current()->peer->webrtc()) {
        if (auto starting = host_.shareStart_.take()) starting->peer->close(true);
    }
}

// The relay host's callbacks hold the coordinator weakly: a relay host that outlives it hands over no
// devices, no status and no probe answers, and closes the peers it still offers.
std::shared_ptr<RelayHost> HostLinks::startRelayHost(const RelayProfile& profile) {
    const auto& platform = host_.platform_;
    // Without an HTTPS client or a WebRTC engine the result is null. Callers must test for that
    // before closeRelayHost, which takes a reference.
    if (!platform.https || !platform.rtcEngine) {
        host_.lifecycle_.error("No relay host runs: this run has no HTTPS client or no WebRTC engine");
        return nullptr;
    }
    // weak_from_this is empty until a shared_ptr owns the Host, so a relay host started from the
    // Host's constructor would treat the coordinator as gone.
    std::weak_ptr<Host> weak = host_.weak_from_this();
    RelayHost::Callbacks callbacks;
    callbacks.devices = [weak] {
        auto self = weak.lock();
        return self ? *self->published_.devices : std::vector<RegisteredDevice>{};
    };
    callbacks.status = [weak](const std::string& text) {
        if (auto self = weak.lock()) self->published_.relayStatus = text;
    };
    // The weak pointer itself is passed on, so probeScreen has to deal with a coordinator that no
    // longer exists.
    callbacks.inspectDirectProbe = [weak](RegisteredDevice device) { return Host::probeScreen(weak, std::move(device)); };
    callbacks.offer = [weak](std::shared_ptr<RTCHostPeer> peer, RegisteredDevice device, bool resume) {
        auto self = weak.lock();
        if (!self) {
            peer->close();
            return;
        }
        self->acceptRelayOffer(peer, device, resume);
    };
    auto relayHost =
        RelayHost::make(RelayHost::Environment::of(host_.queue_, platform), profile, std::move(callbacks));
    // Starts only after the callbacks have been handed over, so the first offer or status text
    // already has somewhere to go.
    relayHost->start();
    return relayHost;
}

void HostLinks::closeRelayHost(RelayHost& relayHost) { relayHost.close(); }

void HostLinks::provisioningChanged() {
    // makeRoads assigns relay_ last, so a call that arrives while RelayRoad::make is still running
    // finds it null and has nothing to publish.
    if (!host_.relay_) return;
    host_.published_.relayProvisioning.setIfChanged(host_.relay_->provisioning());
    host_.published_.relayFailure.setIfChanged(host_.relay_->failure());
}

// ---- SoundApprovals ----

const std::optional<Approval>& HostLinks::pendingApproval() const { return *host_.published_.approval; }

bool HostLinks::workspaceAllowed(const SessionPeer& peer, const RegisteredDevice& device, WorkspacePanel panel,
                                 const std::string& workspace) const {
    return host_.checkWorkspace(peer, device, panel, workspace);
}

const RegisteredDevice* HostLinks::registered(const RegisteredDevice& device) const {
    return host_.registered(device);
}

// Changes the published list directly. Persist goes through the Host's storing instead, which can
// throw when the file cannot be written.
void HostLinks::publishDevices(std::vector<RegisteredDevice> devices) { host_.published_.devices = std::move(devices); }

void HostLinks::soundOff(const std::shared_ptr<HostSession>& session) { host_.appAudio_->disable(session, true); }

// ---- LocalNetwork ----

void HostLinks::devicesLoaded(std::vector<RegisteredDevice> devices) {
    std::vector<std::string> deviceIDs;
    // The IDs are gathered before the list is moved away, since afterwards its content can no
    // longer be relied on. With devices "a" and "b", restarted receives both IDs in that order.
    for (const auto& device : devices) deviceIDs.push_back(device.id());
    host_.published_.devices = std::move(devices);
    // Runs after the list is published, so whatever asks for devices() from here on finds the
    // loaded ones.
    host_.sessionResume_.restarted(deviceIDs);
}

bool HostLinks::listening() const { return *host_.published_.listening; }
bool HostLinks::discoveryEnabled() const { return *host_.published_.lanDiscoveryEnabled; }
// There is no separate flag: having an alias is what counts as advertised, so publishing nullopt
// as the alias turns this false.
bool HostLinks::advertised() const { return host_.published_.lanDiscoveryAlias->has_value(); }
void HostLinks::publishListening(bool listening) { host_.published_.listening = listening; }
void HostLinks::publishDiscoveryEnabled(bool enabled) { host_.published_.lanDiscoveryEnabled = enabled; }

void HostLinks::publishDiscoveryAlias(std::optional<std::string> alias) {
    host_.published_.lanDiscoveryAlias = std::move(alias);
}

void HostLinks::publishTicket(std::optional<PairingTicket> ticket) { host_.published_.ticket = std::move(ticket); }

void HostLinks::publishPairingProblem(std::optional<PairingProblem> problem) {
    host_.published_.pairingProblem = std::move(problem);
}

void HostLinks::publishVPNAddress(const std::string& address) { host_.published_.vpnAddress.setIfChanged(address); }

void HostLinks::viewerMessage(const std::shared_ptr<SessionPeer>& peer, const Json& message) {
    host_.handle(peer, message);
}

void HostLinks::viewerClosed(const std::shared_ptr<SessionPeer>& peer) { host_.peerClosed(peer); }
void HostLinks::tick() { host_.tick(); }

// ---- BrowserBridge ----

bool HostLinks::videoAllowed() {
    // The input permission is verified only when capture is allowed; with capture off the answer
    // is false without that call.
    return *host_.published_.captureAllowed && host_.verifyInputPermissionForVideo();
}

void HostLinks::updatePermissions() { host_.updatePermissions(); }

// Only what changed is announced: the bridge hands over its whole state after each change.
void HostLinks::publishBrowser(const BrowserBridge::State& state) {
    auto& published = host_.published_;
    published.browserShare.setIfChanged(state.share);
    published.browserScope.setIfChanged(state.scope);
    published.browserPreview.setIfChanged(state.preview);
    published.browserIsFrozen.setIfChanged(state.frozen);
    published.browserMarks.setIfChanged(state.marks);
    published.browserGuestPointer.setIfChanged(state.guestPointer);
}

// ---- SourceCatalogue ----

bool HostLinks::captureAllowed() const { return *host_.published_.captureAllowed; }

bool HostLinks::deviceApprovalWaits() const {
    const auto& approval = *host_.published_.approval;
    // A pending approval alone is not enough: it must also have a sharing device, so other prompts
    // give false.
    return approval && approval->sharingDevice();
}

const std::vector<CaptureSource>& HostLinks::offeredSources() const { return *host_.published_.sources; }
const std::optional<std::string>& HostLinks::pickedSourceID() const { return *host_.published_.sourceID; }
const std::optional<std::string>& HostLinks::listingError() const { return *host_.published_.sourceListingError; }
bool HostLinks::refreshingSources() const { return *host_.published_.refreshingSources; }
void HostLinks::publishSources(std::vector<CaptureSource> sources) { host_.published_.sources = std::move(sources); }

void HostLinks::publishLeftOutWindows(CaptureListing::LeftOut leftOut) {
    host_.published_.leftOutWindows = std::move(leftOut);
}

void HostLinks::publishPick(std::optional<std::string> id) { host_.published_.sourceID = std::move(id); }

void HostLinks::publishListingError(std::optional<std::string> error) {
    host_.published_.sourceListingError = std::move(error);
}

void HostLinks::publishRefreshing(bool refreshing) { host_.published_.refreshingSources = refreshing; }

// The roads call back into the coordinator only while it exists: the Host owns them, and the links
// they hold outlive them.
// ---- OwnedMirrorUpkeep ----

bool HostLinks::mappingMatchesLiveDisplay(const HostSession& session) const {
    return session.input()->mappingMatchesLiveDisplay(*host_.platform_.displays, *host_.ownedMirror_);
}

// False when there is no wide workspace as well as when the workspace has no mirror of its own.
bool HostLinks::ownedMirrorInForce() const {
    auto workspace = host_.wideWorkspace();
    return workspace && workspace->ownedMirror().has_value();
}

bool HostLinks::reassertOwnedMirror() {
    auto workspace = host_.wideWorkspace();
    // False can mean that there is no workspace or that the mirror could not be reasserted; the
    // caller cannot tell which.
    return workspace && workspace->reassertOwnedMirror();
}

void HostLinks::endPhysicalMirror() {
    auto workspace = host_.wideWorkspace();
    if (workspace && workspace->ownedMirror()) workspace->endPhysicalMirror();
    // Cleared even when no workspace or mirror was found. The source catalogue and the
    // preapprovals share this record and would otherwise go on reckoning with a mirror that has
    // ended.
    host_.ownedMirror_->set(std::nullopt);
}

void HostLinks::holdOwnedWide(platform::DisplayID wide) {
    // There is one slot, so a later display replaces an earlier one. Without a workspace the
    // display is not kept at all.
    if (auto workspace = host_.wideWorkspace()) workspace->heldOwnedWide = wide;
}

std::optional<platform::DisplayID> HostLinks::takeHeldOwnedWide() {
    auto workspace = host_.wideWorkspace();
    if (!workspace) return std::nullopt;
    auto held = workspace->heldOwnedWide;
    // Emptying the slot makes this a one-time handover: after holding display 7, the first call
    // returns 7 and the next returns nullopt.
    workspace->heldOwnedWide.reset();
    return held;
}

void HostLinks::workspaceDisplayWillDisappear(platform::DisplayID display) {
    try {
        // A failure is logged and goes no further, so the caller carries on as if the approvals
        // had been dropped.
        host_.workspaceDisplayWillDisappear(display);
    } catch (const std::exception& error) {
        Log("wide-display").error("The wide display's approvals could not be dropped: ", error.what());
    }
}

// One blocker is enough; the screen counts as free only when the list is empty.
bool HostLinks::screenBlocked() const { return !host_.published_.screenBlockers->empty(); }

bool HostLinks::verifyInputPermissionForVideo() { return host_.verifyInputPermissionForVideo(); }

void HostLinks::refreshWindowGeometry(const std::shared_ptr<HostSession>& session) {
    host_.updateWindowInputGeometry(session);
}

void HostLinks::observeWorkspacePressure(double now) { host_.observeWorkspacePressure(now); }

void HostLinks::changeDesktopFormatIfDrained(const std::shared_ptr<HostSession>& session) {
    host_.changeDesktopFormatIfDrained(session);
}

// Returns a copy of the row, so the caller can keep it while the workspace's list changes. An
// unknown ID and a missing workspace both give nullopt.
std::optional<VirtualDisplayWorkspaceTypes::Display> HostLinks::listedDisplay(const Uuid& id) const {
    auto workspace = host_.wideWorkspace();
    if (!workspace) return std::nullopt;
    for (const auto& row : workspace->displays())
        if (row.id == id) return row;
    return std::nullopt;
}

bool HostLinks::preapprovalHolds(platform::DisplayID display) const {
    for (const auto& preapproval : host_.preapprovals_->workspace())
        if (preapproval.displayID == display) return true;
    return false;
}

bool HostLinks::resizeRuns() const {
    auto workspace = host_.wideWorkspace();
    // Resizes are tracked in two places, the workspace displays and the wide workspace, and either
    // one counts. Without a workspace only the first is asked.
    return host_.workspaceDisplays_.resizing() || (workspace && workspace->isResizingWide());
}

// Unlike the owned mirror's upkeep, a removal that could not drop the display's approvals keeps the
// display and is tried again.
bool HostLinks::retireDisplay(platform::DisplayID display) {
    try {
        // The exception becomes the return value: true means the approvals are gone and the
        // removal may go ahead.
        host_.workspaceDisplayWillDisappear(display);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void HostLinks::removeBesideOwnedWide(const Uuid& id) {
    if (auto workspace = host_.wideWorkspace()) host_.removeBesideOwnedWide(id, *workspace);
}

// The roads keep references to the links, so links_ must come first. It is passed twice where a
// road takes two separate sets of links.
void Host::makeRoads() {
    links_ = std::make_unique<HostLinks>(*this);
    localNetwork_ = LocalNetwork::make(
        LocalNetwork::Environment{queue_, platform_.network, platform_.interfaces, platform_.defaults, configuration_.files,
                                  deviceFile_, configuration_.port, configuration_.localBind, label_,
                                  configuration_.loadIdentity},
        *links_, *links_);
    sources_ = SourceCatalogue::make(SourceCatalogue::Environment{queue_, platform_.captureKit, platform_.applications,
                                                                  platform_.windowOwners, platform_.displays, ownedMirror_, workspaceDisplays_},
                                     *links_);
    // ownedMirror_ is dereferenced here, so it must be set before makeRoads runs. The catalogue
    // above receives the same object, which lets both see one mirror state.
    preapprovals_ = std::make_unique<Preapprovals>(*platform_.displays, *ownedMirror_, workspaceDisplays_, *links_,
                                                   *links_);
    appAudio_ = std::make_unique<AppAudioRoad>(queue_, *links_, *links_);
    soundApprovals_ = std::make_unique<SoundApprovals>(*platform_.applications, *links_, *links_);
    workspaceVideo_ = std::make_unique<WorkspaceVideo>();
    videoDelivery_ = VideoDelivery::make(queue_, *links_, *links_);
    panelInput_ = std::make_unique<PanelInput>(*links_, *links_);
    // The HTTPS client and the WebRTC engine may be missing in a run, as startRelayHost allows
    // for, and are handed on here without a test.
    browser_ = BrowserBridge::make(
        BrowserBridge::Environment{queue_, platform_.displays, platform_.https, platform_.rtcEngine, platform_.interfaces},
        *links_, *links_);

    ownedMirrorUpkeep_ = OwnedMirrorUpkeep::make(queue_, *links_, *links_);
    viewerDisplayRemovals_ = ViewerDisplayRemovals::make(queue_, *links_);

    // Passes on the functions, not their results, so the road can read the built-in server's
    // endpoint, pin and bearer afresh when it needs them.
    RelayRoad::DefaultServer defaults{configuration_.defaultSignal, configuration_.defaultSignalPin,
                                      configuration_.hostKeyBearer};
    relay_ = RelayRoad::make(queue_, configuration_.files, platform_.https, std::move(defaults), *links_);
}

}  // namespace quendrift
