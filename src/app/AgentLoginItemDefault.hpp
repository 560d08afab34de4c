#pragma once

#include <filesystem>
#include <vector>

namespace quendrift {

// The decision, made once, whether the agent registers itself as a login item on its first launch from
// an installation folder.
namespace AgentLoginItemDefault {

// The stored-defaults key that records that the decision was made.
inline constexpr const char* preference = "quendrift.initial-login-item-decision";

// True when no decision is recorded and the agent runs from one of the installation folders: its
// executable sits directly in the folder, or the folder joined with the executable's name is the
// executable, both compared with symbolic links resolved.
bool needsDecision(const std::filesystem::path& bundle, const std::vector<std::filesystem::path>& applicationDirectories,
                   bool decisionRecorded);

// True only when the login item is not registered and no host identity existed before this launch:
// an installation that ran before the decision existed records it but is not registered.
bool shouldRegister(bool existingIdentity, bool itemNotRegistered);

// Where installed programs live, the user's folder first: ~/.local/bin, /usr/local/bin, /usr/bin, and the
// folder `cmake --install` puts the agent in when it is another.
std::vector<std::filesystem::path> applicationDirectories();

}  // namespace AgentLoginItemDefault

}  // namespace quendrift
