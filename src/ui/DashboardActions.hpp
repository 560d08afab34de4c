#pragma once

#include <string>
#include <vector>

namespace quendrift::ui {

// What the dashboard asks of the coordinator. The GUI calls these on its own thread; the coordinator's
// implementation posts each to its queue and checks there again that the action still applies, since
// the GUI acts on a snapshot that may be out of date.
class DashboardActions {
public:
    virtual ~DashboardActions() = default;

    // The header's stop button: the primary share and every additional panel end.
    virtual void stopSharing() = 0;
    // The unregister prompt's confirm button, for the device it opened with.
    virtual void removeDevice(const std::string& deviceID) = 0;
    // The system-sound prompt's confirm button, for the device it opened with.
    virtual void rememberSystemAudio(const std::string& deviceID) = 0;
    // The removal prompts: the given virtual displays (workspace identities) go.
    virtual void removeWorkspaceDisplays(const std::vector<std::string>& displayIDs) = 0;
    // The window was shown, or closed (it is only hidden).
    virtual void windowShown() = 0;
    virtual void windowClosed() = 0;
};

}  // namespace quendrift::ui
