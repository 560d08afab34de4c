/*
 * Settles who holds input between a viewer and the people at the computer, and which of a device's
 * panels applies a pointer event. A hand-off is accepted on the first panel only, yet it reaches
 * the sound and held buttons of the other sessions in the directory before its acknowledgement
 * goes out. Pointer routing keeps nothing between calls: it reads the sessions, their held buttons
 * and the cursor, and returns one session.
 */
#include "host/panels/PanelInput.hpp"

#include "core/WireFields.hpp"
#include "host/session/HostSession.hpp"
#include "host/panels/RouteGate.hpp"
#include "host/Texts.hpp"
#include "input/RemoteInput.hpp"
#include "webrtc/RTCHostPeer.hpp"

namespace quendrift {

void PanelInput::handoff(const std::shared_ptr<Session>& session, const wire::Message& message) {
    if (session != sessions_.primary() || !session->readiness().publishing()) return;
    auto revision = InputHandoff::wireInteger(message.field("revision"));
    auto enabled = message.boolean("enabled");
    if (!revision || *revision < 1 || !enabled) return;
    // A missing permission leaves the request unanswered.
    if (!coordinator_.permissionsGranted() || session != sessions_.primary()) return;

    auto& handoff = session->inputHandoff();
    // With revision 5 recorded as disabled, a repeat of 5 disabled goes on to the release and the
    // acknowledgement, 5 enabled is dropped as contradictory, 4 is stale, and 6 begins a new
    // hand-off. Repeats skip the branch that begins one, so sound and the browser share are not
    // ended a second time.
    if (*revision < handoff.revision()) return;
    if (*revision == handoff.revision()) {
        if (*enabled != handoff.requestedEnabled()) return;
    } else {
        if (!*enabled) coordinator_.endBrowserShare();
        for (const auto& other : sessions_.sessions())
            if (other->sound().allowed()) coordinator_.handOffSound(other);
        handoff.begin(*revision, *enabled);
    }

    // Nothing is acknowledged while a button may still be down on the computer: the viewer's repeat of
    // the same request tries the release again.
    if (handoff.releasePending()) {
        bool released = true;
        // The release stands before the && so that a failure on one session does not keep the
        // remaining sessions from letting go of their buttons.
        for (const auto& other : sessions_.sessions()) released = other->input()->releaseButtons() && released;
        if (!released) return;
        handoff.buttonsReleased();
    }

    const Json ack{{"type", "handoffAck"}, {"revision", *revision}, {"enabled", *enabled}};
    if (auto* rtc = session->peer()->webrtc()) {
        // A refused enqueue leaves the hand-off unmarked, so it does not count as answered when no
        // acknowledgement was queued.
        if (rtc->enqueueControl(ack)) handoff.answered();
    } else if (!session->peer()->closed()) {
        session->peer()->json(ack);
        handoff.answered();
    }
}

bool PanelInput::isCandidate(const std::shared_ptr<Session>& other) const {
    if (!sessions_.isActive(other) || !other->readiness().publishing()) return false;
    if (RouteGate::blocked(*other->peer())) return false;
    return coordinator_.displayIsCurrent(other);
}

// A drag stays on the panel where it started; otherwise the pointer's place decides.
std::shared_ptr<PanelInput::Session> PanelInput::pointerSession(const std::shared_ptr<Session>& session,
                                                                const Json& message) const {
    if (!session->input()->source().displayID() || RemoteInput::usesVideoPosition(message)) return session;
    std::vector<std::shared_ptr<Session>> candidates;
    for (const auto& other : sessions_.sessions()) {
        if (other == session || !other->input()->source().displayID()) continue;
        if (other->device().id() != session->device().id()) continue;
        if (!isCandidate(other) || !other->input()->approvedDisplayBounds()) continue;
        candidates.push_back(other);
    }
    if (candidates.empty() || session->input()->holdsButton()) return session;
    for (const auto& candidate : candidates)
        if (candidate->input()->holdsButton()) return candidate;

    auto cursor = coordinator_.cursor();
    if (!cursor) return session;
    const auto inside = [&](const Session& s) {
        // Half-open, so that the edge between two displays belongs to one of them.
        auto bounds = s.input()->approvedDisplayBounds();
        if (!bounds || bounds->isNull()) return false;
        const Rect b = bounds->standardized();
        // With one display spanning x from 0 to 1920 and its neighbour starting at 1920, a cursor
        // at x = 1920 is only in the neighbour.
        return cursor->x >= b.minX() && cursor->x < b.maxX() && cursor->y >= b.minY() && cursor->y < b.maxY();
    };
    if (inside(*session)) return session;
    // Checked again right before use, because asking whether a display is current may itself end a
    // panel.
    for (const auto& candidate : candidates)
        if (inside(*candidate) && isCandidate(candidate)) return candidate;
    return session;
}

}  // namespace quendrift
