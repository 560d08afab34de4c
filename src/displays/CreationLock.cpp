/*
 * Opens a lock file and takes an exclusive flock on it without waiting, then moves the locked
 * descriptor into the returned object, so the lock lasts as long as that object. pathIn makes a
 * missing folder and names the file inside it; acquire makes only the file, so the folder has to
 * exist first.
 */
#include "displays/CreationLock.hpp"

#include "displays/WorkspaceFailure.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quendrift::displays {

CreationLock CreationLock::acquire(const std::filesystem::path& path) {
    platform::FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) throw WorkspaceFailure(WorkspaceFailure::Kind::creationLockUnavailable);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // Copied at once, since a later library call may overwrite errno.
        int error = errno;
        // Compared by name: the number differs between systems.
        if (error == EWOULDBLOCK) throw WorkspaceFailure(WorkspaceFailure::Kind::creationInProgress);
        throw WorkspaceFailure(WorkspaceFailure::Kind::creationLockUnavailable);
    }
    return CreationLock(std::move(fd));
}

std::filesystem::path CreationLock::pathIn(const std::filesystem::path& directory) {
    if (!std::filesystem::exists(directory)) {
        std::filesystem::create_directories(directory);
        // Only a folder made here is narrowed to its owner; one that already existed keeps its
        // permissions.
        std::filesystem::permissions(directory, std::filesystem::perms::owner_all);
    }
    return directory / fileName;
}

}  // namespace quendrift::displays
