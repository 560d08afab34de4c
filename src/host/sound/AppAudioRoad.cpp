/*
 * Carries sound from a capture to a viewer in a loop that feeds itself: updateListener admits the
 * viewer and lets the capture queue packets, drain sends one, and the send arranges the next drain
 * by a post. Conditions can change between packets, so drain asks canStream again for each one.
 * Stopping either ends only the listening, so the viewer may ask again, or goes through disable,
 * which ends the session's permission. The capture has a listening switch of its own beside the
 * session's state, and the two must change together.
 */
#include "host/sound/AppAudioRoad.hpp"

#include "core/WireFields.hpp"
#include "platform/Log.hpp"
#include "host/session/HostSession.hpp"
#include "host/panels/RouteGate.hpp"
#include "host/Texts.hpp"
#include "transport/LanStream.hpp"
#include "webrtc/RTCHostPeer.hpp"

namespace quendrift {

namespace {

const Json soundOff{{"type", "appAudio"}, {"enabled", false}};

}  // namespace

// Reaches only the capture; callers end the session's own listening state first, with
// stopListening.
void AppAudioRoad::pause(Session& session) {
    if (session.capture().current()) session.capture().current()->setAppAudioListening(false);
}

void AppAudioRoad::postDrain(const std::shared_ptr<Session>& session) {
    std::weak_ptr<int> alive = alive_;
    std::weak_ptr<Session> weak = session;
    // The alive check must pass before drain touches the road, because the post can outlive it;
    // the weak session keeps a queued drain from prolonging a share.
    queue_.post([this, alive, weak] {
        auto session = weak.lock();
        if (alive.lock() && session) drain(session);
    });
}

void AppAudioRoad::follow(const std::shared_ptr<Session>& session) {
    auto* rtc = session->peer()->webrtc();
    if (!rtc) return;
    std::weak_ptr<int> alive = alive_;
    std::weak_ptr<Session> weak = session;
    // Each handler acts only while the road lives and the session still belongs to the reporting peer.
    auto current = [alive, weak](const RTCHostPeer& peer) -> std::shared_ptr<Session> {
        auto session = weak.lock();
        if (!alive.lock() || !session || session->peer()->webrtc() != &peer) return nullptr;
        return session;
    };
    // Posts instead of draining directly, so that no packet is sent from inside the peer's own
    // callback.
    rtc->onAppAudioWritable = [this, current](RTCHostPeer& peer) {
        if (auto session = current(peer)) postDrain(session);
    };
    rtc->onAppAudioUnavailable = [this, current](RTCHostPeer& peer) {
        if (auto session = current(peer)) disable(session, false);
    };
}

void AppAudioRoad::withdraw(const std::shared_ptr<Session>& session) {
    auto* rtc = session->peer()->webrtc();
    if (!rtc || !session->sound().allowed()) return;
    // Sound goes off before the channel closes, so a close reported through onAppAudioUnavailable
    // comes after the switch-off.
    disable(session, false);
    rtc->closeAppAudioChannel();
}

bool AppAudioRoad::canStream(const std::shared_ptr<Session>& session) const {
    auto primary = sessions_.primary();
    if (!primary || !primary->readiness().publishing()) return false;
    if (!primary->inputHandoff().settled()) return false;
    if (!session->readiness().publishing() || !sessions_.isActive(session)) return false;
    if (session->peer()->closed()) return false;
    const bool panelAudio = coordinator_.panelAudio(*session);
    // Without panel sound the first panel needs no further check, and any other panel is refused.
    if (session == primary && !panelAudio) return true;
    if (!panelAudio) return false;
    // While the people at the computer have input, inputPeer() is empty and equals no peer's id,
    // so only independent panel sound passes.
    if (coordinator_.inputPeer() != session->peer()->id() && !coordinator_.independentPanelAudio(*session)) return false;
    const auto* rtc = session->peer()->webrtc();
    if (!rtc) return true;
    if (session->panel() != WorkspacePanel::primary && !RouteGate::panelMayAct(*session->peer(), primary->peer().get()))
        return false;
    return !rtc->workspaceAwaitingViewer();
}

void AppAudioRoad::drain(const std::shared_ptr<Session>& session) {
    if (!session->sound().listening() || session->sound().writing() || !session->capture().current()) return;
    // Keeps this capture alive and comparable: the permission refresh below may end or replace the
    // session's capture, and a packet from the old one must not go out.
    const std::shared_ptr<ScreenCapture> capture = session->capture().current();
    if (!canStream(session)) return;
    auto* rtc = session->peer()->webrtc();
    if (rtc && !rtc->appAudioWritable()) return;  // the channel's writable report drains again
    auto packet = capture->takeAppAudioPacket();
    if (!packet) return;

    // From here on a packet that does not go is dropped, never put back.
    if (!coordinator_.screenAvailable()) {
        coordinator_.lock();
        return;
    }
    coordinator_.refreshPermissions();
    // Repeats the earlier checks because refreshPermissions may have changed their answers.
    // allowed() also has to hold before the scope is dereferenced below.
    auto& sound = session->sound();
    if (!sound.listening() || !canStream(session) || coordinator_.permissionMissing() ||
        session->capture().current() != capture || !sound.allowed())
        return;
    if (!coordinator_.scopeIsCurrent(*sound.scope())) {
        disable(session, true);
        return;
    }
    if (rtc) {
        if (!sound.epoch()) return;
        // Taken after the last check that can drop the packet, so dropped packets use up no
        // sequence number.
        const auto sequence = sound.nextSequence();
        rtc->sendAppAudio(*packet, *sound.epoch(), sequence);
        postDrain(session);
        return;
    }
    auto* lan = session->peer()->lan();
    if (!lan) return;
    // Marked before the call because a refused packet completes at once; marked afterwards, the
    // write would look unfinished for good and block later drains.
    sound.writeStarted();
    std::weak_ptr<int> alive = alive_;
    std::weak_ptr<Session> weak = session;
    lan->appAudio(*packet, [this, alive, weak] {
        auto session = weak.lock();
        if (!session) return;
        // Recorded even when the road is gone, since the write state belongs to the session; only
        // the next drain needs the road.
        session->sound().writeCompleted();
        if (alive.lock()) postDrain(session);
    });
}

// A second call stops at the allowed() check, so the viewer is told at most once and the panels
// are not updated again.
void AppAudioRoad::disable(const std::shared_ptr<Session>& session, bool notify) {
    if (!session->sound().allowed()) return;
    session->sound().switchOff();
    // A replayed "ready" no longer offers sound.
    for (const char* key : {"appAudio", "appAudioScope", "appAudioAutoListen"}) session->readiness().forgetReadyField(key);
    if (session->capture().current()) {
        session->capture().current()->setAppAudioListening(false);
        session->capture().current()->stopAppAudio();
    }
    if (notify) session->peer()->json(soundOff);
    if (sessions_.isActive(session) && session->readiness().publishing()) coordinator_.updateSharedPanels();
}

void AppAudioRoad::lose(const std::shared_ptr<Session>& session, const std::string& reason) {
    if (!session->sound().allowed()) return;
    Log("app-audio").info("Sound switched off: ", reason);
    // Makes updateListener answer a later listen with soundOff. After a plain disable the mark is
    // not set here, and such a listen gets no answer.
    session->sound().markUnavailable();
    disable(session, true);
}

void AppAudioRoad::handOff(const std::shared_ptr<Session>& session) {
    if (!session->peer()->abilities().appAudioHandoff) {
        disable(session, true);
        return;
    }
    // The permission stays, so the viewer can listen again through updateListener once canStream
    // holds.
    session->sound().stopListening();
    pause(*session);
}

void AppAudioRoad::updateListener(const std::shared_ptr<Session>& session, const wire::Message& message) {
    auto primary = sessions_.primary();
    auto enabled = message.boolean("enabled");
    if (enabled == true && !session->sound().allowed() && session->sound().unavailable() && sessions_.isActive(session) &&
        session->readiness().publishing()) {
        session->peer()->json(soundOff);
        return;
    }
    if (!sessions_.isActive(session) || !primary || !session->readiness().publishing() || !session->sound().allowed() || !enabled)
        return;
    // Switching off comes before the stream, handoff and epoch checks, so a viewer that may no
    // longer stream can still stop listening.
    if (!*enabled) {
        session->sound().stopListening();
        pause(*session);
        return;
    }
    if (!canStream(session)) return;
    if (!primary->inputHandoff().allows(message.field("handoffEpoch"))) return;
    const bool independent = coordinator_.independentPanelAudio(*session);
    // Shared panel sound follows the audio focus, so the request must carry a focus revision the
    // first panel accepts for this peer; independent sound skips this.
    if (!independent && coordinator_.panelAudio(*session) &&
        !primary->allowsAudioFocus(message.field("focusRevision"), session->peer()->id()))
        return;
    if (!coordinator_.scopeIsCurrent(*session->sound().scope())) {
        disable(session, true);
        return;
    }
    std::optional<Uuid> epoch;
    if (const auto* rtc = session->peer()->webrtc()) {
        if (!rtc->supportsAppAudio() || !rtc->appAudioChannelOpen()) return;
        auto text = message.string("epoch");
        epoch = text ? Uuid::parse(*text) : std::nullopt;
        if (!epoch || *epoch == Uuid()) return;  // the all-zero epoch names no stream
    }
    if (independent) {
        auto revision = message.integer("audioRevision");
        // The revision is checked against the first panel's sound, whichever panel asks, and comes
        // after the other checks, so a request they refuse never reaches it.
        if (!revision || !primary->sound().takeListenRevision(*revision)) return;
    }
    // One panel is heard at a time.
    for (const auto& other : sessions_.sessions()) {
        if (other == session || !other->sound().listening()) continue;
        other->sound().stopListening();
        pause(*other);
    }
    // A LAN listener has no epoch. The state is set before the capture starts queuing, so drain
    // finds the session listening when packets arrive.
    session->sound().listen(epoch);
    if (session->capture().current()) session->capture().current()->setAppAudioListening(true);
}

}  // namespace quendrift
