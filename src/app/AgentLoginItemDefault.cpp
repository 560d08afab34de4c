/*
 * Decides from paths and flags alone whether a launch should settle the login-item question, and
 * leaves recording and registering to the caller.
 */
#include "app/AgentLoginItemDefault.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace quendrift::AgentLoginItemDefault {

namespace fs = std::filesystem;

namespace {
// Works for paths that do not fully exist; if resolving fails, the path is only tidied as text.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    auto canonical = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : canonical;
}
}  // namespace

bool needsDecision(const fs::path& bundle, const std::vector<fs::path>& applicationDirectories, bool decisionRecorded) {
    if (decisionRecorded) return false;
    auto executable = resolved(bundle);
    for (const auto& folder : applicationDirectories) {
        if (executable.parent_path() == resolved(folder)) return true;
        // Catches a link in the folder: if /usr/local/bin/agent points to /opt/a/agent, the parent
        // folders differ but the resolved files match.
        if (resolved(folder / bundle.filename()) == executable) return true;
    }
    return false;
}

bool shouldRegister(bool existingIdentity, bool itemNotRegistered) { return itemNotRegistered && !existingIdentity; }

std::vector<fs::path> applicationDirectories() {
    std::vector<fs::path> folders;
    // An unset or relative HOME adds no user folder.
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') folders.push_back(fs::path(home) / ".local" / "bin");
    folders.push_back("/usr/local/bin");
    folders.push_back("/usr/bin");
    // The folder this build installs into, when it is none of those.
    const fs::path installed = QUENDRIFT_INSTALL_BINDIR;
    // Compared as written, without resolving links.
    if (installed.is_absolute() && std::find(folders.begin(), folders.end(), installed) == folders.end())
        folders.push_back(installed);
    return folders;
}

}  // namespace quendrift::AgentLoginItemDefault
