#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

namespace quendrift {

// Moves a local file that exists but could not be used aside, renamed "<name>.damaged-<whole seconds
// of `wallSeconds`>", so that the next save does not silently replace it with less. Returns where it
// went, or nullopt with `error` set when it could not be moved.
std::optional<std::filesystem::path> keepDamagedFileAside(const std::filesystem::path& file, double wallSeconds,
                                                          std::error_code& error);

}  // namespace quendrift
