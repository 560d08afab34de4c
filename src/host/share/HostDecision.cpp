// The user's answer to the pending approval: a pairing, a share, an additional panel or a wide display.

#include "host/Host.hpp"
#include "host/session/HostSession.hpp"

#include "core/Hex.hpp"
#include "core/QuendriftError.hpp"
#include "core/RandomBytes.hpp"
#include "host/share/Texts.hpp"
#include "host/share/limits.hpp"
#include "host/sound/SoundApprovals.hpp"

namespace quendrift {

// A step that returns before the approval is taken leaves the prompt up for another answer. Sound
// choices are read only when the user allows: a deny that carries them still denies.
void Host::decide(const Decision& decision) {
    const bool allow = decision.allow;
    const bool systemAudio = decision.sound == Decision::Sound::system;
    const bool automaticPrimary = decision.automaticPrimary;
    const bool rememberAudio = decision.rememberAudio;
    const auto& sourceID = *published_.sourceID;
    auto source = sources_->selected(sourceID);
    std::optional<DisplaySourceSnapshot> snapshot;
    if (sourceID)
        if (auto stored = sources_->snapshots().find(*sourceID); stored != sources_->snapshots().end())
            snapshot = stored->second;

    std::optional<AppAudioScope> scope;
    if (allow && decision.sound != Decision::Sound::none) {
        const auto& pending = *published_.approval;
        if (pending) scope = systemAudio ? soundApprovals_->systemAudioScope(*pending, source)
                                : soundApprovals_->appAudioScope(*pending, source);
        if (!scope || !scope->isCurrent(*platform_.windowOwners, *platform_.displays)) {
            published_.notice = std::string(systemAudio ? texts::share::systemSoundReselect : texts::share::appSoundReselect);
            sources_->refresh(true);
            return;
        }
    }

    std::optional<DeviceAudioApproval> toRemember;
    if (allow && rememberAudio) {
        const auto& pending = *published_.approval;
        bool share = pending && std::holds_alternative<Approval::Share>(pending->kind);
        if (share && pending->peer->abilities().appAudioAutoListen && source && scope) {
            if (std::holds_alternative<AppAudioScope::System>(scope->value)) {
                toRemember = DeviceAudioApproval::system();
            } else if (const auto* window = source->window();
                       window && window->owningApplication && !window->owningApplication->bundleIdentifier.empty()) {
                toRemember = DeviceAudioApproval::application(window->owningApplication->bundleIdentifier,
                                                              std::get<AppAudioScope::Application>(scope->value).applicationName);
            }
        }
        if (!toRemember) {
            published_.notice = std::string(texts::share::soundCannotBeRemembered);
            return;
        }
    }

    if (allow && screenAvailable()) {
        const auto& pending = *published_.approval;
        bool sharesSource = pending && (std::holds_alternative<Approval::Share>(pending->kind) ||
                                        std::holds_alternative<Approval::AdditionalDisplay>(pending->kind));
        // A picked display or window that is no longer the one the user saw keeps the question up, to be
        // answered again with the listing of now.
        bool changed = (snapshot && !source) || sources_->windowReplaced(sourceID);
        if (sharesSource && !pending->peer->closed() && changed) {
            sources_->clearChangedSelection();
            sources_->refresh(true);
            return;
        }
    }

    auto approval = takeApproval();
    if (!approval || approval->peer->closed()) return;
    answers_ = {answers_.count + 1, allow};
    if (!allow || !screenAvailable()) {
        fail(approval->peer, texts::share::requestDenied, errorCode::denied);
        return;
    }
    if (approval->isPairing()) {
        pairDevice(*approval, automaticPrimary);
        return;
    }
    if (const auto* wide = std::get_if<Approval::WideDisplay>(&approval->kind)) {
        startVirtualDisplay(approval->peer, *wide, false);
        return;
    }

    const auto* additional = std::get_if<Approval::AdditionalDisplay>(&approval->kind);
    const RegisteredDevice& device = *approval->sharingDevice();
    if (!checkShareAccess(approval->peer, device, false)) return;
    if (!source) {
        fail(approval->peer, texts::share::chooseSource, errorCode::source);
        return;
    }
    if (additional) {
        if (!checkWorkspace(*approval->peer, device, additional->panel, additional->workspace) ||
            additionalSessions_.contains(additional->panel)) {
            fail(approval->peer, texts::share::checkPanelOnPhone, errorCode::workspace);
            return;
        }
        if (!canAddWorkspaceSource(*source)) {
            fail(approval->peer, texts::share::additionalPanelSource, errorCode::source);
            return;
        }
    }
    localNetwork_->clearTicket();
    SessionStart start{approval->peer, device, *source};
    start.panel = additional ? additional->panel : WorkspacePanel::primary;
    start.approvedDisplay = snapshot;
    start.appAudioScope = scope;
    start.approvalToRemember = toRemember;
    begin(std::move(start));
}

// The new device's token goes to the viewer once; only its digest is kept. The pairing peer has not
// proved any token on this connection, so its reply carries no relay profile.
void Host::pairDevice(const Approval& approval, bool automaticPrimary) {
    std::string token;
    std::string id;
    try {
        token = hex(randomBytes(shareLimits::deviceTokenBytes));
        id = Uuid::random().uuidString();
        auto devices = *published_.devices;
        devices.emplace_back(id, approval.name, digest(token), std::nullopt,
                             automaticPrimary ? std::optional<bool>(true) : std::nullopt);
        devices.back().neverConnected = true;
        persist(std::move(devices));
    } catch (const std::exception& error) {
        // The system's text names paths in the user's home: it goes to the log, the viewer gets the
        // pairing refusal.
        lifecycle_.error("Pairing refused: the new device cannot be stored: ", error.what());
        fail(approval.peer, texts::share::pairingRefused, errorCode::denied);
        return;
    }
    // The device gets its token on this connection, by the user's leave: its address is trusted as if
    // it had proved the token, so that a flood already under way does not keep it from its first proof.
    localNetwork_->deviceProven(*approval.peer);
    Json reply = localNetwork_->connectionDetails(*approval.peer);
    reply.update(Json{{"type", "paired"}, {"id", id}, {"token", token}, {"name", label_}});
    approval.peer->finish(reply);
    published_.notice = approval.name + texts::share::pairedSuffix;
}

}  // namespace quendrift
