#pragma once

#include "host/sound/AppAudioScope.hpp"
#include "host/session/HostSession.hpp"
#include "host/session/SessionDirectory.hpp"
#include "platform/MainQueue.hpp"

#include <functional>
#include <memory>

namespace quendrift {

namespace wire {
class Message;
}

// Sound to the viewer: moves a session's sound packets from its capture to its viewer one at a time
// (a LAN sound packet, or a "pcm-v1" frame on the WebRTC sound channel), switches a viewer's listening
// on and off, and switches a session's sound off for good.
//
// The sound state lives in the sessions (scope, listening, the LAN write in flight, epoch, sequence);
// the road keeps none of its own. It looks the sessions up in a SessionDirectory and asks the rest of
// the coordinator through Coordinator, so it is tested on its own. Main queue only.
class AppAudioRoad {
public:
    using Session = HostSession;

    // The coordinator's answers and actions the road relies on besides the sessions.
    class Coordinator {
    public:
        virtual bool screenAvailable() const = 0;
        virtual void lock() = 0;  // the screen became unavailable: end the shares
        virtual void refreshPermissions() = 0;  // read both permission probes again and apply them
        virtual bool permissionMissing() const = 0;
        // The viewer whose input acts on the computer; none while the people at the computer have it.
        virtual std::optional<PeerID> inputPeer() const = 0;
        virtual bool scopeIsCurrent(const AppAudioScope& scope) const = 0;
        virtual void updateSharedPanels() = 0;
        // Whether the workspace of `session` has panel sound, and independent panel sound.
        virtual bool panelAudio(const Session& session) const = 0;
        virtual bool independentPanelAudio(const Session& session) const = 0;

    protected:
        ~Coordinator() = default;
    };

    AppAudioRoad(MainQueue& queue, const SessionDirectory& sessions, Coordinator& coordinator)
        : queue_(queue), sessions_(sessions), coordinator_(coordinator) {}

    // Whether the session may stream application sound to its viewer now: the first panel publishes and
    // its viewer holds input; a further panel also needs panel sound, input (unless its sound is
    // independent) and, over WebRTC, a route that may act and a viewer that is not still awaited.
    bool canStream(const std::shared_ptr<Session>& session) const;
    // Sends at most one queued packet. A LAN write's completion drains again, and so does each WebRTC
    // send, by a post on the main queue (never from inside the completion: a refused packet completes
    // at once). Packets that cannot go once taken are dropped.
    void drain(const std::shared_ptr<Session>& session);
    // Switches the session's sound off for good and, with `notify`, tells the viewer. Nothing at all for
    // a session without a sound scope.
    void disable(const std::shared_ptr<Session>& session, bool notify);
    // The computer can no longer give the session's sound (the capture's sound ended, with `reason`):
    // the sound is switched off and the viewer told; a later "listenAppAudio" is answered the same way.
    void lose(const std::shared_ptr<Session>& session, const std::string& reason);
    // The viewer's "listenAppAudio": listening on (a new subscription, one panel at a time) or off. A
    // session whose sound the computer cannot give answers a listen with {"type": "appAudio",
    // "enabled": false}.
    void updateListener(const std::shared_ptr<Session>& session, const wire::Message& message);
    // Stops queuing the session's sound without changing what the viewer may hear.
    static void pause(Session& session);
    // Takes the sound channel events of the session's WebRTC peer: a channel writable again drains
    // (by a post), a channel closed for good switches the session's sound off without a word (the
    // viewer closed it). Nothing for other peers.
    void follow(const std::shared_ptr<Session>& session);
    // Input left the viewer: a viewer that takes its sound back by itself only stops listening; any
    // other loses the sound and is told.
    void handOff(const std::shared_ptr<Session>& session);
    // The session's verified route broke: a WebRTC viewer's sound is switched off without a word and
    // its sound channel closed for good. Nothing for other peers or a session without sound.
    void withdraw(const std::shared_ptr<Session>& session);

private:
    void postDrain(const std::shared_ptr<Session>& session);

    MainQueue& queue_;
    const SessionDirectory& sessions_;
    Coordinator& coordinator_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // posted drains hold it weakly
};

}  // namespace quendrift
