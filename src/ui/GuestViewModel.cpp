/*
 * Works out what the guest card, readiness check, permission rows, settings card and relay sheet
 * show. The functions are pure: each takes snapshot values or plain arguments and returns a new
 * model, keeping no state between calls, so equal input gives equal output. Callers keep what must
 * last, such as which readiness check is open, and pass it back in.
 */
#include "ui/GuestViewModel.hpp"

#include "core/UserCharacters.hpp"
#include "ui/GuestTexts.hpp"


namespace quendrift::ui {

namespace guestTexts = texts::ui::guest;
namespace setupTexts = texts::ui::setup;

// Fills the model in stages and returns at the first one not reached: no scope, no share, share
// not live. Fields of later stages keep their defaults, so their rows stay hidden and their texts
// empty.
GuestCardModel guestCard(const GuestSnapshot& snapshot) {
    GuestCardModel model;
    // The scope decides first: without one the card is hidden even if the snapshot still carries a
    // share.
    if (!snapshot.scope) return model;
    model.visible = true;
    model.name = snapshot.scope->name;
    model.scopeLine = snapshot.scope->fullDisplay ? guestTexts::fullDisplay : guestTexts::windowOnly;
    model.previewReady = snapshot.preview != nullptr;
    model.previewLabel = snapshot.frozen ? guestTexts::previewFrozen : guestTexts::previewLive;
    if (!snapshot.share) {
        model.inviteButtonVisible = true;
        model.inviteEnabled = model.previewReady;
        return model;
    }
    const auto& share = *snapshot.share;
    model.controlsVisible = true;
    model.status = share.status;
    model.inviteRowVisible = share.invite.has_value();
    // A name without a link is a guest of an invitation that is no longer offered.
    if (share.guestName && share.invite) {
        model.approveRowVisible = true;
        model.requestText = *share.guestName + guestTexts::requestSuffix;
    }
    if (!share.live) return model;
    model.liveRowsVisible = true;
    model.freezeText = snapshot.frozen ? guestTexts::unfreeze : guestTexts::freeze;
    model.frozenRowsVisible = snapshot.frozen;
    model.callLinkRowVisible = share.callInvite.has_value();
    // Needs both a call link to send and a viewer to receive it.
    model.sendOwnerLinkVisible = model.callLinkRowVisible && snapshot.ownerCallViewerAvailable;
    model.callButtonText = share.callInvite ? guestTexts::newCall : guestTexts::inviteCall;
    // Disabled while a call is being created, so a second press cannot ask for another one
    // meanwhile.
    model.callButtonEnabled = !share.creatingCall;
    model.callNotice = share.callInviteNotice;
    return model;
}

std::optional<Point> previewPoint(double x, double y, double w, double h) {
    // Written as negated comparisons so that NaN is refused too: every comparison with NaN is
    // false. This also keeps the divisions below from dividing by zero.
    if (!(w > 0) || !(h > 0)) return std::nullopt;
    // The left and top edges belong to the picture, the right and bottom ones do not.
    if (!(x >= 0 && x < w && y >= 0 && y < h)) return std::nullopt;
    // For example, (160, 45) over a preview of 320 × 180 gives (0.5, 0.25).
    return Point{x / w, y / h};
}

std::vector<PermissionRow> permissionRows(bool captureAllowed, bool inputAllowed) {
    // An X server grants no permission on request: it lets us read the screen or it does not, and input
    // goes through its XTEST extension. The rows say so, and the coordinator reads both again while one
    // is missing.
    return {{PermissionRow::Kind::screenRecording, setupTexts::screenRecording, captureAllowed,
             setupTexts::screenRecordingGrantedBy},
            {PermissionRow::Kind::accessibility, setupTexts::accessibility, inputAllowed,
             setupTexts::accessibilityGrantedBy}};
}

std::optional<ReadinessLines> readinessLines(const SetupSnapshot& snapshot, const std::string& deviceID) {
    // Points into the snapshot, which outlives this call; the texts are copied into `lines`.
    // Should two entries share an id, the later one wins.
    const SetupSnapshot::Readiness* readiness = nullptr;
    for (const auto& entry : snapshot.readiness)
        if (entry.deviceID == deviceID) readiness = &entry;
    if (!readiness) return std::nullopt;
    ReadinessLines lines;
    lines.blocker = readiness->localBlocker;
    lines.summary = readiness->primarySummary;
    lines.panels = readiness->panels;
    // The address is empty while nothing listens, so the line is left out rather than showing a
    // bare port.
    if (!snapshot.address.empty())
        lines.localAddress =
            setupTexts::localAddressPrefix + snapshot.address + ":" + std::to_string(snapshot.port);
    // A relay that is missing, invalid or without a URL leaves `relayLines` false, and the status
    // and hint are then left out as well.
    if (snapshot.relay && snapshot.relay->isValid()) {
        if (auto url = snapshot.relay->url()) {
            lines.relayLines = true;
            lines.webrtcAddress = setupTexts::webrtcAddressPrefix + url->string();
            if (!snapshot.relayStatus.empty())
                lines.signalingStatus = setupTexts::signalingStatusPrefix + snapshot.relayStatus;
            lines.viewerHint = setupTexts::viewerCheckHint;
        }
    }
    lines.keepAwake = setupTexts::keepAwake;
    return lines;
}

// Takes the expand and collapse events in either order. With "a" open, expanding "b" gives "b",
// and a late collapse of "a" leaves "b" open. With nothing open, a collapse keeps it so.
std::optional<std::string> awayCheckAfter(const std::optional<std::string>& open, const std::string& deviceID,
                                          bool expand) {
    if (expand) return deviceID;
    if (open == deviceID) return std::nullopt;
    return open;
}

SettingsCardModel settingsCard(const SetupSnapshot& snapshot, bool captureAllowed, bool inputAllowed) {
    SettingsCardModel model;
    model.lanDiscovery = snapshot.lanDiscoveryEnabled;
    // The alias is tested before the switch, so a published alias is shown even if discovery reads
    // as off. With neither, the line stays empty.
    if (snapshot.lanDiscoveryAlias) {
        model.lanLine = setupTexts::lanAliasPrefix + *snapshot.lanDiscoveryAlias;
        model.lanLineSelectable = true;
    } else if (snapshot.lanDiscoveryEnabled) {
        model.lanLine = setupTexts::lanWaiting;
    }
    model.relayStatus = snapshot.relayStatus.empty() ? setupTexts::webrtcOff : snapshot.relayStatus;
    // The login item is on only when enabled. While it awaits approval it reads as off, but the
    // button to its settings appears; the other states show neither.
    model.loginOn = snapshot.login == LoginState::enabled;
    model.loginSettingsVisible = snapshot.login == LoginState::requiresApproval;
    // True only when both permissions are held; one missing is enough to hide them on this card.
    model.permissionsVisible = captureAllowed && inputAllowed;
    return model;
}

// Only builds the profile and does not check it, so blank fields come out as empty strings;
// validity is up to the caller.
RelayProfile relaySheetProfile(const std::string& endpoint, const std::string& accessKey, const std::string& pin,
                               bool relayOnly) {
        using userCharacters::trimmingWhitespace;
    return RelayProfile{trimmingWhitespace(endpoint), trimmingWhitespace(accessKey), trimmingWhitespace(pin), relayOnly};
}

bool defaultServerOffered(const SetupSnapshot& snapshot) {
    return snapshot.defaultServerAvailable && !snapshot.automaticRelay;
}

}  // namespace quendrift::ui
