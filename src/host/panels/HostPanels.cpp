// What moves between a viewer's panels once they run, besides input (PanelInput's): a WebRTC panel's
// readiness, which its viewer may have missed and asks for again.

#include "host/Host.hpp"
#include "host/session/HostSession.hpp"
#include "host/panels/RouteGate.hpp"

#include "core/WireFields.hpp"
#include "host/sound/AppAudioRoad.hpp"
#include "host/panels/PanelInput.hpp"
#include "host/share/limits.hpp"
#include "webrtc/RTCHostPeer.hpp"

namespace quendrift {

std::optional<bool> Host::boolean(const Json* value) { return wire::boolean(value); }

// Any failed condition ends the call without an answer: the viewer may ask again.
void Host::replayWorkspaceReady(const std::shared_ptr<Session>& session) {
    // The cache of an earlier capture is never replayed.
    const auto& cached = session->readiness().ready();
    if (!session->readiness().publishing() || !cached || cached->captureRevision != session->capture().revision()) return;
    auto* rtc = session->peer()->webrtc();
    if (!rtc || !rtc->workspaceOffer().supportsReadyRequest || !rtc->hasVerifiedDirectRoute()) return;
    if (!session_ || !session_->readiness().publishing() || !session_->workspace().identifier()) return;
    const bool primary = session->panel() == WorkspacePanel::primary;
    if (primary) {
        if (!registered(session->device())) return;
    } else {
        const auto& workspace = rtc->workspaceOffer().workspace;
        if (!workspace || workspaceRoute(*session->peer(), session->device(), session->panel(), *workspace) !=
                              RTCHostPeer::DirectRouteAvailability::verified)
            return;
    }
    updatePermissions();
    if (!isActive(session) || missingPermission() || !screenAvailable()) return;
    if (!primary && !RouteGate::panelMayAct(*session->peer(), session_ ? session_->peer().get() : nullptr)) return;

    const double now = queue_.now();
    if (!session->readiness().takeReplay(now, shareLimits::workspaceReadyReplaySpacing)) return;

    // What the workspace may use now, not what it could when the capture started; the cache stays.
    Json message = session->readiness().ready()->message;
    if (session->workspace().dynamic()) {
        session->workspace().offerPanels(workspacePanelCapacity(*session));
        message["workspacePanels"] = session->workspace().panelCount();
        if (workspaceDisplays_.resizing())
            message.erase("workspaceApprovedPanels");
        else
            message["workspaceApprovedPanels"] = workspaceApprovedPanels(*session, session->displays().initialWorkspaceDisplayIDs());
    }
    if (rtc->enqueueWorkspaceReady(message) && session->capture().current()) session->capture().current()->requestKeyFrame(0);
}

// Each request checks, when it runs, that the share and its capture are still the ones confirmed: a
// share that ended or restarted its capture meanwhile gets no extra key frames.
void Host::replayVideoForConfirmedViewer(const std::shared_ptr<Session>& session) {
    if (!session->capture().current()) return;
    std::weak_ptr<Host> weakHost = weak_from_this();
    std::weak_ptr<Session> weakSession = session;
    std::weak_ptr<ScreenCapture> weakCapture = session->capture().current();
    for (double delay : shareLimits::confirmedViewerKeyFrames) {
        queue_.after(delay, [weakHost, weakSession, weakCapture] {
            auto host = weakHost.lock();
            auto session = weakSession.lock();
            auto capture = weakCapture.lock();
            if (!host || !session || !capture || session->capture().current() != capture) return;
            if (!session->readiness().publishing() || !host->isActive(session)) return;
            capture->requestKeyFrame(0);
        });
    }
}

}  // namespace quendrift
