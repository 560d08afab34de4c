/*
 * Sends encoded frames to a session's LAN peer and steers bitrate and key frames by what comes
 * back. send drops a frame or registers it in the session's videoFlow and hands it to the peer;
 * writeCompleted notes the end of the write, and acknowledge returns the frame's credit to the
 * capture. Congestion seen in send and latency measured in acknowledge both lead to adjustRate,
 * while recoverDroppedFrame restarts the stream at a key frame once the flow allows it. Write
 * callbacks hold weak pointers, so a pending write keeps neither session nor capture alive.
 */
#include "host/video/VideoDelivery.hpp"

#include "capture/ScreenCapture.hpp"
#include "host/panels/RouteGate.hpp"
#include "host/limits.hpp"
#include "input/RemoteInput.hpp"
#include "transport/LanStream.hpp"
#include "webrtc/RTCHostPeer.hpp"

#include <algorithm>
#include <cmath>

namespace quendrift {

// An unavailable screen also locks the coordinator. A further panel depends on the primary one:
// with no primary session, or one whose source mapping does not validate, its frame is held back
// too.
bool VideoDelivery::frameMayGoOut(const std::shared_ptr<Session>& session) {
    if (!coordinator_.screenAvailable()) {
        coordinator_.lock();
        return false;
    }
    if (!coordinator_.verifyInputPermissionForVideo()) return false;
    if (session->panel() != WorkspacePanel::primary) {
        auto primary = sessions_.primary();
        if (!primary || !coordinator_.validateSourceMapping(primary)) return false;
    }
    return coordinator_.validateSourceMapping(session);
}

void VideoDelivery::send(EncodedFrame frame, const std::shared_ptr<Session>& session) {
    const auto capture = session->capture().current();
    if (capture) capture->countFrame(FrameCount::hostSend);
    // Gives the frame's credit back at once, because a frame that was not sent gets no
    // acknowledgement to do it.
    auto dropped = [&capture] {
        if (capture) {
            capture->countFrame(FrameCount::hostDropped);
            capture->releaseEncodedFrames(1);
        }
    };
    auto* peer = session->peer()->lan();
    auto& flow = session->videoFlow();
    // A frame whose generation differs from the flow's belongs to another run of the stream and
    // must not mix with the current one.
    if (!sessions_.isActive(session) || !session->readiness().publishing() || !peer || frame.generation != flow.generation())
        return dropped();
    if (!frameMayGoOut(session)) return dropped();
    if (session->input()->source().window()) coordinator_.refreshWindowGeometry(session);

    // Resynchronising: only the key frame of the current generation goes out.
    if (flow.holdsBack(frame.key)) return dropped();

    if (!session->capture().profile().desktop) {
        bool lagging = false;
        if (severalPanelsPublish()) {
            // Seconds become whole nanoseconds and then microseconds, the unit the frame's
            // timestamp is compared in: 2.5 s gives 2500000.
            const std::uint64_t now = std::uint64_t(std::llround(queue_.now() * 1e9)) / 1000;
            // The first test keeps the unsigned subtraction from wrapping when the timestamp lies
            // ahead of now.
            lagging = now > frame.timestamp && now - frame.timestamp > hostLimits::laggingFrameAge;
        }
        if (flow.congested() || lagging) {
            // Unlike the plain drops above, this one is noted in the flow and pauses the encoder.
            flow.dropForCongestion();
            if (capture) {
                capture->countFrame(FrameCount::hostDropped);
                capture->pauseEncoding();
                capture->releaseEncodedFrames(1);
            }
            captureBackpressure(session);
            // If the flow does not allow recovery yet, a later write completion or acknowledgement
            // tries again.
            recoverDroppedFrame(session);
            return;
        }
    }

    // A closing connection would drop the packet without completing it, and no acknowledgement would
    // ever return the frame's credit.
    if (session->peer()->closed() || peer->ending()) return dropped();

    // Registered before the hand-over, so the flow already knows the sequence and its send time
    // when the completion or acknowledgement arrives.
    const auto sequence = flow.send(queue_.now());
    // Has to come before the call below, which moves the frame away.
    if (frame.windowGeometry) session->windowInput().frameSent(frame.timestamp, *frame.windowGeometry);
    std::weak_ptr<VideoDelivery> weakRoad = weak_from_this();
    std::weak_ptr<Session> weakSession = session;
    if (capture) capture->countFrame(FrameCount::lanHandoff);
    peer->video(sequence, std::move(frame), [weakRoad, weakSession, counted = std::weak_ptr<ScreenCapture>(capture)] {
        // Counted even when the session has gone; only a session that is still active has its flow
        // updated.
        if (auto capture = counted.lock()) capture->countFrame(FrameCount::writeCompleted);
        auto road = weakRoad.lock();
        auto session = weakSession.lock();
        if (road && session && road->sessions_.isActive(session)) road->writeCompleted(session);
    });
}

void VideoDelivery::writeCompleted(const std::shared_ptr<Session>& session) {
    // The flow is updated first, so the recovery and drain checks after it see this write as
    // finished.
    session->videoFlow().writeCompleted();
    recoverDroppedFrame(session);
    coordinator_.changeDesktopFormatIfDrained(session);
}

void VideoDelivery::captureBackpressure(const std::shared_ptr<Session>& session) {
    coordinator_.observeWorkspacePressure(queue_.now());
    // A burst of dropped frames lowers the rate by one step at most until the ladder's spacing has
    // passed.
    adjustRate(session, true);
}

// Tied to the capture that is current now: if the session has another one when the function runs,
// nothing happens. It asks for a key frame with 0 and leaves the flow's generation alone, unlike
// resync.
std::function<void()> VideoDelivery::replayKeyFrame(const std::shared_ptr<Session>& session) {
    std::weak_ptr<VideoDelivery> weakRoad = weak_from_this();
    std::weak_ptr<Session> weakSession = session;
    std::weak_ptr<ScreenCapture> weakCapture = session->capture().current();
    return [weakRoad, weakSession, weakCapture] {
        auto road = weakRoad.lock();
        auto session = weakSession.lock();
        auto capture = weakCapture.lock();
        if (!road || !session || !capture || session->capture().current() != capture) return;
        if (session->readiness().publishing() && road->sessions_.isActive(session)) capture->requestKeyFrame(0);
    };
}


void VideoDelivery::acknowledge(std::uint32_t sequence, const std::shared_ptr<Session>& session) {
    if (coordinator_.screenBlocked()) {
        coordinator_.lock();
        return;
    }
    const double now = queue_.now();
    auto& flow = session->videoFlow();
    const auto found = flow.pending(sequence);
    const bool known = found.has_value();
    const auto* lan = session->peer()->lan();

    // Dereferences found, so it may be called only for a known sequence. The flow decides how many
    // frames the acknowledgement releases, and the capture gets that many credits back.
    auto release = [&] {
        const int released = flow.acknowledge(*found, now);
        if (session->capture().current()) {
            session->capture().current()->countFrameAcknowledgement(released, now - found->sentAt);
            session->capture().current()->releaseEncodedFrames(released);
        }
        return found->sentAt;
    };

    // While several panels publish, a fast acknowledgement only returns credit, unless a step up is due.
    if (lan && !session->capture().profile().desktop && session->readiness().publishing() && severalPanelsPublish() &&
        !flow.forcingKeyFrame() &&
        !flow.droppedFrame() && !session->capture().pendingHeight() && known) {
        double age = now - found->sentAt;
        // With 5 frames in flight, position 2 passes (4 < 5) and position 3 does not (5 < 5); such
        // a late position takes the short way only when no step up is due. A negative age goes the
        // full way.
        if (age >= 0 && age < hostLimits::lightAcknowledgementLatency &&
            (found->position + 2 < flow.inFlight() || !flow.bitrate().next(session->capture().profile(), false, now))) {
            release();
            return;
        }
    }

    if (!coordinator_.screenAvailable()) {
        coordinator_.lock();
        return;
    }
    if (session->panel() == WorkspacePanel::primary) {
        if (!coordinator_.validateSourceMapping(session)) return;
    } else {
        auto primary = sessions_.primary();
        if (!primary || !coordinator_.validateSourceMapping(primary) || !coordinator_.validateSourceMapping(session))
            return;
        if (!RouteGate::panelMayAct(*session->peer(), primary->peer().get())) return;
    }
    // An unknown sequence still goes through the screen and mapping checks above, but changes
    // nothing in the flow.
    if (!known) return;

    const double sentAt = release();
    const double latency = queue_.now() - sentAt;
    const double checked = queue_.now();
    // The network's round trip: the stream's own measure when known, else the best acknowledgement yet.
    auto roundTrip = [&] { return lan && lan->transportRTT() ? *lan->transportRTT() : flow.bestDesktopLatency(); };

    if (session->capture().profile().desktop) {
        flow.noteDesktopLatency(latency);
        if (flow.takeDesktopReport(checked)) {
            logger_.info("Desktop decode ACK: ", std::lround(latency * 1000), " ms, TCP RTT: ",
                              std::lround(roundTrip() * 1000),
                              " ms, ", flow.inFlight(), " outstanding, ", flow.bitrate().rate(session->capture().profile()), " bps target");
        }
    }

    recoverDroppedFrame(session);
    // While a format change waits, the acknowledgement only helps to drain the flow; latency under
    // the old format does not move the rate.
    if (session->capture().pendingHeight()) {
        coordinator_.changeDesktopFormatIfDrained(session);
        return;
    }

    if (session->capture().profile().desktop) {
        const double rtt = roundTrip();
        if (session->capture().desktopQuality()) {
            // A quality change pauses the capture and waits for the drain, so the bitrate is left
            // alone this time.
            if (session->capture().adaptDesktopQuality(latency, rtt, checked)) {
                if (session->capture().current()) session->capture().current()->pauseDesktop();
                coordinator_.changeDesktopFormatIfDrained(session);
                return;
            }
        }
        // The floor rules on short round trips and the margin on long ones: with a margin of 50 ms
        // and a floor of 100 ms, a round trip of 20 ms would give a limit of 100 ms, and one of 80
        // ms a limit of 130 ms.
        if (latency > std::max(rtt + hostLimits::desktopStepDownMargin, hostLimits::desktopStepDownFloor)) {
            adjustRate(session, true);
            return;
        }
        // A step up also needs at most one unfinished write; a latency between the two limits
        // leaves the rate as it is.
        if (latency < std::max(rtt + hostLimits::desktopStepUpMargin, hostLimits::desktopStepUpFloor) &&
            flow.writing() <= 1)
            adjustRate(session, false);
        return;
    }
    if (latency > hostLimits::mobileStepDownLatency) {
        // Counted after the release above, so this means that more than one other frame is still
        // unacknowledged.
        if (flow.inFlight() > 1) coordinator_.observeWorkspacePressure(checked);
        adjustRate(session, true);
    } else if (latency < hostLimits::mobileStepUpLatency && flow.inFlight() <= 1) {
        adjustRate(session, false);
    }
}

void VideoDelivery::adjustRate(const std::shared_ptr<Session>& session, bool worse) {
    const double now = queue_.now();
    auto& bitrate = session->videoFlow().bitrate();
    auto step = bitrate.next(session->capture().profile(), worse, now);
    // No step is due within the spacing or at the ladder's end, and then the viewer gets no
    // message either.
    if (!step) return;
    bitrate.take(*step, now);
    // Without a current capture the step still counts and the viewer is still told.
    if (session->capture().current()) session->capture().current()->setRate(step->rate);
    session->peer()->json(Json{{"type", "quality"}, {"bitrate", step->rate}});
}

void VideoDelivery::recoverDroppedFrame(const std::shared_ptr<Session>& session) {
    if (session->videoFlow().mayRecover()) resync(session);
}

void VideoDelivery::resync(const std::shared_ptr<Session>& session) {
    // The flow's generation goes along with the request, so the key frame can pass the generation
    // check in send.
    const auto generation = session->videoFlow().restartAtKeyFrame();
    if (session->capture().current()) session->capture().current()->requestKeyFrame(generation);
}

bool VideoDelivery::severalPanelsPublish() const {
    auto primary = sessions_.primary();
    // False without a publishing primary, even when two further panels publish.
    if (!primary || !primary->readiness().publishing()) return false;
    for (const auto& session : sessions_.sessions())
        if (session != primary && session->readiness().publishing()) return true;
    return false;
}

}  // namespace quendrift
