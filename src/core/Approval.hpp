#pragma once

#include "core/RegisteredDevice.hpp"
#include "core/Uuid.hpp"
#include "core/VirtualDisplayWorkspaceTypes.hpp"
#include "core/WorkspacePanel.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quendrift {

class SessionPeer;  // a viewer connection, defined by the transports

// A request that waits for the user's decision. It holds the asking connection, which stays open until
// the record is dropped.
struct Approval {
    // The virtual display that a wide-display request asks for.
    struct VirtualDisplay {
        VirtualDisplayWorkspaceTypes::Mode mode;
        // The agent's existing wide virtual display that the request would use; absent when a new one is
        // to be made.
        std::optional<VirtualDisplayWorkspaceTypes::Display> existing;
        std::optional<Uuid> epoch;  // of the live-display record of `existing`
        bool mirrorsPhysical = false;
    };

    struct Share {
        RegisteredDevice device;
    };
    struct AdditionalDisplay {
        RegisteredDevice device;
        WorkspacePanel panel;
        std::string workspace;
    };
    struct WideDisplay {
        RegisteredDevice device;
        WorkspacePanel panel;
        std::string workspace;
        Approval::VirtualDisplay display;
    };
    struct Pair {};
    using Kind = std::variant<Share, AdditionalDisplay, WideDisplay, Pair>;

    std::shared_ptr<SessionPeer> peer;
    std::string name;  // the device's name, or for a pairing the name the viewer sent
    Kind kind;

    bool isPairing() const { return std::holds_alternative<Pair>(kind); }

    std::optional<WorkspacePanel> additionalPanel() const {
        if (const auto* additional = std::get_if<AdditionalDisplay>(&kind)) return additional->panel;
        if (const auto* wide = std::get_if<WideDisplay>(&kind)) return wide->panel;
        return std::nullopt;
    }

    const VirtualDisplay* wideDisplay() const {
        const auto* wide = std::get_if<WideDisplay>(&kind);
        return wide ? &wide->display : nullptr;
    }
    VirtualDisplay* wideDisplay() { return const_cast<VirtualDisplay*>(std::as_const(*this).wideDisplay()); }

    const RegisteredDevice* sharingDevice() const {
        return std::visit(
            [](const auto& payload) -> const RegisteredDevice* {
                if constexpr (requires { payload.device; }) return &payload.device;
                else return nullptr;
            },
            kind);
    }
};

}  // namespace quendrift
