// Which sound a share may stream: what a pending approval may include, what a device's remembered
// approval grants, and the store of remembered approvals.

#include "host/sound/SoundApprovals.hpp"

#include "core/QuendriftError.hpp"
#include "core/Texts.hpp"
#include "host/session/HostSession.hpp"
#include "host/Texts.hpp"
#include "platform/crypto/Crypto.hpp"
#include "transport/SessionPeer.hpp"

#include <algorithm>

namespace quendrift {

// Both the prompt's and the remembered application scopes are built here, so leaving out the
// agent's own process holds for both.
std::optional<AppAudioScope> SoundApprovals::applicationAudioScope(const CaptureSource& source) const {
    const auto* window = source.window();
    if (!window || !window->owningApplication) return std::nullopt;
    const auto& owner = *window->owningApplication;
    if (owner.processID <= 0 || owner.processID == applications_.currentProcessID()) return std::nullopt;
    return AppAudioScope::application(window->windowID, owner.processID, owner.applicationName);
}

// A first share needs only the viewer's appAudio ability and a window source. An additional
// display also needs panelAppAudio on its own peer and on the first panel's peer, and a workspace
// the coordinator allows. Other kinds of approval get no sound.
std::optional<AppAudioScope> SoundApprovals::appAudioScope(const Approval& approval,
                                                       const std::optional<CaptureSource>& source) const {
    if (!approval.peer->abilities().appAudio || approval.peer->closed()) return std::nullopt;
    if (std::holds_alternative<Approval::Share>(approval.kind)) {
        if (!source) return std::nullopt;
        return applicationAudioScope(*source);
    }
    const auto* additional = std::get_if<Approval::AdditionalDisplay>(&approval.kind);
    if (!additional || !approval.peer->abilities().panelAppAudio) return std::nullopt;
    const auto primary = sessions_.primary();
    if (!primary || !primary->peer()->abilities().panelAppAudio) return std::nullopt;
    if (!coordinator_.workspaceAllowed(*approval.peer, additional->device, additional->panel, additional->workspace))
        return std::nullopt;
    if (!source) return std::nullopt;
    return applicationAudioScope(*source);
}

// Limited to a first share, so an additional display cannot bring the whole computer's sound.
// Whether the display is still active is not asked here; systemAudioApprovalAvailable adds that.
std::optional<AppAudioScope> SoundApprovals::systemAudioScope(const Approval& approval,
                                                          const std::optional<CaptureSource>& source) const {
    if (!std::holds_alternative<Approval::Share>(approval.kind)) return std::nullopt;
    if (approval.peer->closed() || !approval.peer->abilities().workspaceSystemAudio) return std::nullopt;
    if (!source || !source->displayID()) return std::nullopt;
    return AppAudioScope::system(*source->displayID());
}

std::optional<AppAudioScope> SoundApprovals::rememberedAudioScope(const RegisteredDevice& device, const SessionPeer& peer,
                                                              const std::optional<CaptureSource>& source) const {
    auto can = peer.abilities();
    if (!can.appAudioAutoListen) return std::nullopt;
    // Reads the stored record and not the caller's copy, which may still carry an approval
    // withdrawn since.
    const auto* stored = coordinator_.registered(device);
    if (!stored || !stored->rememberedAudio || !source) return std::nullopt;
    const auto& remembered = *stored->rememberedAudio;
    if (remembered.kind() == DeviceAudioApproval::Kind::system) {
        if (!can.workspaceSystemAudio || !source->displayID()) return std::nullopt;
        return AppAudioScope::system(*source->displayID());
    }
    // An application is recognised by its bundle identifier, while the scope returned names the
    // window and process of now. An application restarted under a new process ID therefore still
    // matches, but a window of another application does not.
    const auto* window = source->window();
    if (!window || !window->owningApplication ||
        window->owningApplication->bundleIdentifier != remembered.bundleIdentifier())
        return std::nullopt;
    return applicationAudioScope(*source);
}

// A withdrawal takes effect in memory even when the file cannot be written; a new approval is kept
// nowhere then.
bool SoundApprovals::storeRememberedAudio(const std::optional<DeviceAudioApproval>& approval, const RegisteredDevice& device) {
    // This is a copy, so the published list stays as it was until persist or publishDevices
    // replaces it.
    auto devices = coordinator_.devices();
    auto found = std::find_if(devices.begin(), devices.end(), [&](const RegisteredDevice& stored) {
        // The ID alone is not enough: a record with the same ID but another token belongs to a
        // different registration and must not receive this approval. The digests are compared in
        // constant time, so timing does not tell how much of them matches.
        return stored.id() == device.id() && crypto::constantTimeEqual(stored.tokenDigest(), device.tokenDigest());
    });
    if (found == devices.end()) return false;
    found->rememberedAudio = approval;
    try {
        // Passed as a copy, because the catch block still needs the list to publish a withdrawal.
        coordinator_.persist(devices);
        return true;
    } catch (const std::exception& error) {
        // A failed withdrawal also returns false, although the approval is already gone from
        // memory; false therefore speaks of the file, not of the published list.
        if (!approval) coordinator_.publishDevices(std::move(devices));
        coordinator_.notice(texts::host::rememberedSoundChangeNotStored + localizedDescription(error));
        return false;
    }
}

// ---- The approval prompt ---------------------------------------------------------------------------

std::optional<std::string> SoundApprovals::appAudioApprovalName() const {
    // Gives a name only for an application scope, so a picked display leaves the prompt without
    // this choice.
    const auto& approval = coordinator_.pendingApproval();
    if (!approval) return std::nullopt;
    auto scope = appAudioScope(*approval, coordinator_.pickedSource());
    const auto* application = scope ? std::get_if<AppAudioScope::Application>(&scope->value) : nullptr;
    if (!application) return std::nullopt;
    return application->applicationName;
}

// Joins the two halves of the answer: the approval and viewer may have system sound, and the
// picked display is still active.
bool SoundApprovals::systemAudioApprovalAvailable() const {
    const auto& approval = coordinator_.pendingApproval();
    if (!approval) return false;
    auto scope = systemAudioScope(*approval, coordinator_.pickedSource());
    return scope && coordinator_.scopeIsCurrent(*scope);
}

namespace {

// The picked source is a window whose application has a bundle identifier to remember it by.
bool hasBundleIdentifier(const std::optional<CaptureSource>& source) {
    const auto* window = source ? source->window() : nullptr;
    return window && window->owningApplication && !window->owningApplication->bundleIdentifier.empty();
}

}  // namespace

// Stricter than appAudioScope, which also accepts additional displays: only a first share can be
// remembered. The bundle identifier is required because rememberedAudioScope later recognises the
// application by it.
bool SoundApprovals::canRememberApplicationAudio() const {
    const auto& approval = coordinator_.pendingApproval();
    if (!approval || !std::holds_alternative<Approval::Share>(approval->kind)) return false;
    if (!approval->peer->abilities().appAudioAutoListen) return false;
    auto source = coordinator_.pickedSource();
    if (!source) return false;
    auto scope = appAudioScope(*approval, source);
    if (!scope || !coordinator_.scopeIsCurrent(*scope)) return false;
    return hasBundleIdentifier(source);
}

bool SoundApprovals::canRememberSystemAudio() const {
    const auto& approval = coordinator_.pendingApproval();
    // systemAudioApprovalAvailable already covers the first share, the open peer and the active
    // display, so only the ability to listen automatically is left to ask.
    return approval && systemAudioApprovalAvailable() && approval->peer->abilities().appAudioAutoListen;
}

std::optional<std::string> SoundApprovals::rememberedAudioApprovalLabel() const {
    const auto& approval = coordinator_.pendingApproval();
    const auto* share = approval ? std::get_if<Approval::Share>(&approval->kind) : nullptr;
    if (!share || approval->peer->closed()) return std::nullopt;
    auto source = coordinator_.pickedSource();
    if (!source) return std::nullopt;
    // Uses the same matching that grants remembered sound, so the label appears only when the
    // picked source fits the stored approval. For example, a remembered application gives no label
    // while a display is picked.
    auto scope = rememberedAudioScope(share->device, *approval->peer, source);
    if (!scope || !coordinator_.scopeIsCurrent(*scope)) return std::nullopt;
    // Answered before the bundle identifier check, which a display source could not pass.
    if (std::holds_alternative<AppAudioScope::System>(scope->value)) return std::string(texts::systemSound);
    if (!hasBundleIdentifier(source)) return std::nullopt;
    // The running application's name now, not the name it had when it was remembered.
    return std::get<AppAudioScope::Application>(scope->value).applicationName + texts::applicationSoundSuffix;
}

// ---- Remembered sound ----------------------------------------------------------------------------

void SoundApprovals::rememberSystemAudio(const RegisteredDevice& device) {
    // Success is announced here; a failed write has already been reported by storeRememberedAudio,
    // and a device no longer registered gives no notice.
    if (storeRememberedAudio(DeviceAudioApproval::system(), device))
        coordinator_.notice(device.name() + texts::host::systemSoundRememberedSuffix);
}

// Only the first panel's sound follows the withdrawal: additional panels were approved on their own.
void SoundApprovals::revokeRememberedAudio(const RegisteredDevice& device) {
    // The result is not used: the running sound must stop even when the withdrawal could not be
    // written.
    storeRememberedAudio(std::nullopt, device);
    const auto primary = sessions_.primary();
    // Sound that does not come from the remembered approval stays on, since usesRemembered() is
    // false for it.
    if (primary && primary->device().id() == device.id() && primary->sound().usesRemembered())
        coordinator_.soundOff(primary);
}

}  // namespace quendrift
