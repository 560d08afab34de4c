/*
 * Connects a Host and a virtual-display workspace to the platform's shell, hot key and signal, all
 * built during one launch call. Events flow two ways: workspace, host and shortcut callbacks come
 * in through weak pointers, while menu actions and shortcut requests go out to the host. Until
 * launch has created the host, showing, ending, shortcut requests and termination do nothing.
 */
#include "app/AgentDelegate.hpp"

#include "app/AgentLoginItemDefault.hpp"
#include "app/Texts.hpp"
#include "core/HostIdentity.hpp"
#include "core/QuendriftError.hpp"

namespace quendrift {

// The constructor is private, so std::make_shared cannot reach it. The object must still be owned
// by a shared_ptr, because launch calls shared_from_this.
std::shared_ptr<AgentDelegate> AgentDelegate::make(Environment environment) {
    return std::shared_ptr<AgentDelegate>(new AgentDelegate(std::move(environment)));
}

// The hot key is made from the member, not from the parameter, which has been moved from by then.
// This relies on environment_ being declared before viewShortcut_.
AgentDelegate::AgentDelegate(Environment environment)
    : environment_(std::move(environment)), viewShortcut_(ViewShortcutHotKey::make(environment_.platform.hotKeys)) {}

void AgentDelegate::applicationDidFinishLaunching() {
    auto& platform = environment_.platform;
    auto& defaults = *platform.defaults;
    auto& shell = *platform.shell;

    // Whether an identity existed is asked before the Host exists: making the Host makes the identity.
    bool launchedAtLogin = platform.loginItems->launchedAtLogin();
    bool needsDecision = false;
    bool existingIdentity = false;
    // A launch at login skips the question and records nothing, so a later launch by hand can
    // still decide.
    if (!launchedAtLogin && environment_.executable) {
        needsDecision = AgentLoginItemDefault::needsDecision(*environment_.executable,
                                                             environment_.applicationDirectories,
                                                             defaults.boolean(AgentLoginItemDefault::preference));
        if (needsDecision) {
            // With the error_code overload a failed check does not throw; it counts as no existing
            // identity.
            std::error_code error;
            existingIdentity = std::filesystem::exists(environment_.host.files.file(HostIdentity::fileName), error);
        }
    }

    host_ = Host::make(environment_.queue, platform, environment_.host);
    workspace_ = VirtualDisplayWorkspace::make(
        environment_.queue, platform.displays, platform.defaults,
        {environment_.host.files.directory() / displays::CreationLock::fileName, nullptr, nullptr});
    host_->setWideWorkspace(workspace_);

    // The delegate owns the host and the workspace, which keep these callbacks. Capturing shared
    // pointers instead would form cycles that keep them alive.
    std::weak_ptr<Host> weakHost = host_;
    std::weak_ptr<AgentDelegate> weakSelf = shared_from_this();
    workspace_->onDisplayAvailable = [weakHost](const VirtualDisplayWorkspace::Display& display,
                                                const std::optional<std::string>& identity) {
        if (auto host = weakHost.lock()) host->workspaceDisplayDidAppear(display.displayID, identity);
    };
    workspace_->onDisplayInvalidated = [weakHost, weakSelf](const VirtualDisplayWorkspace::Display& display) {
        auto host = weakHost.lock();
        if (!host) return;
        // A failure to retire the approval is logged here and does not propagate into the
        // workspace that made the call.
        try {
            host->workspaceDisplayWillDisappear(display.displayID);
        } catch (const std::exception& error) {
            if (auto self = weakSelf.lock())
                self->logger_.error("Could not retire virtual display approval: ", localizedDescription(error));
        }
    };

    shell.createWindow({texts::app::appName, {550, 690}, {490, 480}});
    shell.centerWindow();

    host_->bringToFront = [weakSelf] {
        if (auto self = weakSelf.lock()) self->show();
    };
    host_->hideWindow = [weakSelf] {
        if (auto self = weakSelf.lock()) self->environment_.platform.shell->hideWindow();
    };
    host_->sharingChanged = [weakSelf](bool sharing) {
        if (auto self = weakSelf.lock()) self->updateStatus(sharing);
    };
    host_->viewShortcutChanged = [weakSelf](bool active) {
        if (auto self = weakSelf.lock()) self->viewShortcut_->set(active);
    };
    viewShortcut_->pressed = [weakSelf] {
        if (auto self = weakSelf.lock()) self->requestViewShortcut("hot key");
    };

    // The returned object is kept in a member because the signal is handled only while that object
    // lives.
    if (environment_.viewShortcutSignal)
        viewShortcutSignal_ = environment_.viewShortcutSignal([weakSelf] {
            if (auto self = weakSelf.lock()) self->requestViewShortcut("signal");
        });

    shell.createStatusItem();
    auto quit = [weakSelf] {
        if (auto self = weakSelf.lock()) self->environment_.platform.shell->terminate();
    };
    // The order must match openItemIndex and endItemIndex: updateStatus enables the end item by
    // position, so the menu has to be set before the first call to it below.
    shell.setStatusMenu({
        {texts::app::openItem, "", false, true, [weakSelf] { if (auto self = weakSelf.lock()) self->show(); }},
        {texts::app::endItem, "", false, true, [weakSelf] { if (auto self = weakSelf.lock()) self->end(); }},
        platform::AppShell::MenuItem::separatorItem(),
        {texts::app::quitItem, "q", false, true, quit},
    });
    updateStatus(false);

    // The decision is recorded whether or not the item gets registered. With an identity from an
    // earlier run, for example, the preference becomes true, toggleLogin is not called, and later
    // launches do not ask again.
    if (needsDecision) {
        defaults.setBoolean(AgentLoginItemDefault::preference, true);
        bool notRegistered = *host_->published().loginStatus == Host::LoginStatus::notRegistered;
        if (AgentLoginItemDefault::shouldRegister(existingIdentity, notRegistered)) host_->toggleLogin();
    }

    // After a login launch the window stays hidden; the status menu or a reopen can show it.
    if (launchedAtLogin) {
        logger_.info("Pelmora launched at login");
        return;
    }
    logger_.info("Pelmora opened");
    show();
}

bool AgentDelegate::applicationShouldHandleReopen(bool) {
    show();
    return true;
}

// A repeated call returns early, so the shutdown steps run once. A call before launch leaves the
// flag unset.
void AgentDelegate::applicationWillTerminate() {
    if (terminated_ || !host_) return;
    terminated_ = true;
    host_->localNetwork().withdrawDiscovery();
    host_->stop(texts::host::sharingEnded, "ended", true);
    workspace_->removeAll();
    logger_.info("Pelmora terminated");
}

void AgentDelegate::show() {
    if (!host_) return;
    host_->updatePermissions();
    environment_.platform.shell->activate();
    environment_.platform.shell->showWindow();
}

// Ends sharing but leaves the application running, unlike the quit item, which terminates the
// shell.
void AgentDelegate::end() {
    if (host_) host_->stopSharing(false);
}

// Launch calls this with false to set the idle look; afterwards the host's sharingChanged drives
// it. The end item is enabled only while sharing.
void AgentDelegate::updateStatus(bool sharing) {
    auto& shell = *environment_.platform.shell;
    if (sharing)
        shell.setStatusLook({"record.circle.fill", texts::app::sharingDescription, true, texts::app::sharingTitle});
    else
        shell.setStatusLook({"display", texts::app::appName, false, ""});
    shell.setMenuItemEnabled(endItemIndex, sharing);
}

// Shared by the hot key and the signal; the source's name goes only into the log.
void AgentDelegate::requestViewShortcut(const char* from) {
    logger_.info("View shortcut requested by ", from);
    if (host_) host_->sendViewShortcut();
}

}  // namespace quendrift
