// Which sound a share may stream: what a pending approval may include, what a device's remembered
// approval grants, and the store of remembered approvals.

#include "host/HostSession.hpp"

#include "core/QuendriftError.hpp"
#include "host/Texts.hpp"

namespace quendrift {


std::optional<Host::AppAudioScope> Host::applicationAudioScope(const CaptureSource& source) const {
    const auto* window = source.window();
    if (!window || !window->owningApplication) return std::nullopt;
    const auto& owner = *window->owningApplication;
    if (owner.processID <= 0 || owner.processID == platform_.applications->currentProcessID()) return std::nullopt;
    return AppAudioScope::application(window->windowID, owner.processID, owner.applicationName);
}

std::optional<Host::AppAudioScope> Host::appAudioScope(const Approval& approval,
                                                       const std::optional<CaptureSource>& source) const {
    if (!approval.peer->abilities().appAudio || approval.peer->closed()) return std::nullopt;
    if (std::holds_alternative<Approval::Share>(approval.kind)) {
        if (!source) return std::nullopt;
        return applicationAudioScope(*source);
    }
    const auto* additional = std::get_if<Approval::AdditionalDisplay>(&approval.kind);
    if (!additional || !approval.peer->abilities().panelAppAudio) return std::nullopt;
    if (!session_ || !session_->peer->abilities().panelAppAudio) return std::nullopt;
    if (!checkWorkspace(*approval.peer, additional->device, additional->panel, additional->workspace))
        return std::nullopt;
    if (!source) return std::nullopt;
    return applicationAudioScope(*source);
}

std::optional<Host::AppAudioScope> Host::systemAudioScope(const Approval& approval,
                                                          const std::optional<CaptureSource>& source) const {
    if (!std::holds_alternative<Approval::Share>(approval.kind)) return std::nullopt;
    if (approval.peer->closed() || !approval.peer->abilities().workspaceSystemAudio) return std::nullopt;
    if (!source || !source->displayID()) return std::nullopt;
    return AppAudioScope::system(*source->displayID());
}

std::optional<Host::AppAudioScope> Host::rememberedAudioScope(const RegisteredDevice& device, const SessionPeer& peer,
                                                              const std::optional<CaptureSource>& source) const {
    auto can = peer.abilities();
    if (!can.appAudioAutoListen) return std::nullopt;
    const auto* stored = registered(device);
    if (!stored || !stored->rememberedAudio || !source) return std::nullopt;
    const auto& remembered = *stored->rememberedAudio;
    if (remembered.kind() == DeviceAudioApproval::Kind::system) {
        if (!can.workspaceSystemAudio || !source->displayID()) return std::nullopt;
        return AppAudioScope::system(*source->displayID());
    }
    const auto* window = source->window();
    if (!window || !window->owningApplication ||
        window->owningApplication->bundleIdentifier != remembered.bundleIdentifier())
        return std::nullopt;
    return applicationAudioScope(*source);
}

// A withdrawal takes effect in memory even when the file cannot be written; a new approval is kept
// nowhere then.
bool Host::storeRememberedAudio(const std::optional<DeviceAudioApproval>& approval, const RegisteredDevice& device) {
    auto devices = *published_.devices;
    auto found = std::find_if(devices.begin(), devices.end(), [&](const RegisteredDevice& stored) {
        return stored.id() == device.id() && sameSecret(stored.tokenDigest(), device.tokenDigest());
    });
    if (found == devices.end()) return false;
    found->rememberedAudio = approval;
    try {
        persist(devices);
        return true;
    } catch (const std::exception& error) {
        if (!approval) published_.devices = std::move(devices);
        published_.notice = texts::host::rememberedSoundChangeNotStored + localizedDescription(error);
        return false;
    }
}

}  // namespace quendrift
