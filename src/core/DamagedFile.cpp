/*
 * Renames an unusable file within its own directory, keeping its contents; a wallSeconds of
 * 1700000000.9 appends ".damaged-1700000000" to the full name, extension included.
 */
#include "core/DamagedFile.hpp"

#include <cmath>
#include <string>

namespace quendrift {

std::optional<std::filesystem::path> keepDamagedFileAside(const std::filesystem::path& file, double wallSeconds,
                                                          std::error_code& error) {
    auto aside = file;
    aside += ".damaged-" + std::to_string(static_cast<long long>(std::floor(wallSeconds)));
    std::filesystem::rename(file, aside, error);
    if (error) return std::nullopt;
    return aside;
}

}  // namespace quendrift
