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
        bool operator==(const Panel&) const = default;
    };
    // The request that waits for the user.
    struct Request {
        enum class Kind { pairing, share, additionalPanel };
        Kind kind = Kind::share;
        std::string name;        // the device's name, or the name a pairing viewer sent
        std::string panelLabel;  // the additional panel's label
        bool operator==(const Request&) const = default;
    };
    struct Device {
        std::string id;
        std::string name;
        bool operator==(const Device&) const = default;
    };
    // One of the agent's own virtual displays.
    struct WorkspaceDisplay {
        std::string id;  // the workspace's identity of the display
        std::string name;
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

    bool operator==(const DashboardSnapshot&) const = default;
};

}  // namespace quendrift::ui
