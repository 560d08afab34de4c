#pragma once

#include "core/RelayProfile.hpp"
#include "ui/GuestSnapshot.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quendrift::ui {

// The texts and rules of the browser guest card, the away-readiness check, the permission rows, the
// settings card and the relay sheet, worked out from the snapshot. Nothing here knows about Qt.

// ---- Browser guest ------------------------------------------------------------------------------

struct GuestCardModel {
    bool visible = false;  // a panel is picked for a guest
    std::string name;      // the picked panel's source
    std::string scopeLine;
    bool previewReady = false;
    std::string previewLabel;  // the preview's accessible name
    // Before an invitation exists: "게스트 초대 만들기", enabled once a preview arrived.
    bool inviteButtonVisible = false;
    bool inviteEnabled = false;
    // The guest controls, once an invitation exists.
    bool controlsVisible = false;
    std::string status;
    bool inviteRowVisible = false;
    bool approveRowVisible = false;
    std::string requestText;
    bool liveRowsVisible = false;
    std::string freezeText;
    bool frozenRowsVisible = false;  // "표시 지우기" and its hint
    bool callLinkRowVisible = false;
    bool sendOwnerLinkVisible = false;
    std::string callButtonText;
    bool callButtonEnabled = false;
    std::optional<std::string> callNotice;
    bool operator==(const GuestCardModel&) const = default;
};
GuestCardModel guestCard(const GuestSnapshot& snapshot);

// A position over the preview of w × h points, from its top-left corner, as fractions of its size:
// none before layout (w or h 0) and on or beyond the right and bottom edges.
std::optional<Point> previewPoint(double x, double y, double w, double h);

// ---- Permissions --------------------------------------------------------------------------------

struct PermissionRow {
    enum class Kind { screenRecording, accessibility };
    Kind kind = Kind::screenRecording;
    std::string title;
    bool granted = false;
    std::string grantedBy;  // what on this desktop gives the permission
    bool operator==(const PermissionRow&) const = default;
};
std::vector<PermissionRow> permissionRows(bool captureAllowed, bool inputAllowed);

// ---- Away readiness -----------------------------------------------------------------------------

struct ReadinessLines {
    std::optional<std::string> blocker;
    std::string summary;
    std::vector<std::string> panels;
    std::optional<std::string> localAddress;
    // With a valid relay that names a URL: its lines; else the button that opens the relay sheet.
    bool relayLines = false;
    std::string webrtcAddress;
    std::optional<std::string> signalingStatus;
    std::string viewerHint;
    std::string keepAwake;
    bool operator==(const ReadinessLines&) const = default;
};
// None for a device that is not registered any more.
std::optional<ReadinessLines> readinessLines(const SetupSnapshot& snapshot, const std::string& deviceID);

// Which device's check is open: opening one closes any other; a collapse of a group that is not the
// open one changes nothing.
std::optional<std::string> awayCheckAfter(const std::optional<std::string>& open, const std::string& deviceID,
                                          bool expand);

// ---- Settings card ------------------------------------------------------------------------------

struct SettingsCardModel {
    bool lanDiscovery = false;
    std::optional<std::string> lanLine;
    bool lanLineSelectable = false;
    std::string relayStatus;
    bool loginOn = false;
    bool loginSettingsVisible = false;
    bool permissionsVisible = false;
    bool operator==(const SettingsCardModel&) const = default;
};
SettingsCardModel settingsCard(const SetupSnapshot& snapshot, bool captureAllowed, bool inputAllowed);

// ---- Relay sheet --------------------------------------------------------------------------------

// The profile the sheet would save: the three fields trimmed of white space and line breaks (Unicode
// spaces included), nothing else changed.
RelayProfile relaySheetProfile(const std::string& endpoint, const std::string& accessKey, const std::string& pin,
                               bool relayOnly);
// "Pelmora 기본 서버" is offered while a default server exists and the relay in use was not issued by it.
bool defaultServerOffered(const SetupSnapshot& snapshot);

}  // namespace quendrift::ui
