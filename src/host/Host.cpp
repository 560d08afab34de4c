// The coordinator's construction, its 2-second tick and the permission refresh both run.

#include "host/BrowserBridge.hpp"
#include "host/HostSession.hpp"

#include "host/AppAudioRoad.hpp"
#include "host/Preapprovals.hpp"
#include "host/OwnedMirrorUpkeep.hpp"
#include "host/ViewerDisplayRemovals.hpp"
#include "host/PanelInput.hpp"
#include "input/RemoteInput.hpp"
#include "host/WorkspaceVideo.hpp"
#include "host/relay/RelayHost.hpp"
#include "host/relay/RelayRoad.hpp"

#include "host/Texts.hpp"
#include "platform/Clock.hpp"
#include "transport/LanStream.hpp"
#include "webrtc/RTCHostPeer.hpp"

namespace quendrift {

std::shared_ptr<Host> Host::make(MainQueue& queue, platform::Platform platform, Configuration configuration) {
    std::shared_ptr<Host> host(new Host(queue, std::move(platform), std::move(configuration)));
    host->start();
    return host;
}

Host::Host(MainQueue& queue, platform::Platform platform, Configuration configuration)
    : queue_(queue), platform_(std::move(platform)), configuration_(std::move(configuration)) {
    published_.lanDiscoveryEnabled.set(platform_.defaults->boolean(lanDiscoveryKey));
    published_.loginStatus.set(platform_.loginItems->status());
    label_ = platform_.computerName->localizedName().value_or(texts::host::defaultComputerName);
    deviceFile_ = configuration_.files.file(RegisteredDevice::fileName);

    auto permissions = platform_.permissions;
    readCapturePermission_ = configuration_.readCapturePermission
                                 ? configuration_.readCapturePermission
                                 : [permissions] { return permissions->screenRecordingAllowed(); };
    readInputPermission_ = configuration_.readInputPermission
                               ? configuration_.readInputPermission
                               : [permissions] { return permissions->accessibilityTrusted(); };
}

Host::~Host() = default;

// The order matters: observers before the timer, settings before permissions, permissions before the
// listener (whose first tick reads them), and the listing of sources last.
void Host::start() {
    makeRoads();
    observeSystem();
    std::weak_ptr<Host> weak = weak_from_this();
    timer_ = RepeatingTimer(queue_, hostLimits::tickInterval, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
    loadRemoteFile();
    updatePermissions();
    listen();
    relay_->configure();
    provisionRelayIfNeeded();
    refreshSources(true);
}

// The roads call back into the coordinator only while it exists: the Host owns them.
void Host::makeRoads() {
    Preapprovals::Coordinator approvals;
    approvals.screenAvailable = [this] { return screenAvailable(); };
    approvals.pickedSource = [this] { return selectedSource(*published_.sourceID); };
    approvals.panelSession = [this](WorkspacePanel panel) { return panelSession(panel); };
    approvals.isActive = [this](const std::shared_ptr<Session>& session) { return isActive(session); };
    approvals.currentDisplaySnapshot = [this](DisplayID display) { return currentDisplaySnapshot(display); };
    approvals.canPersistDisplayApproval = [this](DisplayID display) { return canPersistDisplayApproval(display); };
    approvals.launchDate = [applications = platform_.applications](std::int32_t pid) {
        return applications->launchDate(pid);
    };
    approvals.persist = [this](std::vector<RegisteredDevice> devices) { persist(std::move(devices)); };
    approvals.stop = [this](const std::string& reason, const std::string& code, bool immediate) {
        stop(reason, code, immediate);
    };
    approvals.stopPanel = [this](const std::shared_ptr<Session>& session, const std::string& reason,
                                 const std::string& code, bool immediate) {
        stopAdditionalDisplay(session, reason, code, immediate);
    };
    preapprovals_ = std::make_unique<Preapprovals>(published_, *platform_.displays, *ownedMirror_,
                                                   workspaceDisplays_, std::move(approvals));

    AppAudioRoad::Coordinator sound;
    sound.screenAvailable = [this] { return screenAvailable(); };
    sound.lock = [this] { lock(); };
    sound.refreshPermissions = [this] { refreshCaptureAndInputPermissions(); };
    sound.permissionMissing = [this] { return missingPermission().has_value(); };
    sound.canStream = [this](const std::shared_ptr<Session>& session) { return canStreamAppAudio(session); };
    sound.isActive = [this](const std::shared_ptr<Session>& session) { return isActive(session); };
    sound.scopeIsCurrent = [this](const AppAudioScope& scope) {
        return scope.isCurrent(*platform_.windowOwners, *platform_.displays);
    };
    sound.updateSharedPanels = [this] { updateSharedPanels(); };
    sound.primary = [this] { return session_; };
    sound.sessions = [this] { return sessions(); };
    sound.panelAudio = [this](const Session& session) { return workspaceSupportsPanelAudio(session); };
    sound.independentPanelAudio = [this](const Session& session) {
        return workspaceSupportsIndependentPanelAudio(session);
    };
    appAudio_ = std::make_unique<AppAudioRoad>(queue_, std::move(sound));
    workspaceVideo_ = std::make_unique<WorkspaceVideo>();

    PanelInput::Coordinator input;
    input.primary = [this] { return session_; };
    input.sessions = [this] { return sessions(); };
    input.isActive = [this](const std::shared_ptr<Session>& session) { return isActive(session); };
    input.permissionsGranted = [this] {
        updatePermissions();
        return !missingPermission();
    };
    input.endBrowserShare = [this] { retireBrowserShare(nullptr); };
    input.handOffSound = [this](const std::shared_ptr<Session>& session) { appAudio_->handOff(session); };
    input.displayIsCurrent = [this](const std::shared_ptr<Session>& session) { return validateSourceMapping(session); };
    input.cursor = [this] { return platform_.displays->cursorLocation(); };
    panelInput_ = std::make_unique<PanelInput>(std::move(input));
    browser_ = std::make_unique<BrowserBridge>(*this);

    OwnedMirrorUpkeep::Coordinator upkeep;
    upkeep.primary = [this] { return session_; };
    upkeep.panel = [this](WorkspacePanel panel) -> std::shared_ptr<Session> {
        auto found = additionalSessions_.find(panel);
        return found == additionalSessions_.end() ? nullptr : found->second;
    };
    upkeep.isActive = [this](const std::shared_ptr<Session>& session) { return isActive(session); };
    upkeep.validateSourceMapping = [this](const std::shared_ptr<Session>& session) {
        return validateSourceMapping(session);
    };
    upkeep.prepareCapture = [this](const std::shared_ptr<Session>& session) { prepareCapture(session); };
    upkeep.mappingMatchesLiveDisplay = [this](const Session& session) {
        return session.input->mappingMatchesLiveDisplay(*platform_.displays, *ownedMirror_);
    };
    upkeep.ownedMirrorInForce = [this] {
        auto workspace = wideWorkspace();
        return workspace && workspace->ownedMirror().has_value();
    };
    upkeep.reassertOwnedMirror = [this] {
        auto workspace = wideWorkspace();
        return workspace && workspace->reassertOwnedMirror();
    };
    upkeep.takeHeldOwnedWide = [this]() -> std::optional<DisplayID> {
        auto workspace = wideWorkspace();
        if (!workspace) return std::nullopt;
        auto held = workspace->heldOwnedWide;
        workspace->heldOwnedWide.reset();
        return held;
    };
    upkeep.workspaceDisplayWillDisappear = [this](DisplayID display) {
        try {
            workspaceDisplayWillDisappear(display);
        } catch (const std::exception& error) {
            Log("wide-display").error("The wide display's approvals could not be dropped: ", error.what());
        }
    };
    ownedMirrorUpkeep_ = OwnedMirrorUpkeep::make(queue_, std::move(upkeep));
    viewerDisplayRemovals_ = ViewerDisplayRemovals::make(
        queue_, {[this](const Uuid& id) { return removeViewerMadeDisplay(id); },
                 [this](const Uuid& id) { return viewerMadeDisplays_.contains(id); }});

    // The relay host's callbacks hold the coordinator weakly: a relay host that outlives it hands over no
    // devices, no status and no probe answers, and closes the peers it still offers.
    RelayRoad::Coordinator relay;
    relay.settings = [this]() -> const RemoteSettings& { return *published_.remoteSettings; };
    relay.publish = [this](const RemoteSettings& settings) {
        published_.remoteSettings = settings;
        updateVPN();
    };
    relay.notice = [this](const std::string& text) { published_.notice = text; };
    relay.status = [this](const std::string& text) { published_.relayStatus = text; };
    // A WebRTC viewer's prompt and its starting share end the same way: the peer closes at once, without
    // a message, since the road the message would travel is the one going away.
    relay.endSignalingUsers = [this] {
        retireBrowserShare(nullptr);
        if (session_ && session_->peer->webrtc()) stop(texts::host::relayChanged, errorCode::ended, false);
        const auto& approval = *published_.approval;
        if (approval && approval->peer->webrtc()) {
            if (auto taken = takeApproval()) taken->peer->close(true);
        }
        if (shareStart_ && shareStart_.current()->peer->webrtc()) {
            if (auto starting = shareStart_.take()) starting->peer->close(true);
        }
    };
    relay.startRelayHost = [this](const RelayProfile& profile) -> std::shared_ptr<RelayHost> {
        if (!platform_.https || !platform_.rtcEngine) {
            lifecycle_.error("No relay host runs: this run has no HTTPS client or no WebRTC engine");
            return nullptr;
        }
        std::weak_ptr<Host> weak = weak_from_this();
        RelayHost::Callbacks callbacks;
        callbacks.devices = [weak] {
            auto self = weak.lock();
            return self ? *self->published_.devices : std::vector<RegisteredDevice>{};
        };
        callbacks.status = [weak](const std::string& text) {
            if (auto self = weak.lock()) self->published_.relayStatus = text;
        };
        callbacks.inspectDirectProbe = [weak](RegisteredDevice device) { return probeScreen(weak, std::move(device)); };
        callbacks.offer = [weak](std::shared_ptr<RTCHostPeer> peer, RegisteredDevice device, bool resume) {
            auto self = weak.lock();
            if (!self) {
                peer->close();
                return;
            }
            self->acceptRelayOffer(peer, device, resume);
        };
        auto relayHost = RelayHost::make(RelayHost::Environment::of(queue_, platform_), profile, std::move(callbacks));
        relayHost->start();
        return relayHost;
    };
    relay.closeRelayHost = [](RelayHost& relayHost) { relayHost.close(); };
    relay.provisioningChanged = [this] {
        if (!relay_) return;
        published_.relayProvisioning.setIfChanged(relay_->provisioning());
        published_.relayFailure.setIfChanged(relay_->failure());
    };
    RelayRoad::DefaultServer defaults{configuration_.defaultSignal, configuration_.defaultSignalPin,
                                      configuration_.hostKeyBearer};
    relay_ = RelayRoad::make(queue_, configuration_.files, platform_.https, std::move(defaults), std::move(relay));
}

// Session and workspace notifications first, then the display changes that stand for the screen
// parameters changing.
void Host::observeSystem() {
    std::weak_ptr<Host> weak = weak_from_this();
    sessionEvents_ = platform_.session->observe([weak](platform::SessionMonitor::Event event) {
        if (auto self = weak.lock()) self->workspaceEvent(event);
    });
    displayChanges_ = platform_.displays->observeChanges([weak] {
        if (auto self = weak.lock()) self->screenParametersChanged();
    });
}

void Host::loadRemoteFile() {
    auto path = configuration_.files.file(RemoteSettings::fileName);
    std::error_code error;
    bool present = std::filesystem::exists(path, error);
    auto loaded = quendrift::loadRemoteSettings(configuration_.files, clock::wallSinceReferenceDate());
    if (loaded.problem) {
        // The defaults stay; the damaged file is kept aside rather than overwritten by the next save.
        lifecycle_.error("remote.json could not be read, the default network settings apply: ", *loaded.problem,
                         loaded.keptAside ? "; kept as " + loaded.keptAside->filename().string() : "");
        return;
    }
    if (present) published_.remoteSettings = loaded.settings;
}

void Host::tick() {
    auto lan = lanAddresses();
    published_.address.setIfChanged(lan.empty() ? std::string() : lan.front().text());
    updateLANDiscovery(lan);
    updateVPN();
    updatePermissions();
    double now = queue_.now();
    // Before anything this tick may end: a share the tick stops still has its last interval written.
    for (const auto& session : sessions())
        if (session->publishing && session->peer->lan() && session->capture)
            session->capture->reportFrameCounts(now, long(session->writing), long(session->inFlight.size()));
    if (screenAvailable()) {
        tickViewers(now);
        return;
    }
    if (published_.ticket->has_value() || published_.approval->has_value() || shareStart_ || session_) lock();
}

// Ends viewers that stopped pinging or whose video acknowledgements expired. A session that is not
// publishing yet is never ended here, and a last signal exactly the time-out old survives this tick.
void Host::tickViewers(double now) {
    auto quiet = [now](const Session& session) {
        if (!session.publishing) return false;
        double timeout = hostLimits::viewerSignalTimeout;
        if (auto* rtc = session.peer->webrtc(); rtc && rtc->workspaceAwaitingViewer())
            timeout = RTCHostPeer::workspaceViewerSetupTimeout;
        return now - session.lastSignal > timeout;
    };
    if (session_) {
        if (quiet(*session_)) {
            stop(texts::host::viewerSignalLost, errorCode::network, false);
            return;
        }
        if (videoAckExpired(*session_, now)) {
            stop(texts::host::primaryVideoUnacknowledged, errorCode::network, false);
            return;
        }
    }
    auto snapshot = additionalSessions_;
    for (const auto& [panel, session] : snapshot) {
        std::optional<std::string> message;
        if (quiet(*session))
            message = panel.label() + texts::host::panelSignalLostSuffix;
        else if (videoAckExpired(*session, now))
            message = panel.label() + texts::host::panelVideoUnacknowledgedSuffix;
        if (!message) continue;
        auto stored = additionalSessions_.find(panel);
        if (stored != additionalSessions_.end() && stored->second == session)
            stopAdditionalDisplay(session, *message, errorCode::network, false);
    }
    updateWorkspaceCadence(now);
}

void Host::updatePermissions() {
    applyPermissionState(readCapturePermission_(), readInputPermission_());
    published_.loginStatus.setIfChanged(platform_.loginItems->status());
}

}  // namespace quendrift
