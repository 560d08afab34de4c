#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quendrift::platform {

// The user's home folder, as an absolute path: `homeVariable` (the value of $HOME) when it is absolute,
// else `accountHome` (the home folder of the user database's entry) when that is absolute, else
// nullopt. A relative or empty $HOME must never make the agent's files land under whatever folder it
// was started in.
std::optional<std::filesystem::path> homeDirectory(const char* homeVariable,
                                                   const std::optional<std::string>& accountHome);

// The same from this process: $HOME and the user database's entry for the real user id.
std::optional<std::filesystem::path> homeDirectory();

}  // namespace quendrift::platform
