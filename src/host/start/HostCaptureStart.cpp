// Capture start: a prepared capture is started, the viewer is told what it is about to receive ("ready",
// or "format" while the format changes), and the session starts publishing with a first key frame.
//
// The start suspends twice (the capture's own start and the physical-display lookup); the session may be
// stopped, restarted or prepared again meanwhile, so everything is checked again after each wait and
// only the capture that is still the session's acts.

#include "host/panels/PanelInput.hpp"
#include "host/Host.hpp"
#include "host/session/HostSession.hpp"
#include "host/displays/ViewerDisplayRemovals.hpp"

#include "host/panels/RouteGate.hpp"
#include "core/QuendriftError.hpp"
#include "host/Texts.hpp"
#include "host/video/VideoDelivery.hpp"
#include "input/RemoteInput.hpp"
#include "webrtc/RTCHostPeer.hpp"

namespace quendrift {

namespace {

// The online displays that are hardware: every one that does not present the agent's own identity.
// An unreadable display list is an empty set, not a failure: the source is then "other".
std::set<platform::DisplayID> confirmedHardwareDisplays(const platform::DisplaySystem& displays) {
    std::set<platform::DisplayID> hardware;
    auto online = displays.onlineDisplays();
    if (!online) return hardware;
    for (auto id : *online)
        if (!VirtualDisplayWorkspace::usesQuendriftIdentity(id, displays)) hardware.insert(id);
    return hardware;
}

}  // namespace

void Host::startCapture(const std::shared_ptr<Session>& session) {
    auto capture = session->capture().current();
    if (!capture) return;
    spawn(queue_, captureStartTask(weak_from_this(), session, std::move(capture)));
}

Task<void> Host::captureStartTask(std::weak_ptr<Host> weakHost, std::weak_ptr<Session> weakSession,
                                  std::shared_ptr<ScreenCapture> capture) {
    // The checks before and after the waits: the capture is still the session's and may publish.
    auto mayGoOn = [&capture](Host& host, const std::shared_ptr<Session>& session) {
        return session->capture().current() == capture && host.canPublish(session) && host.checkVirtualDisplayStartupContents(session);
    };
    {
        auto host = weakHost.lock();
        auto session = weakSession.lock();
        if (!host || !session || !mayGoOn(*host, session)) co_return;
    }

    std::exception_ptr failure;
    try {
        co_await capture->start();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto host = weakHost.lock();
        auto session = weakSession.lock();
        if (host && session && session->capture().current() == capture && host->canPublish(session))
            host->stopPanel(session, texts::host::captureStartFailedPrefix + localizedDescription(failure), errorCode::source,
                            false);
        co_return;
    }

    std::string sourceKind = co_await wireSourceKind(weakHost, weakSession.lock());

    auto host = weakHost.lock();
    auto session = weakSession.lock();
    if (!host || !session || !mayGoOn(*host, session)) {
        capture->stop();
        co_return;
    }
    if (!host->announceCapture(session, *capture, sourceKind)) co_return;
    host->beginPublishing(session, capture);
}

Task<std::string> Host::wireSourceKind(std::weak_ptr<Host> weakHost, std::shared_ptr<Session> strongSession) {
    static const std::string physical = "physicalDisplay", other = "other";
    std::weak_ptr<Session> weakSession = strongSession;
    auto host = weakHost.lock();
    if (!host || !strongSession) co_return other;
    auto display = strongSession->input()->source().displayID();
    if (!display || strongSession->approvedWorkspaceEpoch()) co_return other;
    if (strongSession->capture().physicalDisplaySource()) co_return *strongSession->capture().physicalDisplaySource() ? physical : other;

    // Neither the Host nor the session is held while the system is asked.
    auto displays = host->platform_.displays;
    auto reading = host->sources_->physicalDisplayLookup()->read(
        [displays](CaptureSourceLookup<std::set<DisplayID>>::Reply reply) {
            try {
                reply.value(confirmedHardwareDisplays(*displays));
            } catch (...) {
                reply.error(std::current_exception());
            }
        });
    host.reset();
    strongSession.reset();
    std::set<DisplayID> hardware;
    try {
        hardware = co_await std::move(reading);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        co_return other;  // nothing cached: the next start asks again
    }
    bool isPhysical = hardware.contains(*display);
    if (auto session = weakSession.lock()) session->capture().notePhysicalDisplaySource(isPhysical);
    co_return isPhysical ? physical : other;
}

bool Host::canPublish(const std::shared_ptr<Session>& session) {
    if (!isActive(session)) return false;
    if (!screenAvailable()) {
        lock();
        return false;
    }
    const bool primary = session->panel() == WorkspacePanel::primary;
    if (!primary && (!session_ || !validateSourceMapping(session_))) return false;
    if (!validateSourceMapping(session)) return false;
    updatePermissions();
    if (!isActive(session) || missingPermission()) return false;
    if (primary || RouteGate::panelMayAct(*session->peer(), session_ ? session_->peer().get() : nullptr)) return true;
    stopStartupForNetwork(session);
    return false;
}

void Host::stopStartupForNetwork(const std::shared_ptr<Session>& session) {
    stopPanel(session, texts::host::startupNetworkFailed, errorCode::network, false);
}

// Sends the start message; false when it could not be queued (the panel has then been ended).
bool Host::announceCapture(const std::shared_ptr<Session>& session, const ScreenCapture& capture,
                           const std::string& sourceKind) {
    Json message = readyMessage(session, capture, sourceKind);
    auto* rtc = session->peer()->webrtc();
    const bool resumed = session->capture().takeResumingRTCVideo();
    if (!rtc) {
        session->peer()->json(message);
    } else if (!resumed && !rtc->enqueueControl(message)) {
        // A resumed track only changed size: the viewer needs no message for it.
        stopStartupForNetwork(session);
        return false;
    }
    // The first "ready" of a capture is the one a later request gets again; a capture prepared anew for
    // the session announces itself with a "ready" of its own, which replaces the old capture's (whose
    // revision no request could ever be answered with again).
    if (!session->capture().changingFormat() && rtc && rtc->workspaceOffer().supportsReadyRequest)
        session->readiness().cacheReady(session->capture().revision(), message);
    session->capture().formatAnnounced();
    return true;
}

void Host::beginPublishing(const std::shared_ptr<Session>& session, const std::shared_ptr<ScreenCapture>& capture) {
    videoLogger_.info("Video format: ", capture->width(), "x", capture->height(),
                      ", adaptive: ", session->capture().profile().adaptive ? "true" : "false",
                      ", ceiling: ", session->capture().profile().maxHeight, ", least interval: 1/", capture->captureTimescale());
    session->liveness().signalled(queue_.now());
    session->readiness().startPublishing();

    if (auto allocation = session->displays().showFirstPicture()) {
        // A display made for this share shows its first picture only now, after the viewer was told.
        if (!session->displays().mirrorsWide()) viewerDisplayRemovals_->markViewerMade(allocation->id);
        capture->releaseInitialVideo();
    }

    if (session->panel() == WorkspacePanel::primary) {
        updateWorkspaceCadence(session->liveness().lastSignal());
        updateSharedPanels();
        sessionResume_.connected(session->device().id());
    } else {
        if (const auto& wide = session->displays().wideAffinity(); wide && session_) session_->displays().bindWide(*wide);
        updateWorkspaceCadence(session->liveness().lastSignal());
        updateSharedPanels();
        if (!session->resume()) {
            auto stopped = sessionResume_.stoppedPanels().find(session->device().id());
            if (stopped != sessionResume_.stoppedPanels().end()) stopped->second.erase(session->panel());
        }
    }

    if (session->peer()->webrtc()) {
        capture->requestKeyFrame(0);
    } else {
        videoDelivery_->resync(session);
    }
}

}  // namespace quendrift
