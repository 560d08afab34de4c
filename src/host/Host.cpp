// The coordinator's construction, its 2-second tick and the permission refresh both run.

#include "host/browser/BrowserBridge.hpp"
#include "host/HostLinks.hpp"
#include "host/Host.hpp"
#include "host/session/HostSession.hpp"

#include "host/sound/AppAudioRoad.hpp"
#include "host/preapprovals/Preapprovals.hpp"
#include "host/displays/OwnedMirrorUpkeep.hpp"
#include "host/displays/ViewerDisplayRemovals.hpp"
#include "host/panels/PanelInput.hpp"
#include "input/RemoteInput.hpp"
#include "host/video/WorkspaceVideo.hpp"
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
    published_.lanDiscoveryEnabled.set(platform_.defaults->boolean(LocalNetwork::discoveryKey));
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
    localNetwork_->listen();
    relay_->configure();
    relay_->provisionIfNeeded();
    sources_->refresh(true);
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
    auto lan = localNetwork_->addresses();
    published_.address.setIfChanged(lan.empty() ? std::string() : lan.front().text());
    localNetwork_->updateDiscovery(lan);
    localNetwork_->updateVPN();
    updatePermissions();
    double now = queue_.now();
    // Before anything this tick may end: a share the tick stops still has its last interval written.
    for (const auto& session : sessions())
        if (session->readiness().publishing() && session->peer()->lan() && session->capture().current())
            session->capture().current()->reportFrameCounts(now, long(session->videoFlow().writing()),
                                                long(session->videoFlow().inFlight()));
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
        if (!session.readiness().publishing()) return false;
        double timeout = hostLimits::viewerSignalTimeout;
        if (auto* rtc = session.peer()->webrtc(); rtc && rtc->workspaceAwaitingViewer())
            timeout = RTCHostPeer::workspaceViewerSetupTimeout;
        return session.liveness().silentFor(timeout, now);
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
