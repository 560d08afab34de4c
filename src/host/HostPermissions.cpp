// Screen recording and accessibility, what their loss ends, and the login item.

#include "host/Host.hpp"
#include "host/session/HostSession.hpp"

#include "host/preapprovals/Preapprovals.hpp"
#include "host/Texts.hpp"
#include "input/RemoteInput.hpp"

namespace quendrift {

// Screen recording is tested first, so when both permissions are missing the text names screen
// recording alone. It reads the published values, not the system, so a caller must assign fresh
// readings before asking.
std::optional<std::string> Host::missingPermission() const {
    if (!*published_.captureAllowed) return texts::host::screenRecordingMissing;
    if (!*published_.inputAllowed) return texts::host::accessibilityMissing;
    return std::nullopt;
}

void Host::refreshCaptureAndInputPermissions() { applyPermissionState(readCapturePermission_(), readInputPermission_()); }

// Runs on every tick while a permission is missing: each step acts only on what appeared since.
void Host::applyPermissionState(bool capture, bool input) {
    // Read before the assignments below, so it is true only on the pass that loses a permission.
    // That keeps permissionRevoked to one call per loss, although later ticks pass here again.
    bool allowedBefore = *published_.captureAllowed && *published_.inputAllowed;
    if (!capture || !input) preapprovals_->drop([](const WorkspacePreapproval&) { return true; });
    // An assignment is announced even when the value is equal, so the comparison keeps idle ticks
    // from announcing a change.
    if (capture != *published_.captureAllowed) {
        published_.captureAllowed = capture;
        if (capture) sources_->refresh(true);
    }
    if (input != *published_.inputAllowed) published_.inputAllowed = input;

    auto missing = missingPermission();
    if (!missing) return;
    if (allowedBefore) {
        std::vector<std::string> deviceIDs;
        for (const auto& device : *published_.devices) deviceIDs.push_back(device.id());
        sessionResume_.permissionRevoked(deviceIDs, *missing);
    }
    // Without a session or a pending start, only an approval for a share is left to end; a pairing
    // approval stays open.
    if (!session_ && !shareStart_) {
        const auto& approval = *published_.approval;
        if (!approval || approval->isPairing()) return;
    }
    if (!screenAvailable()) return;  // the lock path deals with the share
    if (auto starting = shareStart_.take()) {
        fail(starting->peer, *missing, errorCode::permission);
    }
    if (published_.approval->has_value() && !(*published_.approval)->isPairing()) {
        if (auto taken = takeApproval()) fail(taken->peer, *missing, errorCode::permission);
    }
    stop(*missing, errorCode::permission, false);
}

// The system is asked only while the published value still says allowed. On a loss the published
// capture value is passed back unchanged, so this call ends the share for input alone before it
// returns false.
bool Host::verifyInputPermissionForVideo() {
    if (!*published_.inputAllowed) return false;
    if (readInputPermission_()) return true;
    applyPermissionState(*published_.captureAllowed, false);
    return false;
}

std::optional<Approval> Host::takeApproval() {
    if (!published_.approval->has_value()) return std::nullopt;
    Approval taken = **published_.approval;
    published_.approval = std::nullopt;
    // An approval for a further panel hands the selection back to the first panel's source, or to
    // none without a session.
    if (taken.additionalPanel()) {
        std::optional<std::string> primarySource;
        if (session_) primarySource = session_->input()->source().id();
        published_.sourceID = primarySource;
    }
    return taken;
}

void Host::toggleLogin() {
    auto& items = *platform_.loginItems;
    try {
        switch (*published_.loginStatus) {
            case LoginStatus::requiresApproval: items.openSettings(); break;
            case LoginStatus::enabled: items.unregisterItem(); break;
            case LoginStatus::notRegistered:
            case LoginStatus::notFound: items.registerItem(); break;
        }
    } catch (const std::exception& error) {
        published_.notice = std::string(error.what());
    }
    // Reached after a failure too, because the catch falls through.
    updatePermissions();
}

}  // namespace quendrift
