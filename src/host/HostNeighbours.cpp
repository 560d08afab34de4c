// Where the coordinator meets roads that are built elsewhere: the video cadence,
// virtual displays made for a share, sound, and the browser guest. Until a road is there, its hook does
// what can honestly be done without it and says once, in the log, what is missing; nothing here
// pretends that a missing road worked.

#include "host/HostSession.hpp"

#include "browser/BrowserShare.hpp"
#include "host/AppAudioRoad.hpp"
#include "host/Preapprovals.hpp"
#include "host/WorkspaceVideo.hpp"

#include "core/WireFields.hpp"
#include "host/share/Texts.hpp"

#include "input/RemoteInput.hpp"
#include "webrtc/RTCHostPeer.hpp"

namespace quendrift {

void Host::notYetAvailable(const char* what) {
    if (reportedMissing_.insert(what).second) lifecycle_.info(what, " is not available yet");
}

// ---- Additional panels and virtual displays ------------------------------------------------------------

void Host::startVirtualDisplay(const std::shared_ptr<SessionPeer>& peer, const Approval::WideDisplay&) {
    notYetAvailable("Starting a share on a virtual display");
    fail(peer, texts::share::unsupportedWideDisplay, errorCode::source);
}

// ---- Video cadence and acknowledgements -------------------------------------------------------------

bool Host::videoAckExpired(Session& session, double now) {
    return workspaceVideo_->videoAckExpired(session, {session_, additionalSessions_, inputPeer_, pointerPeer_, vpnPeers_},
                                            now);
}

void Host::updateWorkspaceCadence(double now) {
    workspaceVideo_->update({session_, additionalSessions_, inputPeer_, pointerPeer_, vpnPeers_}, now);
}

void Host::observeWorkspacePressure(double now) {
    workspaceVideo_->observePressure({session_, additionalSessions_, inputPeer_, pointerPeer_, vpnPeers_}, now);
}

// ---- Display changes --------------------------------------------------------------------------------

// A pre-approval whose display is no longer the one it was given for goes; the wide display being
// resized is left alone until its resize ends.
void Host::pruneStalePreapprovals() {
    preapprovals_->drop([this](const WorkspacePreapproval& preapproval) {
        if (workspaceDisplays_.resizing() == preapproval.displayID) return false;
        return !preapprovals_->snapshot(preapproval);
    });
}

void Host::screenParametersChanged() {
    std::weak_ptr<Host> weak = weak_from_this();
    queue_.post([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->pruneStalePreapprovals();
        auto additional = self->additionalSessions_;
        for (const auto& [panel, session] : additional) {
            if (!self->session_ || !self->validateSourceMapping(self->session_)) break;
            if (self->isActive(session)) self->validateSourceMapping(session);
        }
        if (self->session_) self->validateSourceMapping(self->session_);
        self->refreshSources(true);
    });
}

// ---- Virtual displays made for a share ----------------------------------------------------------------

// The workspace makes no virtual display yet, so no share runs on one that was made for it; a session
// that names such a display cannot be shown to be blank and is not started.
bool Host::checkVirtualDisplayStartupContents(const std::shared_ptr<Session>& session) {
    if (!session->unsharedAllocation || session->mirroredWide) return true;
    notYetAvailable("Checking that a new virtual display is blank");
    stopPanel(session, texts::host::blankDisplayUnconfirmed, errorCode::source, false);
    return false;
}

// A share's displays are let go once it ended: the owned mirror ended, an unshared allocation or a
// temporary display removed, a display made at the viewer's request retired (at once when the local user
// stopped its panel, else after a grace). The workspace makes none of them yet.
void Host::releaseSessionDisplays(const std::shared_ptr<Session>& session, bool stoppedByUser) {
    (void)stoppedByUser;
    if (session->mirroredWide || session->unsharedAllocation || session->temporaryStandardDisplay)
        notYetAvailable("Releasing the virtual displays made for a share");
}

// Without the workspace's published displays no own display's mode can be verified.
std::optional<VirtualDisplayWorkspace::Mode> Host::verifiedWorkspaceMode(const Session&) const { return std::nullopt; }

// Virtual displays cannot be made on this platform yet.
bool Host::canCreateVirtualDisplay(const Session&) const { return false; }

// ---- Sound ------------------------------------------------------------------------------------------

void Host::disableAppAudio(const std::shared_ptr<Session>& session, bool notify) { appAudio_->disable(session, notify); }

// ---- Browser guest ----------------------------------------------------------------------------------

void Host::endBrowserShare() {
    // The share leaves the published state first, so that its own close finds it no longer current.
    std::shared_ptr<BrowserShare> share = *published_.browserShare;
    if (share) published_.browserShare = nullptr;
    browserSource_.reset();
    browserOwner_.reset();
    browserCapture_.reset();
    browserPreviewJPEG_.reset();
    browserFrozenFrame_.reset();
    if (published_.browserScope->has_value()) published_.browserScope = std::nullopt;
    if (*published_.browserPreview) published_.browserPreview = nullptr;
    if (*published_.browserIsFrozen) published_.browserIsFrozen = false;
    if (!published_.browserMarks->empty()) published_.browserMarks = {};
    if (published_.browserGuestPointer->has_value()) published_.browserGuestPointer = std::nullopt;
    browserLastPreview_ = 0;
    browserLastPointer_ = 0;
    if (share) share->stop();
}

}  // namespace quendrift
