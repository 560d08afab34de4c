/*
 * Chooses how fast the panels of a workspace may send video and restarts LAN streams that have
 * stalled. update() walks the publishing panels, asks the one shared cadence for a ceiling and
 * runs the panel's watchdog. observePressure() feeds the cadence and calls update() at once when a
 * background ceiling starts. updateWatchdog() gathers the stall evidence and either calls
 * recover() or reports expiry. update() ignores that report, while videoAckExpired() runs the
 * watchdog itself, logs the evidence and hands the answer to its caller.
 */
#include "host/video/WorkspaceVideo.hpp"

#include "host/session/HostSession.hpp"
#include "transport/LanStream.hpp"

#include <algorithm>
#include <cmath>

namespace quendrift {

namespace {

// A visible panel is retried only while its viewer is plainly alive: a ping within this many seconds.
constexpr double visibleRetrySignalWindow = 4.0;

// Whole milliseconds of an age in seconds, never below 0.
long ageMs(double now, double since) { return long(std::max(now - since, 0.0) * 1000); }

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

// Additional panels come first, in map order, and the first panel last. update() also uses the
// length of this list to decide whether there is a workspace to balance.
std::vector<std::shared_ptr<WorkspaceVideo::Session>> WorkspaceVideo::publishing(const Panels& panels) {
    std::vector<std::shared_ptr<Session>> list;
    for (const auto& [panel, session] : panels.additional)
        if (session->readiness().publishing()) list.push_back(session);
    if (panels.primary && panels.primary->readiness().publishing()) list.push_back(panels.primary);
    return list;
}

bool WorkspaceVideo::hasPublishedWorkspacePanels(const Panels& panels) {
    if (!panels.primary || !panels.primary->readiness().publishing()) return false;
    return std::any_of(panels.additional.begin(), panels.additional.end(),
                       [](const auto& entry) { return entry.second->readiness().publishing(); });
}

void WorkspaceVideo::update(const Panels& panels, double now) {
    const auto list = publishing(panels);
    // Stays null with fewer than two publishing panels or without a first panel; no panel then
    // counts as offscreen.
    const WorkspaceCadence::Visibility* visibility = nullptr;
    if (list.size() >= 2) {
        if (panels.primary) visibility = &panels.primary->workspace().visibility();
    } else {
        // With fewer than two panels there is nothing to share the load with, so earlier pressure
        // is forgotten and the panel left is judged by a fresh cadence.
        cadence_ = WorkspaceCadence();
    }
    for (const auto& session : list) {
        const auto panel = int(session->panel().rawValue());
        const bool offscreen = visibility && visibility->isOffscreen(panel, now);
        updateWatchdog(*session, panels, offscreen, now);
        const auto& peer = session->peer()->id();
        // Working with the pointer counts as focus as much as typing does. An empty optional
        // equals no id, so without an input or pointer peer no panel is focused.
        const bool focused = peer == panels.inputPeer || peer == panels.pointerPeer;
        const auto limit = cadence_.frameLimit(now, focused, offscreen);
        const std::optional<std::int64_t> stored = limit ? std::optional<std::int64_t>(*limit) : std::nullopt;
        // The session takes the ceiling first, even when it has no current capture. On false
        // neither the capture nor the log is touched.
        if (!session->workspace().limitFrames(stored)) continue;
        if (session->capture().current()) session->capture().current()->setWorkspaceFrameLimit(limit);
        log_.info("Workspace panel ", panel, " frame ceiling: ", limit.value_or(session->capture().profile().framesPerSecond));
    }
}

void WorkspaceVideo::observePressure(const Panels& panels, double now) {
    if (!hasPublishedWorkspacePanels(panels)) return;
    // Read before and after the new observation, so that update() runs here when a ceiling begins,
    // not for each further sign of pressure while it holds.
    const bool limited = cadence_.backgroundFrameLimit(now).has_value();
    cadence_.observePressure(now);
    if (!limited && cadence_.backgroundFrameLimit(now)) update(panels, now);
}

bool WorkspaceVideo::updateWatchdog(Session& session, const Panels& panels, bool offscreen, double now) {
    if (!session.readiness().publishing() || !session.peer()->lan()) return false;  // WebRTC video is never watched here
    // Streams of the desktop profile and of VPN peers are not eligible: they reach the watchdog as
    // not offscreen and with no visible retry.
    const bool eligible = !session.capture().profile().desktop && !panels.vpnPeers.contains(session.peer()->id());
    auto& flow = session.videoFlow();
    constexpr auto creditLimit = std::size_t(ScreenCapture::encodeCreditLimit);
    const bool full = flow.inFlight() == creditLimit;
    const auto blockedSince = flow.blockedSince(session.capture().pendingHeight().has_value(), creditLimit);

    const int panel = int(session.panel().rawValue());
    // hasPublishedWorkspacePanels() must stay ahead of the last condition: it guarantees that
    // panels.primary, dereferenced there, is not null.
    const bool mayRetryVisible = eligible && hasPublishedWorkspacePanels(panels) &&
                                 now - session.liveness().lastSignal() < visibleRetrySignalWindow && full &&
                                 panels.primary->workspace().visibility().isVisible(panel, now);

    using Decision = WorkspaceCadence::VideoWatchdog::Decision;
    switch (flow.watchdog().update(offscreen && eligible, blockedSince, flow.writing() != 0, mayRetryVisible, now)) {
    case Decision::wait:
        return false;
    case Decision::expired:
        return true;
    case Decision::retryVisible:
        log_.info("Retrying stalled local video on visible panel ", panel);
        recover(session);
        return false;
    case Decision::restart:
        recover(session);
        return false;
    }
    return false;
}

// The frames in flight are given up: encoding pauses, their credit returns, and the next frame of a
// new generation is a key frame. A session without a capture still has its books reset.
void WorkspaceVideo::recover(Session& session) {
    auto& flow = session.videoFlow();
    // Taken before the credit is returned, because this count is exactly how many frames the
    // capture gets back.
    const int count = flow.giveUpInFlight();
    if (session.capture().current()) {
        session.capture().current()->pauseEncoding();
        session.capture().current()->releaseEncodedFrames(count);
    }
    // The flow and the capture must agree on the generation, so the number made here goes into the
    // key frame request.
    const auto generation = flow.restartAtKeyFrame();
    if (session.capture().current()) session.capture().current()->requestKeyFrame(generation);
}

bool WorkspaceVideo::videoAckExpired(Session& session, const Panels& panels, double now) {
    const int panel = int(session.panel().rawValue());
    const bool offscreen =
        hasPublishedWorkspacePanels(panels) && panels.primary->workspace().visibility().isOffscreen(panel, now);
    // This is more than a query: the watchdog may restart the stream on the way, in which case the
    // answer is false.
    if (!updateWatchdog(session, panels, offscreen, now)) return false;
    const auto& flow = session.videoFlow();
    const auto oldestSentAt = flow.oldestSentAt();
    // Ages are logged in milliseconds, with -1 for a time that does not exist. A frame sent at
    // 10.0 and looked at when now is 12.5 gives 2500.
    const long oldest = oldestSentAt ? ageMs(now, *oldestSentAt) : -1;
    const long lastAck = std::isfinite(flow.lastAcknowledgement()) ? ageMs(now, flow.lastAcknowledgement()) : -1;
    const bool focused = session.peer()->id() == panels.inputPeer;
    log_.info("Video ACK expired on panel ", panel, ": ", flow.inFlight(), " pending, ", flow.writing(),
              " writing, oldest frame ", oldest, " ms, last ACK ", lastAck, " ms, last ping ",
              ageMs(now, session.liveness().lastSignal()), " ms, offscreen ", boolText(offscreen), ", focused ", boolText(focused));
    return true;
}

}  // namespace quendrift
