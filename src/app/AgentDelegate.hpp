#pragma once

#include "app/ViewShortcutHotKey.hpp"
#include "core/LocalFiles.hpp"
#include "displays/VirtualDisplayWorkspace.hpp"
#include "host/Host.hpp"
#include "platform/Log.hpp"
#include "platform/MainQueue.hpp"
#include "platform/Platform.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quendrift {

// The application delegate: at launch it builds the one Host and the one virtual-display workspace,
// the window, the status item and its menu, turns SIGUSR1 and the global hot key into view-shortcut
// requests and makes the first-launch login-item decision; at termination it withdraws the LAN
// advertisement, ends every share and removes the virtual displays, in that order. Main queue.
class AgentDelegate : public std::enable_shared_from_this<AgentDelegate> {
public:
    struct Environment {
        MainQueue& queue;
        platform::Platform platform;
        Host::Configuration host;
        // This program's executable, when known, and the folders it counts as installed in.
        std::optional<std::filesystem::path> executable;
        std::vector<std::filesystem::path> applicationDirectories;
        // Turns the view-shortcut signal (SIGUSR1) into calls of the given function on the main queue for
        // as long as the returned object lives. The default action of the signal is off meanwhile.
        std::function<std::shared_ptr<void>(std::function<void()>)> viewShortcutSignal;
    };

    static std::shared_ptr<AgentDelegate> make(Environment environment);

    void applicationDidFinishLaunching();
    // Shows the window whatever the flag says; answers true.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    void applicationWillTerminate();

    // The status menu's actions.
    void show();
    void end();

    void updateStatus(bool sharing);

    const std::shared_ptr<Host>& host() const { return host_; }
    const std::shared_ptr<VirtualDisplayWorkspace>& workspace() const { return workspace_; }
    const std::shared_ptr<ViewShortcutHotKey>& viewShortcut() const { return viewShortcut_; }

    // The positions of the status menu's items.
    static constexpr std::size_t openItemIndex = 0;
    static constexpr std::size_t endItemIndex = 1;

private:
    explicit AgentDelegate(Environment environment);
    void requestViewShortcut(const char* from);

    Environment environment_;
    const Log logger_{"lifecycle"};
    std::shared_ptr<Host> host_;
    std::shared_ptr<VirtualDisplayWorkspace> workspace_;
    std::shared_ptr<ViewShortcutHotKey> viewShortcut_;
    std::shared_ptr<void> viewShortcutSignal_;
    bool terminated_ = false;
};

}  // namespace quendrift
