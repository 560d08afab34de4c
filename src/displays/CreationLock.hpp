#pragma once

#include "platform/FileDescriptor.hpp"

#include <filesystem>

namespace quendrift::displays {

// The lock that keeps two agent processes (or two agents of one user) from creating virtual displays at
// the same time: an exclusive advisory lock on an empty file in the agent's folder, held through an open
// descriptor. Closing the descriptor (or the process ending) releases it; the file stays.
class CreationLock {
public:
    static constexpr const char* fileName = ".Quendrift-workspace-creation.lock";

    // Opens (creating it with mode 0600, never through a symbolic link) and locks the file without
    // waiting. WorkspaceFailure creationInProgress when another open descriptor holds the lock,
    // creationLockUnavailable for any other failure; the descriptor never leaks.
    static CreationLock acquire(const std::filesystem::path& path);
    // The lock file inside `directory`, which is made (mode 0700) when missing; the file system's
    // error when that fails.
    static std::filesystem::path pathIn(const std::filesystem::path& directory);

    int descriptor() const { return fd_.get(); }

private:
    explicit CreationLock(platform::FileDescriptor fd) : fd_(std::move(fd)) {}
    platform::FileDescriptor fd_;
};

}  // namespace quendrift::displays
