#pragma once

#include "ui/GuestSnapshot.hpp"
#include "ui/WorkspaceSnapshot.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quendrift::ui {

// What the dashboard draws from, copied out of the coordinator's published state on the coordinator's
// thread. It is a plain value: once handed to the GUI thread nobody writes it again, and it holds no
// pointer back into the coordinator, so the GUI can never read a coordinator object.
struct DashboardSnapshot {
    // One live share, in panel order.
    struct Panel {
        std::int64_t number = 1;
        std::string label;        // "첫 화면", "두 번째 화면" …
        std::string sourceLabel;  // what the panel shows
        bool publishing = false;
        bool appAudioApproved = false;
        bool systemAudioApproved = false;
        bool usesRememberedAudio = false;
        bool canPreapprove = false;  // a pre-approval may be offered for this panel's share now
        bool operator==(const Panel&) const = default;
    };
    // The request that waits for the user.
    struct Request {
        enum class Kind { pairing, share, additionalPanel };
        Kind kind = Kind::share;
        std::string name{};        // the device's name, or the name a pairing viewer sent
        std::string panelLabel{};  // the additional panel's label
        // A wide-display request: the mode asked for and the agent's display it would use, if any.
        struct Wide {
            std::string modeLabel{};
            std::optional<std::string> existingName{};
            std::string existingModeLabel{};
            bool operator==(const Wide&) const = default;
        };
        std::optional<Wide> wide{};
        // Which request this is (its viewer and what it asks), so that a decision made on an older
        // snapshot never answers a request that came after it.
        std::string key{};
        bool operator==(const Request&) const = default;
    };
    struct Device {
        std::string id;
        std::string name{};
        std::optional<std::string> approvedSourceLabel{};
        bool needsDisplayReapproval = false;
        bool automaticallySharesPrimary = false;
        std::optional<std::string> rememberedAudioLabel{};
        bool operator==(const Device&) const = default;
    };
    // A shareable source as the picker offers it.
    struct Source {
        std::string id;
        std::string label;
        bool operator==(const Source&) const = default;
    };
    // A device's standing permission for one further panel.
    struct Preapproval {
        std::string id;
        std::string deviceID;
        std::string panelLabel{};
        std::string sourceLabel;
        bool liveVirtualDisplay = false;
        bool operator==(const Preapproval&) const = default;
    };
    // One of the agent's own virtual displays.
    struct WorkspaceDisplay {
        std::string id;  // the workspace's identity of the display
        std::string name{};
        bool operator==(const WorkspaceDisplay&) const = default;
    };

    std::string notice;
    bool captureAllowed = false;
    bool inputAllowed = false;
    bool listening = false;
    std::optional<std::string> sharingName;
    std::vector<Panel> sharedPanels;
    std::optional<Request> approval;
    std::vector<Device> devices;
    std::vector<WorkspaceDisplay> workspaceDisplays;
    GuestSnapshot guest;
    SetupSnapshot setup;
    WorkspaceSnapshot workspace;

    // The source picker and the approval's sound choices for the picked source.
    std::vector<Source> sourceChoices;
    std::optional<std::string> sourceID;
    std::optional<std::string> sourceListingError;
    std::optional<std::string> rememberedAudioLabel{};
    std::optional<std::string> appAudioName;
    bool systemAudioAvailable = false;
    bool canRememberApplicationAudio = false;
    bool canRememberSystemAudio = false;
    // Pairing: the link of the current offer (a live secret: never logged); where phones reach us is
    // `setup.address` and `setup.port`.
    std::optional<std::string> pairingLink;
    std::vector<Preapproval> workspacePreapprovals;

    bool operator==(const DashboardSnapshot&) const = default;
};

}  // namespace quendrift::ui
