/*
 * Holds the host's observable state in one place, along with the reasons that block the screen.
 * Every property is bound to the same announcer, which is kept by reference and must outlive the
 * struct. Host code reads a property by dereferencing it and writes by assigning a whole value. A
 * list is therefore copied, edited and assigned back, which gives one announcement per edit.
 */
#pragma once

#include "capture/CaptureSource.hpp"
#include "core/Approval.hpp"
#include "core/Observable.hpp"
#include "core/PairingTicket.hpp"
#include "core/RegisteredDevice.hpp"
#include "core/RemoteSettings.hpp"
#include "core/SharedPanel.hpp"
#include "core/WorkspacePreapproval.hpp"
#include "host/browser/BrowserBridge.hpp"
#include "host/sources/CaptureListing.hpp"
#include "host/network/PairingProblem.hpp"
#include "host/relay/RelayRoad.hpp"
#include "platform/Geometry.hpp"
#include "platform/LoginItems.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quendrift {

// A forward declaration is enough, because the struct holds only a shared pointer to the type.
class BrowserShare;

// Why the screen cannot be shared now; each is set and cleared by a pair of system notifications.
enum class ScreenBlocker { lock, systemSleep, displaySleep, inactiveSession };

// Everything the dashboard draws from. Each property announces every assignment before the value
// changes, on the main queue; the Host is the only writer.
struct HostPublished {
    explicit HostPublished(ChangeAnnouncer& owner) : owner(owner) {}
    // Must stay the first member: members are initialised in declaration order, and the
    // initialisers below all use it.
    ChangeAnnouncer& owner;

    Observable<bool> listening{owner, false};
    Observable<std::vector<RegisteredDevice>> devices{owner};
    Observable<std::optional<PairingTicket>> ticket{owner};
    Observable<std::optional<Approval>> approval{owner};
    Observable<std::optional<std::string>> sharingName{owner};
    Observable<std::vector<SharedPanel>> sharedPanels{owner};
    Observable<std::shared_ptr<BrowserShare>> browserShare{owner};
    Observable<bool> ownerCallViewerAvailable{owner, false};
    Observable<std::optional<BrowserBridge::Scope>> browserScope{owner};
    // The picture is shared and immutable, so a reader that holds the old one keeps it intact when
    // a new one is assigned.
    Observable<std::shared_ptr<const Bytes>> browserPreview{owner};  // the latest preview picture
    Observable<bool> browserIsFrozen{owner, false};
    Observable<std::vector<Point>> browserMarks{owner};
    Observable<std::optional<Point>> browserGuestPointer{owner};
    Observable<std::vector<WorkspacePreapproval>> workspacePreapprovals{owner};
    Observable<std::string> address{owner};
    Observable<bool> lanDiscoveryEnabled{owner, false};
    Observable<std::optional<std::string>> lanDiscoveryAlias{owner};
    Observable<std::string> vpnAddress{owner};
    Observable<RemoteSettings> remoteSettings{owner};
    Observable<std::string> relayStatus{owner};
    Observable<RelayRoad::Provisioning> relayProvisioning{owner, RelayRoad::Provisioning::idle};
    Observable<RelayRoad::Failure> relayFailure{owner, RelayRoad::Failure::none};
    Observable<std::vector<CaptureSource>> sources{owner};
    Observable<CaptureListing::LeftOut> leftOutWindows{owner};  // of the listing `sources` came from
    // Both permissions start as denied, so missingPermission reports screen recording until a
    // first reading is applied.
    Observable<bool> captureAllowed{owner, false};
    Observable<bool> inputAllowed{owner, false};
    Observable<platform::LoginItems::Status> loginStatus{owner, platform::LoginItems::Status::notRegistered};
    Observable<std::string> notice{owner};
    Observable<std::optional<std::string>> sourceID{owner};
    // A set, because several reasons can hold at once and lifting one must leave the others in
    // force.
    Observable<std::set<ScreenBlocker>> screenBlockers{owner};
    Observable<bool> refreshingSources{owner, false};
    Observable<std::optional<std::string>> sourceListingError{owner};
    Observable<std::optional<PairingProblem>> pairingProblem{owner};
};

}  // namespace quendrift
