#pragma once

#include "platform/LoginItems.hpp"
#include "platform/UrlOpener.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quendrift::platform {

// The login item as an XDG autostart entry: a desktop entry file in the user's autostart folder that
// the session starts at login. Its command runs the agent through `env` with a marker variable set,
// which is how a launch at login is told apart (the agent runs without arguments).
//
// Status: no entry file is "not registered"; an entry that starts this very executable is "enabled",
// unless the user switched it off in the session's settings (Hidden=true or
// X-GNOME-Autostart-enabled=false), which is "requires approval"; an entry for another program (an old
// installation) counts as not registered and is replaced on registration. Without a readable path of
// its own executable the agent is "not found".
class XdgAutostartLoginItems final : public LoginItems {
public:
    static constexpr const char* entryFileName = "dev.quendrift.agent.desktop";
    static constexpr const char* loginMarker = "QUENDRIFT_LAUNCHED_AT_LOGIN";

    // `opener` shows the autostart folder for openSettings().
    XdgAutostartLoginItems(std::filesystem::path autostartFolder, std::optional<std::filesystem::path> executable,
                           bool launchedAtLogin, std::shared_ptr<UrlOpener> opener);

    // $XDG_CONFIG_HOME/autostart when that is an absolute path, else ~/.config/autostart.
    static std::filesystem::path defaultFolder();
    // This process's executable (/proc/self/exe); nullopt when it cannot be read.
    static std::optional<std::filesystem::path> currentExecutable();
    // Whether the environment carries the login marker; removes it, so that programs the agent starts
    // do not inherit it. Call once, at start-up.
    static bool takeLoginMarker();

    Status status() const override;
    void registerItem() override;
    void unregisterItem() override;
    void openSettings() override;
    bool launchedAtLogin() const override { return launchedAtLogin_; }

    std::filesystem::path entryFile() const { return folder_ / entryFileName; }

    // The desktop entry's Exec value for `arguments`: each argument quoted, with '"', '`', '$' and '\'
    // escaped inside the quotes and '%' doubled, then the string escapes of the format applied ('\' as
    // "\\", tab, line feed and carriage return as "\t", "\n", "\r").
    static std::string execValue(const std::vector<std::string>& arguments);
    // The arguments of an Exec value: the reverse of execValue, and also unquoted arguments separated by
    // spaces; nullopt for an unterminated quote, an unknown escape or a field code (a lone '%').
    static std::optional<std::vector<std::string>> parseExec(std::string_view value);
    // The whole entry file that starts `executable` at login.
    static std::string entryText(const std::filesystem::path& executable);

private:
    std::vector<std::string> command() const;

    std::filesystem::path folder_;
    std::optional<std::filesystem::path> executable_;
    bool launchedAtLogin_;
    std::shared_ptr<UrlOpener> opener_;
};

}  // namespace quendrift::platform
