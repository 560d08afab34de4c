// Screen availability, the screen blockers, and every way sharing ends: lock, stop, one panel, one
// session.

#include "host/panels/PanelInput.hpp"
#include "host/Host.hpp"
#include "host/session/HostSession.hpp"
#include "host/preapprovals/Preapprovals.hpp"

#include "host/Texts.hpp"
#include "host/video/WorkspaceVideo.hpp"
#include "input/RemoteInput.hpp"
#include "webrtc/RTCHostPeer.hpp"

#include <algorithm>

namespace quendrift {

namespace {

bool isWebRTC(const SessionPeer& peer) { return peer.webrtc() != nullptr; }

Json message(const char* type, const std::string& text, const std::string& code) {
    return Json{{"type", type}, {"message", text}, {"code", code}};
}

}  // namespace

bool Host::screenAvailable() const {
    if (!published_.screenBlockers->empty()) return false;
    auto console = platform_.session->consoleSession();
    if (!console) return false;
    if (console->onConsole != true || console->loginDone != true) return false;
    return console->screenIsLocked != true;
}

void Host::workspaceEvent(platform::SessionMonitor::Event event) {
    using Event = platform::SessionMonitor::Event;
    switch (event) {
        case Event::sessionDidResignActive: setScreenBlock(ScreenBlocker::inactiveSession, true); break;
        case Event::sessionDidBecomeActive: setScreenBlock(ScreenBlocker::inactiveSession, false); break;
        case Event::willSleep: setScreenBlock(ScreenBlocker::systemSleep, true); break;
        case Event::didWake: setScreenBlock(ScreenBlocker::systemSleep, false); break;
        case Event::screensDidSleep: setScreenBlock(ScreenBlocker::displaySleep, true); break;
        case Event::screensDidWake: setScreenBlock(ScreenBlocker::displaySleep, false); break;
        case Event::screenIsLocked: setScreenBlock(ScreenBlocker::lock, true); break;
        case Event::screenIsUnlocked: setScreenBlock(ScreenBlocker::lock, false); break;
    }
}

// Callable from any thread: the set changes later on the main queue, in the order of the calls. A new
// reason ends every share; the last one going lets the agent advertise itself again. A clearing
// notification without its setting one still refreshes the advertisement.
void Host::setScreenBlock(ScreenBlocker blocker, bool active) {
    queue_.post([weak = weak_from_this(), blocker, active] {
        auto self = weak.lock();
        if (!self) return;
        auto blockers = *self->published_.screenBlockers;
        if (active) {
            if (!blockers.insert(blocker).second) return;
            self->published_.screenBlockers = blockers;
            self->lock();
            return;
        }
        if (blockers.erase(blocker) > 0) self->published_.screenBlockers = blockers;
        self->localNetwork_->updateDiscovery();
    });
}

// Everything that shows the screen or waits to show it ends, and every device must reconnect by hand.
void Host::lock() {
    localNetwork_->withdrawDiscovery();

    preapprovals_->drop([this](const WorkspacePreapproval& preapproval) {
        if (!preapproval.nativeEpoch) return true;
        return !workspaceDisplays_.isCurrent(preapproval.displayID, *preapproval.nativeEpoch);
    });

    std::vector<std::string> deviceIDs;
    for (const auto& device : *published_.devices) deviceIDs.push_back(device.id());
    sessionResume_.locked(deviceIDs);

    if (auto starting = shareStart_.take()) {
        fail(starting->peer, texts::host::screenLocked, errorCode::locked);
    }
    localNetwork_->clearTicket();
    if (auto approval = takeApproval()) fail(approval->peer, texts::host::screenLocked, errorCode::locked);
    stop(texts::host::screenLocked, errorCode::locked, false);
}

// The coordinator's state is cleared before any viewer is told, so that a peer closing under finish
// finds no session of its own any more.
void Host::stop(const std::string& reason, const std::string& code, bool immediate) {
    if (!session_) {
        // A LAN start under way hears why instead of waiting for a share that will not come; a WebRTC
        // start is left to its own road.
        if (const auto& starting = shareStart_.current(); starting && !isWebRTC(*starting->peer)) {
            auto peer = shareStart_.take()->peer;
            fail(peer, reason, code);
        }
        return;
    }
    auto additional = additionalSessions_;
    std::optional<Approval> approval;
    if (published_.approval->has_value() && (*published_.approval)->additionalPanel()) approval = takeApproval();
    auto starting = shareStart_.take();
    auto primary = std::exchange(session_, nullptr);
    published_.ownerCallViewerAvailable = false;
    additionalSessions_.clear();
    panelInput_->setInputPeer(std::nullopt);
    workspaceVideo_->reset();

    if (approval) fail(approval->peer, reason, code);
    if (starting) fail(starting->peer, reason, code);
    published_.sharedPanels = {};
    published_.sharingName = std::nullopt;
    sharingChanged(false);
    viewShortcutChanged(false);
    for (const auto& [panel, session] : additional) finish(session, reason, code, immediate);
    finish(primary, reason, code, immediate);
    published_.notice = reason;
}

void Host::stopSharing(bool immediate) {
    if (!session_) return;
    sessionResume_.explicitlyStopped(session_->device().id());
    stop(texts::host::sharingEnded, errorCode::ended, immediate);
}

void Host::stopPanel(WorkspacePanel panel) {
    auto stored = additionalSessions_.find(panel);
    if (stored == additionalSessions_.end()) return;
    auto session = stored->second;
    blockAutomaticResume(*session);
    if (session_) session_->displays().forgetWidePanel(panel);
    const std::string message = panel.label() + texts::host::panelStoppedSuffix;
    if (session == session_)
        stop(message, errorCode::ended, false);
    else if (isActive(session))
        stopAdditionalDisplay(session, message, errorCode::ended, false);
    published_.notice = message;
}

void Host::stopAdditionalDisplay(const std::shared_ptr<Session>& session, const std::string& reason,
                                 const std::string& code, bool immediate) {
    auto stored = additionalSessions_.find(session->panel());
    if (stored != additionalSessions_.end() && stored->second == session) additionalSessions_.erase(stored);
    releaseOtherDrags(*session);
    updateSharedPanels();
    bool handedBack = false;
    if (panelInput_->inputPeer() && *panelInput_->inputPeer() == session->peer()->id()) {
        handedBack = true;
        if (session_)
            panelInput_->setInputPeer(session_->peer()->id());
        else
            panelInput_->setInputPeer(std::nullopt);
    }
    updateWorkspaceCadence(queue_.now());
    finish(session, reason, code, immediate);
    // Input went back to the first panel: its window takes the front again when its viewer wants input
    // and has been told so.
    if (handedBack && screenAvailable() && session_ && session_->readiness().publishing()) {
        if (session_->inputHandoff().settled()) session_->input()->focusWindow();
    }
}

// A LAN viewer is closed without a message when the stop is immediate or the screen locked or a
// permission went; a WebRTC viewer always hears why, except for an immediate stop that is not about
// its source or a revoked device.
void Host::finish(const std::shared_ptr<Session>& session, const std::string& reason, const std::string& code,
                  bool immediate) {
    retireBrowserShare(session.get());
    session->readiness().stopPublishing();
    disableAppAudio(session, false);
    session->sound().stopListening();
    session->input()->releaseButtons();
    if (session->capture().current()) session->capture().current()->discardPendingOutput();

    bool webRTC = isWebRTC(*session->peer());
    bool closeAtOnce = (immediate && (!webRTC || (code != errorCode::source && code != errorCode::revoked))) ||
                       (!webRTC && (code == errorCode::locked || code == errorCode::permission));
    if (closeAtOnce)
        session->peer()->close(true);
    else
        session->peer()->finish(message("ended", reason, code));

    // The job holds the capture itself: the session is usually gone by the time it runs, and a capture
    // that is never stopped is torn down by whichever thread lets go of it last, possibly its own
    // encoder's thread, which can then neither join itself nor touch the capture stream.
    //
    // The job holds the session too, until its displays are let go (which needs its records); the
    // session holds nothing that refers back to the job.
    const bool stoppedByUser = session->panel() != WorkspacePanel::primary &&
                               sessionResume_.stoppedPanels().contains(session->device().id()) &&
                               sessionResume_.stoppedPanels().at(session->device().id()).contains(session->panel());
    queue_.post([weak = weak_from_this(), session, capture = session->capture().current(), stoppedByUser] {
        if (capture) capture->stop();
        if (session->capture().current() && session->capture().current() != capture) session->capture().current()->stop();
        if (auto self = weak.lock()) self->releaseSessionDisplays(session, stoppedByUser);
    });
}

// A registered LAN viewer learns the connection details even when refused.
void Host::fail(const std::shared_ptr<SessionPeer>& peer, const std::string& reason, const std::string& code) {
    if (!peer) return;
    Json reply = localNetwork_->provesRegisteredDevice(*peer) ? localNetwork_->connectionDetails(*peer) : Json::object();
    reply.update(message("error", reason, code));
    peer->finish(reply);
}

void Host::updateSharedPanels() {
    std::vector<std::shared_ptr<Session>> live;
    if (session_) live.push_back(session_);
    for (const auto& [panel, session] : additionalSessions_) live.push_back(session);
    std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a->panel() < b->panel(); });

    auto& displays = *platform_.displays;
    auto screenNames = [&displays](std::uint32_t id) -> std::optional<std::string> {
        auto display = displays.display(id);
        if (!display || display->name.empty()) return std::nullopt;
        return display->name;
    };
    std::vector<SharedPanel> rows;
    for (const auto& session : live) {
        SharedPanel row;
        row.id = session->panel();
        row.sourceID = session->input()->source().id();
        row.sourceLabel = session->input()->source().label(screenNames);
        row.publishing = session->readiness().publishing();
        if (session->readiness().publishing()) {
            row.appAudioApproved = session->sound().allowed();
            row.systemAudioApproved =
                session->sound().systemWide();
            row.usesRememberedAudio = session->sound().usesRemembered();
        }
        rows.push_back(std::move(row));
    }
    published_.sharedPanels = std::move(rows);
}

void Host::sendViewShortcut() {
    auto* rtc = session_ ? session_->peer()->webrtc() : nullptr;
    if (!rtc || !rtc->workspaceOffer().acceptsViewShortcut) {
        Log("view-shortcut").debug("No viewer takes the view shortcut");
        return;
    }
    Log("view-shortcut").info("View shortcut sent to the Viewer");
    rtc->json(Json{{"type", "viewShortcut"}, {"name", "recenter"}});
}

}  // namespace quendrift
