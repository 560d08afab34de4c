#include "displays/CreationLock.hpp"

#include "displays/WorkspaceFailure.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quendrift::displays {

CreationLock CreationLock::acquire(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw WorkspaceFailure(WorkspaceFailure::Kind::creationLockUnavailable);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        // Compared by name: the number differs between systems.
        if (error == EWOULDBLOCK) throw WorkspaceFailure(WorkspaceFailure::Kind::creationInProgress);
        throw WorkspaceFailure(WorkspaceFailure::Kind::creationLockUnavailable);
    }
    return CreationLock(fd);
}

std::filesystem::path CreationLock::pathIn(const std::filesystem::path& directory) {
    if (!std::filesystem::exists(directory)) {
        std::filesystem::create_directories(directory);
        std::filesystem::permissions(directory, std::filesystem::perms::owner_all);
    }
    return directory / fileName;
}

CreationLock& CreationLock::operator=(CreationLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

CreationLock::~CreationLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace quendrift::displays
