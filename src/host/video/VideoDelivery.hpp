#pragma once

#include "capture/EncodedFrame.hpp"
#include "host/session/HostSession.hpp"
#include "host/session/SessionDirectory.hpp"
#include "platform/Log.hpp"
#include "platform/MainQueue.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace quendrift {

// A session's video on its way to the viewer: the LAN sender (each encoded frame written as a numbered
// video packet, or dropped), the viewer's acknowledgements that return encode credit and steer the
// bitrate ladder, and the key-frame recovery after a dropped frame. The checks every outgoing picture
// passes, LAN frame or WebRTC picture, are here too.
//
// Encode credit: a frame that is sent keeps its credit until the viewer's acknowledgement returns it.
// Every frame that is not sent returns its credit here, whatever the reason, so that a share whose
// frames were dropped never runs out of credit and freezes silently.
//
// The flow's state lives in each session (SessionVideoFlow); the road keeps none of its own. It looks
// the sessions up in a SessionDirectory and asks the rest of the coordinator through Coordinator, so it
// is tested on its own. Main queue only; the completions it hands out hold it weakly.
class VideoDelivery : public std::enable_shared_from_this<VideoDelivery> {
public:
    using Session = HostSession;

    // The coordinator's answers and actions the road relies on besides the sessions.
    class Coordinator {
    public:
        virtual bool screenAvailable() const = 0;
        // Whether some system state (a lock, sleep, an inactive session) keeps the screen from being shared.
        virtual bool screenBlocked() const = 0;
        virtual void lock() = 0;  // the screen became unavailable: end the shares
        // Whether video may be sent now as far as the input permission goes; acts on a loss at once.
        virtual bool verifyInputPermissionForVideo() = 0;
        // Whether the session's approved display is still the same display; false has stopped the session.
        virtual bool validateSourceMapping(const std::shared_ptr<Session>& session) = 0;
        // Reads a window capture's geometry for the frame path into the session.
        virtual void refreshWindowGeometry(const std::shared_ptr<Session>& session) = 0;
        // Capture or transport pressure seen at `now`: the workspace cadence may slow down.
        virtual void observeWorkspacePressure(double now) = 0;
        // Switches to the session's pending desktop height once nothing of the old format is in flight.
        virtual void changeDesktopFormatIfDrained(const std::shared_ptr<Session>& session) = 0;

    protected:
        ~Coordinator() = default;
    };

    static std::shared_ptr<VideoDelivery> make(MainQueue& queue, const SessionDirectory& sessions,
                                               Coordinator& coordinator) {
        return std::shared_ptr<VideoDelivery>(new VideoDelivery(queue, sessions, coordinator));
    }

    // The checks every outgoing picture passes: the screen is there, the permissions hold, and the
    // approved displays are still the same (the first panel's first, for an additional panel). A failed
    // check has already locked or stopped what it concerns.
    bool frameMayGoOut(const std::shared_ptr<Session>& session);
    // One encoded frame of the session's current capture, sent to its LAN viewer or dropped.
    void send(EncodedFrame frame, const std::shared_ptr<Session>& session);
    // The viewer acknowledged the frame `sequence` and every one before it.
    void acknowledge(std::uint32_t sequence, const std::shared_ptr<Session>& session);
    // The stream starts again at a key frame of a new generation.
    void resync(const std::shared_ptr<Session>& session);
    // After a dropped frame, once the connection drained, the stream starts again with a key frame.
    void recoverDroppedFrame(const std::shared_ptr<Session>& session);
    // Steps the session's bitrate ladder (down when `worse`) when a step is due, and tells the viewer.
    void adjustRate(const std::shared_ptr<Session>& session, bool worse);
    // Capture or transport pressure: the workspace cadence and the session's bitrate react.
    void captureBackpressure(const std::shared_ptr<Session>& session);
    // The closure that asks the session's current capture for a key frame, while it still is current.
    std::function<void()> replayKeyFrame(const std::shared_ptr<Session>& session);

private:
    VideoDelivery(MainQueue& queue, const SessionDirectory& sessions, Coordinator& coordinator)
        : queue_(queue), sessions_(sessions), coordinator_(coordinator) {}
    void writeCompleted(const std::shared_ptr<Session>& session);
    // The first panel and at least one further panel publish.
    bool severalPanelsPublish() const;

    MainQueue& queue_;
    const SessionDirectory& sessions_;
    Coordinator& coordinator_;
    const Log logger_{"desktop-video"};
};

}  // namespace quendrift
