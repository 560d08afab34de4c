// The stops the user at the computer starts from the dashboard besides the whole share (one panel, a device, one
// panel's sound), and what a broken direct route takes away without ending the share.

#include "host/panels/PanelInput.hpp"
#include "host/Host.hpp"
#include "host/session/HostSession.hpp"

#include "core/QuendriftError.hpp"
#include "host/sound/AppAudioRoad.hpp"
#include "host/preapprovals/Preapprovals.hpp"
#include "host/Texts.hpp"
#include "host/relay/RelayHost.hpp"
#include "host/relay/RelayRoad.hpp"
#include "host/share/Texts.hpp"
#include "input/RemoteInput.hpp"
#include "webrtc/RTCHostPeer.hpp"

#include <algorithm>
#include "host/sound/SoundApprovals.hpp"

namespace quendrift {

// The shortened device list is stored first: when that fails, nothing else changes.
void Host::remove(const RegisteredDevice& device) {
    const std::string id = device.id();
    auto devices = *published_.devices;
    std::erase_if(devices, [&id](const RegisteredDevice& registered) { return registered.id() == id; });
    try {
        persist(std::move(devices));
    } catch (const std::exception& error) {
        published_.notice = localizedDescription(error);
        return;
    }

    if (const auto& relayHost = relay_->relayHost()) relayHost->revokeDirectProbe(id);
    preapprovals_->drop([&id](const WorkspacePreapproval& preapproval) { return preapproval.deviceID == id; });
    sessionResume_.stoppedPanels().erase(id);
    sessionResume_.connected(id);

    if (const auto& starting = shareStart_.current(); starting && starting->deviceID == id) {
        auto peer = shareStart_.take()->peer;
        fail(peer, texts::host::deviceUnregistered, errorCode::revoked);
    }
    if (session_ && session_->device().id() == id) stop(texts::host::deviceUnregistered, errorCode::revoked, false);

    // A waiting request of the device is declined as the user's refusal would; a pairing is not its.
    if (const auto& approval = *published_.approval; approval && !approval->isPairing()) {
        const auto* requester = approval->sharingDevice();
        if (requester && requester->id() == id) {
            auto taken = takeApproval();
            if (taken && !taken->peer->closed()) fail(taken->peer, texts::share::requestDenied, errorCode::denied);
        }
    }
}

// A broken route ends nothing by itself: the peer stops carrying traffic, and its deadline or the
// viewer's own close ends the share.
void Host::routeInvalidated(const RTCHostPeer& peer) {
    auto session = this->session(peer);
    if (!session || !session->readiness().publishing()) return;
    const bool primary = session == session_;

    // The sound it carried goes at once: every panel's when the first panel's route broke, as the
    // others ride on it.
    const auto affected = primary ? sessions() : std::vector{session};
    for (const auto& each : affected) appAudio_->withdraw(each);
    retireBrowserShare(primary ? nullptr : session.get());

    if (primary) {
        for (const auto& each : sessions()) each->input()->releaseButtons();
        if (session->workspace().identifier()) {
            session->workspace().forgetVisibility();
            updateWorkspaceCadence(queue_.now());
        }
        return;
    }
    if (panelInput_->inputPeer() == peer.id()) session->input()->releaseButtons();
    releaseOtherDrags(*session);
}

void Host::releaseOtherDrags(const Session& session) {
    const auto& mapping = session.input()->displayMapping();
    if (!mapping) return;
    for (const auto& other : sessions())
        if (other.get() != &session) other->input()->releaseButtons(mapping->bounds);
}

// A sound that came from the device's remembered approval goes for good: the approval is forgotten,
// and the first panel loses the sound it had from it. Any other sound goes for this panel only.
void Host::stopAppAudio(WorkspacePanel panel) {
    auto session = panelSession(panel);
    if (!session) return;
    if (!session->sound().usesRemembered()) {
        disableAppAudio(session, true);
        return;
    }
    soundApprovals_->storeRememberedAudio(std::nullopt, session->device());
    if (session_ && session_->device().id() == session->device().id() && session_->sound().usesRemembered())
        disableAppAudio(session_, true);
}

}  // namespace quendrift
