#pragma once

#include "core/RelayProfile.hpp"
#include "platform/Bytes.hpp"
#include "platform/Geometry.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quendrift::ui {

// The browser guest's part of the dashboard's snapshot: the panel picked for a guest, its preview
// picture with the marks and the guest's pointer, and the guest share's published state.
struct GuestSnapshot {
    struct Scope {
        std::string name;
        bool fullDisplay = false;
        bool operator==(const Scope&) const = default;
    };
    struct Share {
        std::string status;
        std::optional<std::string> invite;  // the guest's invitation link (a secret)
        std::optional<std::string> guestName;
        bool live = false;
        std::optional<std::string> callInvite;  // the owner's call link (a secret)
        bool creatingCall = false;
        std::optional<std::string> callInviteNotice;
        bool operator==(const Share&) const = default;
    };

    std::optional<Scope> scope;
    // The latest preview as JPEG; the coordinator makes a new one for every preview, so two snapshots
    // show the same picture exactly when they hold the same one.
    std::shared_ptr<const Bytes> preview;
    bool frozen = false;
    std::vector<Point> marks;
    std::optional<Point> guestPointer;
    bool ownerCallViewerAvailable = false;
    std::optional<Share> share;

    bool operator==(const GuestSnapshot&) const = default;
};

// The login item's state, as the platform reports it.
enum class LoginState { notRegistered, enabled, requiresApproval, notFound };

// The settings card, the permission rows, the away-readiness checks and the relay sheet's saved values.
struct SetupSnapshot {
    // What one device would find if it connected now.
    struct Readiness {
        std::string deviceID;
        std::string primarySummary;
        std::vector<std::string> panels;  // "<panel label> · <source label>", keyed by the approval's id
        std::vector<std::string> panelIDs;
        std::optional<std::string> localBlocker;
        bool operator==(const Readiness&) const = default;
    };

    bool lanDiscoveryEnabled = false;
    std::optional<std::string> lanDiscoveryAlias;
    std::string relayStatus;
    LoginState login = LoginState::notRegistered;
    std::string address;  // the first LAN IPv4 address, empty when none or while nothing listens
    std::uint16_t port = 0;
    // The saved relay, as the sheet starts from it; its key is a secret that only the sheet's hidden
    // field receives.
    std::optional<RelayProfile> relay;
    bool automaticRelay = false;
    bool defaultServerAvailable = false;
    std::vector<Readiness> readiness;  // one per registered device, in stored order

    bool operator==(const SetupSnapshot&) const = default;
};

}  // namespace quendrift::ui
