#pragma once

// Where a fuzz target's agent keeps its folder: in memory where the system offers it, so that the
// flushes of the agent's file writes (most of an input's time on a disk) cost nothing.

#include <filesystem>
#include <system_error>

namespace quendrift::fuzzing {

inline const std::filesystem::path& memoryFolder() {
    static const std::filesystem::path folder = [] {
        std::error_code ignored;
        std::filesystem::path shared = "/dev/shm";
        return std::filesystem::is_directory(shared, ignored) ? shared : std::filesystem::temp_directory_path();
    }();
    return folder;
}

}  // namespace quendrift::fuzzing
