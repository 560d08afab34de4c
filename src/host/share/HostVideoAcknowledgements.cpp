// The viewer's acknowledgements of LAN video frames: each returns the encode credit of every frame up to
// the one it names, and its latency steers the bitrate ladder, the desktop height and the recovery of a
// dropped frame. Also the viewer's own key-frame request.

#include "host/Host.hpp"
#include "host/HostSession.hpp"

#include "host/RouteGate.hpp"
#include "host/limits.hpp"
#include "transport/LanStream.hpp"
#include "webrtc/RTCHostPeer.hpp"

#include <algorithm>
#include <cmath>

namespace quendrift {

// Turns an acknowledgement into returned encode credit and a latency that steers quality. The
// sequence is looked up in the session's flow; a quick path returns credit alone, and the full
// path first validates mapping and route. After that the latency goes either to a desktop format
// change or to adjustRate, which moves the bitrate by at most one step and tells both capture and
// viewer. A pending height change takes precedence over rate changes, and a dropped frame is
// recovered before either.
void Host::acknowledge(std::uint32_t sequence, const std::shared_ptr<Session>& session) {
    if (!published_.screenBlockers->empty()) {
        lock();
        return;
    }
    const double now = queue_.now();
    auto& flow = session->videoFlow();
    const auto found = flow.pending(sequence);
    const bool known = found.has_value();
    const auto* lan = session->peer()->lan();

    // One acknowledgement can free several frames, so the count from the flow is passed on to the
    // capture. Without a current capture the flow is still updated. Call it only when the frame is
    // known, as it dereferences found.
    auto release = [&] {
        const int released = flow.acknowledge(*found, now);
        if (session->capture().current()) {
            session->capture().current()->countFrameAcknowledgement(released, now - found->sentAt);
            session->capture().current()->releaseEncodedFrames(released);
        }
        return found->sentAt;
    };

    // While several panels publish, a fast acknowledgement only returns credit, unless a step up is due.
    const bool severalPublish = session_ && session_->readiness().publishing() &&
                                std::any_of(additionalSessions_.begin(), additionalSessions_.end(),
                                            [](const auto& entry) { return entry.second->readiness().publishing(); });
    if (lan && !session->capture().profile().desktop && session->readiness().publishing() && severalPublish && !flow.forcingKeyFrame() &&
        !flow.droppedFrame() && !session->capture().pendingHeight() && known) {
        double age = now - found->sentAt;
        // With five frames in flight, position 1 gives 3 < 5 and takes the quick path without
        // asking the bitrate; position 3 gives 5 < 5, so it does so only if no step up is due. A
        // negative age goes the full way.
        if (age >= 0 && age < hostLimits::lightAcknowledgementLatency &&
            (found->position + 2 < flow.inFlight() || !flow.bitrate().next(session->capture().profile(), false, now))) {
            release();
            return;
        }
    }

    if (!screenAvailable()) {
        lock();
        return;
    }
    if (session->panel() == WorkspacePanel::primary) {
        if (!validateSourceMapping(session)) return;
    } else {
        // A further panel depends on the first: without it, or with an invalid mapping on either,
        // the acknowledgement has no effect.
        if (!session_ || !validateSourceMapping(session_) || !validateSourceMapping(session)) return;
        if (!RouteGate::panelMayAct(*session->peer(), session_->peer().get())) return;
    }
    // An unknown sequence, such as one already acknowledged, has no send time to measure from.
    if (!known) return;

    const double sentAt = release();
    const double latency = queue_.now() - sentAt;
    const double checked = queue_.now();
    // The network's round trip: the stream's own measure when known, else the best acknowledgement yet.
    auto roundTrip = [&] { return lan && lan->transportRTT() ? *lan->transportRTT() : flow.bestDesktopLatency(); };

    if (session->capture().profile().desktop) {
        // Noted before roundTrip() is used, so the fallback has at least this measurement when the
        // stream offers none.
        flow.noteDesktopLatency(latency);
        if (flow.takeDesktopReport(checked)) {
            videoLogger_.info("Desktop decode ACK: ", std::lround(latency * 1000), " ms, TCP RTT: ",
                              std::lround(roundTrip() * 1000),
                              " ms, ", flow.inFlight(), " outstanding, ", flow.bitrate().rate(session->capture().profile()), " bps target");
        }
    }

    // Done ahead of the returns below, so a pending format change does not hold back the recovery.
    recoverDroppedFrame(session);
    // While a new height waits for the frames in flight to drain, no rate step is taken.
    if (session->capture().pendingHeight()) {
        changeDesktopFormatIfDrained(session);
        return;
    }

    if (session->capture().profile().desktop) {
        const double rtt = roundTrip();
        if (session->capture().desktopQuality()) {
            if (session->capture().adaptDesktopQuality(latency, rtt, checked)) {
                // Pausing stops new desktop frames so the flow can drain; the change is tried at
                // once in case nothing is outstanding.
                if (session->capture().current()) session->capture().current()->pauseDesktop();
                changeDesktopFormatIfDrained(session);
                return;
            }
        }
        // The limit follows the round trip but never falls below the floor: at 200 ms it is 200 ms
        // plus the margin, if that exceeds the floor. A slow network alone therefore does not
        // lower the rate.
        if (latency > std::max(rtt + hostLimits::desktopStepDownMargin, hostLimits::desktopStepDownFloor)) {
            adjustRate(session, true);
            return;
        }
        // A step up also needs at most one write under way. Latency between the two limits leaves
        // the rate alone.
        if (latency < std::max(rtt + hostLimits::desktopStepUpMargin, hostLimits::desktopStepUpFloor) &&
            flow.writing() <= 1)
            adjustRate(session, false);
        return;
    }
    if (latency > hostLimits::mobileStepDownLatency) {
        // Counted after the release above, so more than one frame still waiting means a backlog
        // behind this one, which counts as pressure on the whole workspace.
        if (flow.inFlight() > 1) observeWorkspacePressure(checked);
        adjustRate(session, true);
    } else if (latency < hostLimits::mobileStepUpLatency && flow.inFlight() <= 1) {
        adjustRate(session, false);
    }
}

// next() only proposes a step and gives none when no change is due; take() commits it, and only
// then do the capture and the viewer learn the new rate.
void Host::adjustRate(const std::shared_ptr<Session>& session, bool worse) {
    const double now = queue_.now();
    auto& bitrate = session->videoFlow().bitrate();
    auto step = bitrate.next(session->capture().profile(), worse, now);
    if (!step) return;
    bitrate.take(*step, now);
    if (session->capture().current()) session->capture().current()->setRate(step->rate);
    session->peer()->json(Json{{"type", "quality"}, {"bitrate", step->rate}});
}

void Host::recoverDroppedFrame(const std::shared_ptr<Session>& session) {
    if (session->videoFlow().mayRecover()) resync(session);
}

// The flow restarts first and yields the generation that the key-frame request carries. It
// restarts even without a current capture.
void Host::resync(const std::shared_ptr<Session>& session) {
    const auto generation = session->videoFlow().restartAtKeyFrame();
    if (session->capture().current()) session->capture().current()->requestKeyFrame(generation);
}

}  // namespace quendrift
