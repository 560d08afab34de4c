// The viewer's input and keyboard focus within a session: which panel an event acts on, the checks it
// passes on the way, and the hand-over to the session's remote input.

#include "host/Host.hpp"
#include "host/session/HostSession.hpp"

#include "core/WireFields.hpp"
#include "host/sound/AppAudioRoad.hpp"
#include "host/panels/PanelInput.hpp"
#include "host/panels/RouteGate.hpp"
#include "input/RemoteInput.hpp"
#include "webrtc/RTCHostPeer.hpp"

namespace quendrift {

namespace {

bool awaitingViewer(const SessionPeer& peer) {
    const auto* rtc = peer.webrtc();
    return rtc && rtc->workspaceAwaitingViewer();
}

// Kinds that act where the keyboard focus is, not at a pointer position.
bool keyboardKind(const std::optional<std::string>& kind) {
    return kind == "gesture" || kind == "inputLanguage" || kind == "rawKey" || kind == "key" || kind == "text";
}

const Json absent = Json(Json::value_t::discarded);

}  // namespace

// Every check is made again after the steps that can end sessions (the permission refresh, the source
// checks of the drag targets), so an event never acts for a session that left on the way.
void Host::applyInput(const std::shared_ptr<Session>& session, const wire::Message& message,
                      const std::optional<DisplayMapping>& mappingAtEntry) {
    if (awaitingViewer(*session->peer())) return;
    // The mapping the gate's checks left in place must be the one the handling began with.
    if (session->input()->displayMapping() != mappingAtEntry) return;
    if (!session_ || !session_->inputHandoff().allows(message.field("handoffEpoch"))) return;
    const PeerID peerID = session->peer()->id();
    if (!session->readiness().publishing() || panelInput_->inputPeer() != peerID) return;
    refreshCaptureAndInputPermissions();
    if (missingPermission() || !isActive(session)) return;

    const Json& json = message.json();
    const auto kind = message.string("kind");
    auto target = panelInput_->pointerSession(session, json);
    std::vector<Rect> dragTargets;
    if (kind == "move" && target->input()->isDisplay()) {
        for (const auto& other : sessions()) {
            if (other == target || !other->input()->isDisplay() || !other->readiness().publishing() || RouteGate::blocked(*other->peer()))
                continue;
            // A display held for the owned mirror may show its rectangle on another display by now.
            if (other->input()->holdsMappingForOwnedMirror) continue;
            if (!validateSourceMapping(other)) continue;
            if (auto bounds = other->input()->approvedDisplayBounds()) dragTargets.push_back(*bounds);
        }
    }
    auto stillHolds = [this, peerID](const std::shared_ptr<Session>& s, const std::shared_ptr<Session>& t) {
        return isActive(s) && s->readiness().publishing() && panelInput_->inputPeer() == peerID && isActive(t) && t->readiness().publishing();
    };
    if (!stillHolds(session, target)) return;

    const PeerID owner = target == session ? peerID : target->peer()->id();
    if (panelInput_->pointerPeer() != owner) {
        panelInput_->setPointerPeer(owner);
        updateWorkspaceCadence(queue_.now());
    }

    if (!session->input()->isDisplay()) {
        auto geometry = updateWindowInputGeometry(session);
        if ((kind == "position" && message.has("positionFrame")) || kind == "move") {
            session->windowInput().forgetLegacyPosition();
        } else if (kind == "position") {
            const Json* x = message.field("x");
            const Json* y = message.field("y");
            session->windowInput().noteLegacyPosition(x ? *x : absent, y ? *y : absent);
        }
        if (RemoteInput::usesVideoPosition(json)) {
            applyWindowPosition(json, session, geometry);
            return;
        }
        if (kind == "scroll" && session->windowInput().legacyPosition()) {
            const auto& [x, y] = *session->windowInput().legacyPosition();
            if (x.is_discarded() || y.is_discarded()) return;
            Json anchored = json;
            anchored["anchorX"] = x;
            anchored["anchorY"] = y;
            applyWindowPosition(anchored, session, geometry);
            return;
        }
    }

    RemoteInput::Application application;
    if (keyboardKind(kind)) {
        std::weak_ptr<Host> weakHost = weak_from_this();
        std::weak_ptr<Session> weakSession = session;
        std::weak_ptr<Session> weakTarget = target;
        application.isCurrent = [weakHost, weakSession, weakTarget, stillHolds] {
            auto host = weakHost.lock();
            auto s = weakSession.lock();
            auto t = weakTarget.lock();
            return host && s && t && host->screenAvailable() && stillHolds(s, t);
        };
    } else {
        application.dragTargets = std::move(dragTargets);
    }
    target->input()->apply(json, std::move(application));
}

// A positioned event on a shared window acts only while the frame it was aimed at shows the window as
// it is now.
void Host::applyWindowPosition(const Json& message, const std::shared_ptr<Session>& session,
                               const std::optional<WindowGeometrySnapshot>& geometry) {
    if (!geometry || !session->capture().current()) return;
    const auto* rtc = session->peer()->webrtc();
    auto policy = WindowInputFrames::identityPolicy(session->peer()->lan() != nullptr,
                                                    rtc && rtc->providesWindowPosition());
    auto frame = message.find("positionFrame");
    const Json* frameID = frame == message.end() ? nullptr : &*frame;
    if (!session->windowInput().permits(frameID, policy, *geometry)) return;
    RemoteInput::Application application;
    application.windowGeometry = geometry->geometry;
    application.isCurrent = windowGeometryCheck(session, *geometry, frameID != nullptr);
    session->input()->apply(message, std::move(application));
}

// Which panel takes the keyboard. Revisions, once the viewer uses them, only grow; a repeat from the
// holder is answered again.
void Host::moveFocus(const std::shared_ptr<Session>& session, const wire::Message& message) {
    if (awaitingViewer(*session->peer())) return;
    auto primary = session_;
    if (!session->readiness().publishing() || !primary || !primary->workspace().identifier()) return;
    if (!primary->inputHandoff().allows(message.field("handoffEpoch"))) return;
    const bool panelAudio = workspaceSupportsPanelAudio(*primary);
    if (panelAudio && !message.has("focusRevision")) return;
    refreshCaptureAndInputPermissions();
    if (missingPermission() || session_ != primary || !isActive(session)) return;

    const PeerID peerID = session->peer()->id();
    auto change = primary->focusChange(message.field("focusRevision"), peerID);
    using Kind = Session::FocusChange::Kind;
    if (change.kind == Kind::rejected) return;
    if (change.kind == Kind::accepted) {
        // Sound that follows the focus stops with it.
        if (panelAudio) {
            for (const auto& each : sessions()) {
                if (!each->sound().listening() || workspaceSupportsIndependentPanelAudio(*each)) continue;
                each->sound().stopListening();
                AppAudioRoad::pause(*each);
            }
        }
        for (const auto& each : sessions()) each->input()->releaseButtons();
        panelInput_->setInputPeer(peerID);
        updateWorkspaceCadence(queue_.now());
        session->input()->focusWindow();
        if (!change.revision) return;
    } else if (panelInput_->inputPeer() != peerID) {
        return;
    }
    if (message.boolean("workspaceFocusAck") == true)
        session->peer()->json(Json{{"type", "focusAck"}, {"focusRevision", *change.revision}});
}

}  // namespace quendrift
