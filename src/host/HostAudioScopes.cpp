// Which sound a share may stream: what a pending approval may include, what a device's remembered
// approval grants, and the store of remembered approvals.

#include "host/Host.hpp"
#include "host/HostSession.hpp"

#include "core/QuendriftError.hpp"
#include "host/AppAudioRoad.hpp"
#include "host/Texts.hpp"
#include "core/Texts.hpp"

namespace quendrift {


// Works out which sound may accompany a picked source: a window gives its application's sound, a
// display gives the system's, and nullopt means none. The scope methods test the approval's kind
// and the peer's abilities, then pass window sources to applicationAudioScope, which turns away a
// window with no owner, a process ID of zero or below, and this process itself. The prompt queries
// read the published approval and picked source anew at each call and build their answer from such
// a scope. Remembered approvals sit in the published device list, and storeRememberedAudio is
// where this code changes them.
std::optional<Host::AppAudioScope> Host::applicationAudioScope(const CaptureSource& source) const {
    const auto* window = source.window();
    if (!window || !window->owningApplication) return std::nullopt;
    const auto& owner = *window->owningApplication;
    if (owner.processID <= 0 || owner.processID == platform_.applications->currentProcessID()) return std::nullopt;
    return AppAudioScope::application(window->windowID, owner.processID, owner.applicationName);
}

// A first share needs only a window source, while an additional display must also pass the session
// and workspace checks below. For example, a Share approval with a display picked gets past the
// source test but ends as nullopt in applicationAudioScope, which finds no window.
std::optional<Host::AppAudioScope> Host::appAudioScope(const Approval& approval,
                                                       const std::optional<CaptureSource>& source) const {
    if (!approval.peer->abilities().appAudio || approval.peer->closed()) return std::nullopt;
    if (std::holds_alternative<Approval::Share>(approval.kind)) {
        if (!source) return std::nullopt;
        return applicationAudioScope(*source);
    }
    const auto* additional = std::get_if<Approval::AdditionalDisplay>(&approval.kind);
    if (!additional || !approval.peer->abilities().panelAppAudio) return std::nullopt;
    // The running session's peer needs the ability as well as the asking peer, so without a
    // session an additional panel gets no application sound.
    if (!session_ || !session_->peer()->abilities().panelAppAudio) return std::nullopt;
    if (!checkWorkspace(*approval.peer, additional->device, additional->panel, additional->workspace))
        return std::nullopt;
    if (!source) return std::nullopt;
    return applicationAudioScope(*source);
}

// Only a Share approval can bring system sound; an additional display gets nullopt whatever its
// peer is able to do.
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
    // The approval is read from the stored record, not from the device passed in, so an old copy
    // of the device cannot bring back a withdrawn approval.
    const auto* stored = registered(device);
    if (!stored || !stored->rememberedAudio || !source) return std::nullopt;
    const auto& remembered = *stored->rememberedAudio;
    if (remembered.kind() == DeviceAudioApproval::Kind::system) {
        if (!can.workspaceSystemAudio || !source->displayID()) return std::nullopt;
        return AppAudioScope::system(*source->displayID());
    }
    // An application's approval is tied to its bundle identifier, not to a window or process, so
    // it still matches after the application restarts. A window of another application gives
    // nullopt.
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
        // Both the ID and the token digest must match, so a record with the same ID but another
        // token is left alone and the call returns false.
        return stored.id() == device.id() && sameSecret(stored.tokenDigest(), device.tokenDigest());
    });
    if (found == devices.end()) return false;
    found->rememberedAudio = approval;
    try {
        // The list is passed without std::move because the catch block may still have to publish
        // it.
        persist(devices);
        return true;
    } catch (const std::exception& error) {
        if (!approval) published_.devices = std::move(devices);
        published_.notice = texts::host::rememberedSoundChangeNotStored + localizedDescription(error);
        return false;
    }
}

// ---- The approval prompt ---------------------------------------------------------------------------

std::optional<std::string> Host::appAudioApprovalName() const {
    const auto& approval = *published_.approval;
    if (!approval) return std::nullopt;
    // The scope is not tested with isCurrent here, so a name alone does not prove that the
    // application's sound can still be had.
    auto scope = appAudioScope(*approval, selectedSource(*published_.sourceID));
    const auto* application = scope ? std::get_if<AppAudioScope::Application>(&scope->value) : nullptr;
    if (!application) return std::nullopt;
    return application->applicationName;
}

bool Host::systemAudioApprovalAvailable() const {
    const auto& approval = *published_.approval;
    if (!approval) return false;
    auto scope = systemAudioScope(*approval, selectedSource(*published_.sourceID));
    return scope && scope->isCurrent(*platform_.windowOwners, *platform_.displays);
}

namespace {

// The picked source is a window whose application has a bundle identifier to remember it by.
bool hasBundleIdentifier(const std::optional<CaptureSource>& source) {
    const auto* window = source ? source->window() : nullptr;
    return window && window->owningApplication && !window->owningApplication->bundleIdentifier.empty();
}

}  // namespace

bool Host::canRememberApplicationAudio() const {
    const auto& approval = *published_.approval;
    // An additional display is refused even where its application sound could be approved, because
    // rememberedAudioApprovalLabel offers a remembered approval for a Share only.
    if (!approval || !std::holds_alternative<Approval::Share>(approval->kind)) return false;
    if (!approval->peer->abilities().appAudioAutoListen) return false;
    auto source = selectedSource(*published_.sourceID);
    if (!source) return false;
    auto scope = appAudioScope(*approval, source);
    if (!scope || !scope->isCurrent(*platform_.windowOwners, *platform_.displays)) return false;
    return hasBundleIdentifier(source);
}

bool Host::canRememberSystemAudio() const {
    const auto& approval = *published_.approval;
    // The approval is tested first because the last operand dereferences it.
    return approval && systemAudioApprovalAvailable() && approval->peer->abilities().appAudioAutoListen;
}

std::optional<std::string> Host::rememberedAudioApprovalLabel() const {
    const auto& approval = *published_.approval;
    const auto* share = approval ? std::get_if<Approval::Share>(&approval->kind) : nullptr;
    // rememberedAudioScope does not look at whether the peer has closed, so that is settled here.
    if (!share || approval->peer->closed()) return std::nullopt;
    auto source = selectedSource(*published_.sourceID);
    if (!source) return std::nullopt;
    auto scope = rememberedAudioScope(share->device, *approval->peer, source);
    if (!scope || !scope->isCurrent(*platform_.windowOwners, *platform_.displays)) return std::nullopt;
    if (std::holds_alternative<AppAudioScope::System>(scope->value)) return std::string(texts::systemSound);
    // Two empty bundle identifiers would compare equal in rememberedAudioScope, so a window
    // without one is turned away here.
    if (!hasBundleIdentifier(source)) return std::nullopt;
    // The running application's name now, not the name it had when it was remembered.
    return std::get<AppAudioScope::Application>(scope->value).applicationName + texts::applicationSoundSuffix;
}

// ---- Remembered sound ----------------------------------------------------------------------------

void Host::rememberSystemAudio(const RegisteredDevice& device) {
    // The notice is set only on success; after a failed write the one from storeRememberedAudio
    // stays in place.
    if (storeRememberedAudio(DeviceAudioApproval::system(), device))
        published_.notice = device.name() + texts::host::systemSoundRememberedSuffix;
}

// Only the first panel's sound follows the withdrawal: additional panels were approved on their own.
void Host::revokeRememberedAudio(const RegisteredDevice& device) {
    // The result is ignored on purpose: the sound must stop even when the file could not be
    // written. Sound that does not rest on the remembered approval keeps running.
    storeRememberedAudio(std::nullopt, device);
    if (session_ && session_->device().id() == device.id() && session_->sound().usesRemembered())
        appAudio_->disable(session_, true);
}

}  // namespace quendrift
