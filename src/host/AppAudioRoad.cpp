/*
 * Moves captured application sound to a session's viewer, one packet per pass, over WebRTC or the
 * LAN stream. Enabling a listener opens the path: drain takes a packet from the capture, checks
 * that it may still go, sends it and posts the next pass. The session carries the shared state:
 * the scope says sound is offered, the listening flag says the viewer wants it, and the epoch ties
 * WebRTC packets to one request. Pausing keeps the scope, so the viewer can enable sound again,
 * while disabling clears it.
 */
#include "host/AppAudioRoad.hpp"

#include "core/WireFields.hpp"
#include "platform/Log.hpp"
#include "host/HostSession.hpp"
#include "transport/LanStream.hpp"
#include "webrtc/RTCHostPeer.hpp"

namespace quendrift {

namespace {

const Json soundOff{{"type", "appAudio"}, {"enabled", false}};

}  // namespace

// Stops the capture side alone; callers clear the session's listening flag and epoch themselves.
void AppAudioRoad::pause(Session& session) {
    if (session.capture) session.capture->setAppAudioListening(false);
}

// Goes through the queue instead of calling drain directly, so a run of packets neither nests
// calls nor holds up other queued work. The weak handles turn a late pass into a no-op.
void AppAudioRoad::postDrain(const std::shared_ptr<Session>& session) {
    std::weak_ptr<int> alive = alive_;
    std::weak_ptr<Session> weak = session;
    queue_.post([this, alive, weak] {
        auto session = weak.lock();
        if (alive.lock() && session) drain(session);
    });
}

void AppAudioRoad::follow(const std::shared_ptr<Session>& session) {
    auto* rtc = session->peer->webrtc();
    if (!rtc) return;
    std::weak_ptr<int> alive = alive_;
    std::weak_ptr<Session> weak = session;
    // Each handler acts only while the road lives and the session still belongs to the reporting peer.
    auto current = [alive, weak](const RTCHostPeer& peer) -> std::shared_ptr<Session> {
        auto session = weak.lock();
        if (!alive.lock() || !session || session->peer->webrtc() != &peer) return nullptr;
        return session;
    };
    rtc->onAppAudioWritable = [this, current](RTCHostPeer& peer) {
        if (auto session = current(peer)) postDrain(session);
    };
    rtc->onAppAudioUnavailable = [this, current](RTCHostPeer& peer) {
        if (auto session = current(peer)) disable(session, false);
    };
}

// State is cleared before the channel closes, so an unavailable report caused by the closing finds
// no scope and does nothing.
void AppAudioRoad::withdraw(const std::shared_ptr<Session>& session) {
    auto* rtc = session->peer->webrtc();
    if (!rtc || !session->appAudioScope) return;
    disable(session, false);
    rtc->closeAppAudioChannel();
}

void AppAudioRoad::drain(const std::shared_ptr<Session>& session) {
    if (!session->appAudioListening || session->appAudioWriting || !session->capture) return;
    // Held so that the check after the permission refresh can tell whether the session's capture
    // was replaced meanwhile.
    const std::shared_ptr<ScreenCapture> capture = session->capture;
    if (!coordinator_.canStream(session)) return;
    auto* rtc = session->peer->webrtc();
    if (rtc && !rtc->appAudioWritable()) return;  // the channel's writable report drains again
    auto packet = capture->takeAppAudioPacket();
    if (!packet) return;

    // From here on a packet that does not go is dropped, never put back.
    if (!coordinator_.screenAvailable()) {
        coordinator_.lock();
        return;
    }
    // The refresh can change session state, so the conditions tested above are tested again after
    // it.
    coordinator_.refreshPermissions();
    if (!session->appAudioListening || !coordinator_.canStream(session) || coordinator_.permissionMissing() ||
        session->capture != capture || !session->appAudioScope)
        return;
    if (!coordinator_.scopeIsCurrent(*session->appAudioScope)) {
        disable(session, true);
        return;
    }
    if (rtc) {
        if (!session->appAudioEpoch) return;
        // Advanced before sending: a stored 7 sends this packet as 8. A new epoch does not restart
        // the count here.
        ++session->appAudioSequence;
        rtc->sendAppAudio(*packet, *session->appAudioEpoch, session->appAudioSequence);
        postDrain(session);
        return;
    }
    auto* lan = session->peer->lan();
    if (!lan) return;
    // Set before the call, because a completion that ran inside it would otherwise be overwritten
    // and block all later passes.
    session->appAudioWriting = true;
    std::weak_ptr<int> alive = alive_;
    std::weak_ptr<Session> weak = session;
    lan->appAudio(*packet, [this, alive, weak] {
        auto session = weak.lock();
        if (!session) return;
        // Cleared even when the road is gone; just the next pass needs the road.
        session->appAudioWriting = false;
        if (alive.lock()) postDrain(session);
    });
}

void AppAudioRoad::disable(const std::shared_ptr<Session>& session, bool notify) {
    // The scope doubles as the "not yet disabled" mark, so a repeated call sends no second notice.
    if (!session->appAudioScope) return;
    session->appAudioScope.reset();
    session->usesRememberedAudio = false;
    if (session->workspaceReady) {
        // A replayed "ready" no longer offers sound.
        for (const char* key : {"appAudio", "appAudioScope", "appAudioAutoListen"})
            session->workspaceReady->message.erase(key);
    }
    session->appAudioListening = false;
    session->appAudioEpoch.reset();
    if (session->capture) {
        session->capture->setAppAudioListening(false);
        session->capture->stopAppAudio();
    }
    if (notify) session->peer->json(soundOff);
    if (coordinator_.isActive(session) && session->publishing) coordinator_.updateSharedPanels();
}

void AppAudioRoad::lose(const std::shared_ptr<Session>& session, const std::string& reason) {
    if (!session->appAudioScope) return;
    Log("app-audio").info("Sound switched off: ", reason);
    // Remembered past the disable, so a later request to enable is answered with "off" rather than
    // silence.
    session->appAudioUnavailable = true;
    disable(session, true);
}

// A viewer without the handoff ability loses sound entirely; others keep their scope and may
// enable it again.
void AppAudioRoad::handOff(const std::shared_ptr<Session>& session) {
    if (!session->peer->abilities().appAudioHandoff) {
        disable(session, true);
        return;
    }
    session->appAudioListening = false;
    session->appAudioEpoch.reset();
    pause(*session);
}

void AppAudioRoad::updateListener(const std::shared_ptr<Session>& session, const wire::Message& message) {
    auto primary = coordinator_.primary();
    auto enabled = message.boolean("enabled");
    if (enabled == true && !session->appAudioScope && session->appAudioUnavailable && coordinator_.isActive(session) &&
        session->publishing) {
        session->peer->json(soundOff);
        return;
    }
    if (!coordinator_.isActive(session) || !primary || !session->publishing || !session->appAudioScope || !enabled)
        return;
    // Switching off skips the streaming, handoff and revision checks below, so a stale request can
    // still silence a panel.
    if (!*enabled) {
        session->appAudioListening = false;
        session->appAudioEpoch.reset();
        pause(*session);
        return;
    }
    if (!coordinator_.canStream(session)) return;
    if (!primary->inputHandoff.allows(message.field("handoffEpoch"))) return;
    const bool independent = coordinator_.independentPanelAudio(*session);
    if (!independent && coordinator_.panelAudio(*session) &&
        !primary->allowsAudioFocus(message.field("focusRevision"), session->peer->id()))
        return;
    if (!coordinator_.scopeIsCurrent(*session->appAudioScope)) {
        disable(session, true);
        return;
    }
    // Stays empty for a LAN viewer, whose packets are sent without an epoch.
    std::optional<Uuid> epoch;
    if (const auto* rtc = session->peer->webrtc()) {
        if (!rtc->supportsAppAudio() || !rtc->appAudioChannelOpen()) return;
        auto text = message.string("epoch");
        epoch = text ? Uuid::parse(*text) : std::nullopt;
        if (!epoch || *epoch == Uuid()) return;  // the all-zero epoch names no stream
    }
    if (independent) {
        auto revision = message.integer("audioRevision");
        // Revisions must rise strictly across panels, as the primary session holds the last one:
        // after 5, a 5 or 4 is ignored and 6 is accepted. Checked last, so a request refused
        // earlier does not use up its revision.
        if (!revision || *revision <= primary->audioRevision) return;
        primary->audioRevision = *revision;
    }
    // One panel is heard at a time.
    for (const auto& other : coordinator_.sessions()) {
        if (other == session || !other->appAudioListening) continue;
        other->appAudioListening = false;
        other->appAudioEpoch.reset();
        pause(*other);
    }
    session->appAudioEpoch = epoch;
    session->appAudioListening = true;
    if (session->capture) session->capture->setAppAudioListening(true);
}

}  // namespace quendrift
