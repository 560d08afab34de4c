// The control messages of a viewer whose session runs: the gate every one of them passes (an
// acknowledgement first, then the screen, the source and the route), the heartbeat, key-frame requests,
// panel visibility and the viewer's own disconnect. Input and focus are in HostInput.cpp; the input
// hand-off and the ready replay in HostPanels.cpp.

#include "host/Host.hpp"
#include "host/session/HostSession.hpp"
#include "host/panels/PanelInput.hpp"

#include "host/sound/AppAudioRoad.hpp"
#include "host/panels/RouteGate.hpp"
#include "host/video/WorkspaceVideo.hpp"
#include "core/WireFields.hpp"
#include "host/share/Texts.hpp"
#include "host/share/limits.hpp"
#include "host/video/VideoDelivery.hpp"
#include "input/RemoteInput.hpp"
#include "transport/LanStream.hpp"
#include "webrtc/RTCHostPeer.hpp"


namespace quendrift {

// Sends each viewer message through one chain: acknowledgement, screen, source mapping, route,
// then the handler for its type. A message stopped by a check gets no reply here, while a type the
// chain does not know closes the connection. Pings keep the session's liveness and the peer's
// deadline fresh and collect the pong from the session and workspace state. The first panel, held
// in session_, decides for the others: they act only while its mapping validates, and its
// disconnect goes to stop() where theirs ends one display.
void Host::handleInSession(const std::shared_ptr<Session>& session, const std::string& type,
                           const wire::Message& message) {
    // Acknowledgements count even while the screen is unavailable.
    if (type == "ack") {
        // A sequence that is missing or does not fit 32 bits falls through to the later "ack"
        // branch, so it is dropped there instead of closing the connection at the end of the
        // chain.
        if (auto sequence = message.exactNumber<std::uint32_t>("sequence")) {
            videoDelivery_->acknowledge(*sequence, session);
            return;
        }
    }
    if (!screenAvailable()) {
        lock();
        return;
    }
    // Copied before the validation below, so that applyInput gets the mapping that stood when the
    // message arrived.
    const auto mappingAtEntry = session->input()->displayMapping();
    // A further panel needs a first panel with a valid mapping before its own mapping is looked
    // at; the first panel skips this and is checked once, on the next line.
    if (session->panel() != WorkspacePanel::primary && (!session_ || !validateSourceMapping(session_))) return;
    if (!validateSourceMapping(session)) return;
    if (!workspaceRouteIsCurrent(session)) return;

    if (type == "handoffInput") return panelInput_->handoff(session, message);
    if (type == "listenAppAudio") return appAudio_->updateListener(session, message);
    if (type == "input") return applyInput(session, message, mappingAtEntry);
    if (type == "focus") return moveFocus(session, message);
    if (type == "workspaceVisibility") return updateWorkspaceVisibility(session, message);
    if (type == "workspaceReadyRequest") {
        if (message.json().size() == 1) replayWorkspaceReady(session);  // nothing besides "type"
        return;
    }
    if (type == "ping") return answerPing(session, message);
    if (type == "ack") return;  // without a usable sequence
    if (type == "keyframe") {
        // The flow decides by the current time whether the request counts; a refused one is
        // dropped without an answer.
        if (session->videoFlow().takeKeyFrameRequest(queue_.now())) videoDelivery_->resync(session);
        return;
    }
    if (type == "disconnect") {
        // Recorded before the session is stopped. Only an explicit true counts, so a disconnect
        // without the field leaves automatic resume allowed.
        if (message.boolean("userInitiated") == true) blockAutomaticResume(*session);
        if (session == session_)
            stop(texts::share::viewerDisconnected, errorCode::ended, true);
        else if (isActive(session))
            stopAdditionalDisplay(session, texts::share::viewerDisconnected, errorCode::ended, true);
        return;
    }
    session->peer()->close(true);  // no place in a session
}

// The heartbeat keeps the viewer's connection and the session alive, and the answer tells the viewer
// what its workspace may use now.
void Host::answerPing(const std::shared_ptr<Session>& session, const wire::Message& message) {
    auto* rtc = session->peer()->webrtc();
    // The order of the tests matters: a heartbeat is confirmed only for a WebRTC session that
    // already publishes, and the video is replayed only when that confirmation returns true.
    if (rtc && session->readiness().publishing() && rtc->confirmWorkspaceViewerHeartbeat()) replayVideoForConfirmedViewer(session);
    // Must come before the cadence, pressure and reduction steps below, which read lastSignal()
    // and so work with the time of this ping.
    session->liveness().signalled(queue_.now());
    session->peer()->deadline(shareLimits::viewerPingDeadline);
    // Only the first panel's ping sets owner call support; a ping there without ownerCall equal to
    // 1 withdraws it.
    if (session == session_) {
        session->liveness().noteOwnerCall(message.integer("ownerCall") == 1);
        published_.ownerCallViewerAvailable.setIfChanged(session->liveness().ownerCallSupported());
    }
    const WorkspaceVideo::Panels panels{session_, additionalSessions_, panelInput_->inputPeer(), panelInput_->pointerPeer(), vpnPeers_};
    const bool severalPanels = WorkspaceVideo::hasPublishedWorkspacePanels(panels);
    if (const Json* feedback = message.object("videoFeedback"); rtc && session->readiness().publishing() && feedback) {
        // With a single publishing panel the initial limit is always allowed; with several it
        // waits until the background limit has settled.
        bool allowInitialLimit = !severalPanels || workspaceVideo_->cadence().backgroundLimitHasSettled(session->liveness().lastSignal());
        if (rtc->adaptVideo(*feedback, allowInitialLimit)) observeWorkspacePressure(session->liveness().lastSignal());
    }
    Json pong{{"type", "pong"}, {"time", message.exactNumber<std::int64_t>("time").value_or(0)}};
    if (session == session_ && session->readiness().publishing() && message.integer("keyboardVersion") == 1)
        pong["keyboard"] = "physical-v1";
    if (session->workspace().identifier()) pong["workspaceReduced"] = severalPanels && workspaceVideo_->reduced(session->liveness().lastSignal());
    if (session->workspace().dynamic()) {
        // The offer is made before the count is read, so the pong carries the number as it stands
        // after this offer.
        session->workspace().offerPanels(workspacePanelCapacity(*session));
        pong["workspacePanels"] = session->workspace().panelCount();
        const auto* rtc = session->peer()->webrtc();
        // During a resize the field is left out. Otherwise a LAN viewer gets it on any panel, a
        // WebRTC viewer only on the first panel and only over a direct route.
        bool approvedPanels = !workspaceDisplays_.resizing() && (!rtc || (session == session_ && rtc->directOnly()));
        if (approvedPanels) pong["workspaceApprovedPanels"] = workspaceApprovedPanels(*session, std::nullopt);
    }
    bool lan = session->peer()->lan() != nullptr;
    if (lan && session->panel() == WorkspacePanel::primary && message.exactNumber<int>("remoteVersion") == 1)
        pong.update(localNetwork_->connectionDetails(*session->peer()));
    session->peer()->json(pong);
}

// Which panels the viewer shows: kept on the first panel, and every panel's ceiling follows at once.
void Host::updateWorkspaceVisibility(const std::shared_ptr<Session>& session, const wire::Message& message) {
    // Reports from further panels, or before the first one publishes, are ignored.
    if (session != session_ || !session->readiness().publishing() || !session->workspace().identifier()) return;
    const double now = queue_.now();
    auto visibility = session->workspace().reportedVisibility(message.field("visible"), now);
    if (!visibility) return;
    refreshCaptureAndInputPermissions();
    // Checked again after the refresh, so visibility is never stored on a session that is no
    // longer the first panel.
    if (missingPermission() || session_ != session) return;
    session->workspace().show(*visibility);
    updateWorkspaceCadence(now);
}

// A stop of the first panel is recorded for the device, a stop of a further panel only for that
// panel. The stoppedPanels entry is what later refuses a resume of that panel in preapprovedStart.
void Host::blockAutomaticResume(const Session& session) {
    if (session.panel() == WorkspacePanel::primary)
        sessionResume_.explicitlyStopped(session.device().id());
    else
        sessionResume_.stoppedPanels()[session.device().id()].insert(session.panel());
}

bool Host::workspaceRouteIsCurrent(const std::shared_ptr<Session>& session) const {
    if (session->panel() == WorkspacePanel::primary) return true;
    return RouteGate::panelMayAct(*session->peer(), session_ ? session_->peer().get() : nullptr);
}

}  // namespace quendrift
