#pragma once

#include "core/JsonCoding.hpp"
#include "host/session/HostSession.hpp"
#include "host/session/SessionDirectory.hpp"
#include "platform/Geometry.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quendrift {

namespace wire {
class Message;
}

// Input between a viewer's panels and the people at the computer: the viewer hands its input over (or
// takes it back) with "handoffInput", answered by "handoffAck" only once every held button is let go;
// and when one device shows several displays, a relative pointer event goes to the panel whose display
// holds the pointer.
//
// The hand-off's state is the first panel's `inputHandoff`. The road keeps who holds input (the viewer
// whose events act on the computer) and whose panel the pointer was last routed to. It looks the
// sessions up in a SessionDirectory and asks the rest of the coordinator through Coordinator, so it is
// tested on its own. Main queue only.
class PanelInput {
public:
    using Session = HostSession;

    // What the road asks of the coordinator besides the sessions.
    class Coordinator {
    public:
        // Reads both permissions again and applies them; true when none is missing.
        virtual bool permissionsGranted() = 0;
        // Input leaves the viewer: a browser guest watching through it is ended, and every panel's
        // sound stops (paused for a viewer that takes it back by itself, switched off otherwise).
        virtual void endBrowserShare() = 0;
        virtual void handOffSound(const std::shared_ptr<Session>& session) = 0;
        // Whether the session's display is still the one it was approved for (may end the panel).
        virtual bool displayIsCurrent(const std::shared_ptr<Session>& session) = 0;
        // Where the pointer is now; absent when it cannot be read.
        virtual std::optional<Point> cursor() const = 0;

    protected:
        ~Coordinator() = default;
    };

    PanelInput(const SessionDirectory& sessions, Coordinator& coordinator)
        : sessions_(sessions), coordinator_(coordinator) {}

    // The viewer's "handoffInput" on `session`. Malformed, stale or out-of-place requests are ignored:
    // the viewer repeats or raises its revision.
    void handoff(const std::shared_ptr<Session>& session, const wire::Message& message);
    // The session whose input applies a pointer event that came on `session`.
    std::shared_ptr<Session> pointerSession(const std::shared_ptr<Session>& session, const Json& message) const;

    // The viewer whose input acts on the computer; none while the people at the computer have it.
    const std::optional<PeerID>& inputPeer() const { return inputPeer_; }
    void setInputPeer(std::optional<PeerID> peer) { inputPeer_ = peer; }
    // The viewer whose panel the pointer was last routed to.
    const std::optional<PeerID>& pointerPeer() const { return pointerPeer_; }
    void setPointerPeer(std::optional<PeerID> peer) { pointerPeer_ = peer; }

private:
    bool isCandidate(const std::shared_ptr<Session>& other) const;

    const SessionDirectory& sessions_;
    Coordinator& coordinator_;
    std::optional<PeerID> inputPeer_;
    std::optional<PeerID> pointerPeer_;
};

}  // namespace quendrift
