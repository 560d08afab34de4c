// The LAN video sender: each encoded frame of a session's capture is written to the viewer's own TLS
// stream as a numbered video packet, or dropped. Frames stay in flight until the viewer acknowledges
// them; a congested connection pauses the encoder and the stream resumes with a new key frame.
//
// Encode credit: a frame that is sent keeps its credit until the viewer's acknowledgement returns it.
// Every frame that is not sent returns its credit here, whatever the reason, so that a share whose
// frames were dropped never runs out of credit and freezes silently.

#include "host/Host.hpp"
#include "host/HostSession.hpp"

#include "host/limits.hpp"
#include "input/RemoteInput.hpp"
#include "transport/LanStream.hpp"

#include <cmath>

namespace quendrift {

// The checks every outgoing picture passes, LAN frame or WebRTC picture: the screen is there, the
// permissions hold, and the approved displays are still the same (the primary panel's first, for an
// additional panel). A failed check has already locked or stopped what it concerns.
bool Host::frameMayGoOut(const std::shared_ptr<Session>& session) {
    if (!screenAvailable()) {
        lock();
        return false;
    }
    if (!verifyInputPermissionForVideo()) return false;
    if (session->panel() != WorkspacePanel::primary && (!session_ || !validateSourceMapping(session_))) return false;
    return validateSourceMapping(session);
}

void Host::send(EncodedFrame frame, const std::shared_ptr<Session>& session) {
    const auto capture = session->capture().current();
    if (capture) capture->countFrame(FrameCount::hostSend);
    auto dropped = [&capture] {
        if (capture) {
            capture->countFrame(FrameCount::hostDropped);
            capture->releaseEncodedFrames(1);
        }
    };
    auto* peer = session->peer()->lan();
    auto& flow = session->videoFlow();
    if (!isActive(session) || !session->readiness().publishing() || !peer || frame.generation != flow.generation())
        return dropped();
    if (!frameMayGoOut(session)) return dropped();
    if (session->input()->source().window()) updateWindowInputGeometry(session);

    // Resynchronising: only the key frame of the current generation goes out.
    if (flow.holdsBack(frame.key)) return dropped();

    if (!session->capture().profile().desktop) {
        bool lagging = false;
        bool severalPublish = session_ && session_->readiness().publishing() &&
                              std::any_of(additionalSessions_.begin(), additionalSessions_.end(),
                                          [](const auto& entry) { return entry.second->readiness().publishing(); });
        if (severalPublish) {
            const std::uint64_t now = std::uint64_t(std::llround(queue_.now() * 1e9)) / 1000;
            lagging = now > frame.timestamp && now - frame.timestamp > hostLimits::laggingFrameAge;
        }
        if (flow.congested() || lagging) {
            flow.dropForCongestion();
            if (capture) {
                capture->countFrame(FrameCount::hostDropped);
                capture->pauseEncoding();
                capture->releaseEncodedFrames(1);
            }
            captureBackpressure(session);
            recoverDroppedFrame(session);
            return;
        }
    }

    // A closing connection would drop the packet without completing it, and no acknowledgement would
    // ever return the frame's credit.
    if (session->peer()->closed() || peer->ending()) return dropped();

    const auto sequence = flow.send(queue_.now());
    if (frame.windowGeometry) session->windowInput().frameSent(frame.timestamp, *frame.windowGeometry);
    std::weak_ptr<Host> weakHost = weak_from_this();
    std::weak_ptr<Session> weakSession = session;
    if (capture) capture->countFrame(FrameCount::lanHandoff);
    peer->video(sequence, std::move(frame), [weakHost, weakSession, counted = std::weak_ptr<ScreenCapture>(capture)] {
        if (auto capture = counted.lock()) capture->countFrame(FrameCount::writeCompleted);
        auto host = weakHost.lock();
        auto session = weakSession.lock();
        if (host && session && host->isActive(session)) host->writeCompleted(session);
    });
}

void Host::writeCompleted(const std::shared_ptr<Session>& session) {
    session->videoFlow().writeCompleted();
    recoverDroppedFrame(session);
    changeDesktopFormatIfDrained(session);
}

void Host::captureBackpressure(const std::shared_ptr<Session>& session) {
    observeWorkspacePressure(queue_.now());
    adjustRate(session, true);
}

std::function<void()> Host::replayKeyFrame(const std::shared_ptr<Session>& session) {
    std::weak_ptr<Host> weakHost = weak_from_this();
    std::weak_ptr<Session> weakSession = session;
    std::weak_ptr<ScreenCapture> weakCapture = session->capture().current();
    return [weakHost, weakSession, weakCapture] {
        auto host = weakHost.lock();
        auto session = weakSession.lock();
        auto capture = weakCapture.lock();
        if (!host || !session || !capture || session->capture().current() != capture) return;
        if (session->readiness().publishing() && host->isActive(session)) capture->requestKeyFrame(0);
    };
}

}  // namespace quendrift
