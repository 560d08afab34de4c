// A running share that needs a new capture while its viewer stays connected: a lost capture of an
// additional panel's own virtual display is made again, and an adaptive desktop stream switches to a new
// height once nothing of the old format is in flight. Both announce the new capture with "format".

#include "host/Host.hpp"
#include "host/session/HostSession.hpp"

#include "host/limits.hpp"
#include "input/RemoteInput.hpp"

namespace quendrift {

bool Host::restartLostCapture(const std::shared_ptr<Session>& session) {
    const double now = queue_.now();
    session->displays().forgetRestartsBefore(now);
    // The primary panel is never restarted; neither is a physical display or a window (no epoch).
    if (session->panel() == WorkspacePanel::primary) return false;
    if (!session->capture().current() || !session->capture().current()->lostSource()) return false;
    if (!session->readiness().publishing() || !screenAvailable()) return false;
    if (!session->displays().mayRestartCapture()) return false;
    auto display = session->input()->source().displayID();
    if (!display || !session->approvedWorkspaceEpoch()) return false;
    if (!workspaceDisplays_.isCurrent(*display, *session->approvedWorkspaceEpoch())) return false;
    if (!platform_.displays->display(*display)) return false;  // not online

    const auto restart = session->displays().noteCaptureRestart(now);
    sourceLookupLogger_.info("Panel ", session->panel().rawValue(), " capture lost its display, which is still there: restart ",
                             restart);
    // The old capture is not stopped: its stream has already ended.
    spawn(queue_, restartTask(weak_from_this(), session, session->capture().revision()));
    return true;
}

Task<void> Host::restartTask(std::weak_ptr<Host> weakHost, std::weak_ptr<Session> weakSession, Uuid revision) {
    try {
        co_await sleep(hostLimits::captureRestartDelay);
    } catch (const CancellationError&) {
        // An interrupted pause still restarts: the panel is waiting for its picture.
    }
    auto host = weakHost.lock();
    auto session = weakSession.lock();
    if (!host || !session || !host->isActive(session)) co_return;
    // Something else prepared the session meanwhile, or its display is no longer the approved one.
    if (!session->capture().isCurrent(revision) || !host->validateSourceMapping(session)) co_return;
    session->capture().beginFormatChange();
    host->prepareCapture(session);
    if (session->capture().current() && session->workspace().frameLimit())
        session->capture().current()->setWorkspaceFrameLimit(int(*session->workspace().frameLimit()));
}

void Host::changeDesktopFormatIfDrained(const std::shared_ptr<Session>& session) {
    if (!isActive(session) || !session->videoFlow().drained() || !session->capture().pendingHeight()) return;
    // Nothing goes out until the new capture has announced itself, and nothing of the old one acts.
    session->readiness().stopPublishing();
    session->capture().switchToPendingHeight(session->requestedProfile());
    session->videoFlow().bitrate().restart(queue_.now());

    std::weak_ptr<Host> weakHost = weak_from_this();
    std::weak_ptr<Session> weakSession = session;
    queue_.post([weakHost, weakSession] {
        auto host = weakHost.lock();
        auto session = weakSession.lock();
        if (!host || !session || !host->isActive(session)) return;
        if (session->capture().current()) session->capture().current()->stop();
        host->prepareCapture(session);
    });
}

}  // namespace quendrift
