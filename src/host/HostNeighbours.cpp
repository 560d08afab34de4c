// Where the coordinator meets roads that are built elsewhere: the video cadence,
// virtual displays made for a share, sound, and the browser guest. Until a road is there, its hook does
// what can honestly be done without it and says once, in the log, what is missing; nothing here
// pretends that a missing road worked.

#include "host/panels/PanelInput.hpp"
#include "host/Host.hpp"
#include "host/session/HostSession.hpp"

#include "browser/BrowserShare.hpp"
#include "host/browser/BrowserBridge.hpp"
#include "host/sound/AppAudioRoad.hpp"
#include "host/displays/OwnedMirrorUpkeep.hpp"
#include "host/preapprovals/Preapprovals.hpp"
#include "host/video/WorkspaceVideo.hpp"

#include "core/WireFields.hpp"
#include "host/share/Texts.hpp"

#include "input/RemoteInput.hpp"
#include "webrtc/RTCHostPeer.hpp"

namespace quendrift {

// ---- Video cadence and acknowledgements -------------------------------------------------------------

bool Host::videoAckExpired(Session& session, double now) {
    return workspaceVideo_->videoAckExpired(session, {session_, additionalSessions_, panelInput_->inputPeer(), panelInput_->pointerPeer(), vpnPeers_},
                                            now);
}

void Host::updateWorkspaceCadence(double now) {
    workspaceVideo_->update({session_, additionalSessions_, panelInput_->inputPeer(), panelInput_->pointerPeer(), vpnPeers_}, now);
}

void Host::observeWorkspacePressure(double now) {
    workspaceVideo_->observePressure({session_, additionalSessions_, panelInput_->inputPeer(), panelInput_->pointerPeer(), vpnPeers_}, now);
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
        self->sources_->refresh(true);
    });
}

// ---- Sound ------------------------------------------------------------------------------------------

void Host::disableAppAudio(const std::shared_ptr<Session>& session, bool notify) { appAudio_->disable(session, notify); }

// ---- Browser guest ----------------------------------------------------------------------------------

void Host::retireBrowserShare(const Session* session) {
    if (browser_) browser_->retire(session);
}

}  // namespace quendrift
