/*
 * Chooses the location of one private folder, creates it, replaces files in it and reads files
 * back whole. write() and checkWritable() both begin by making the folder, so neither depends on
 * an earlier call. isMissingFile() lets a caller tell a file that does not exist from other read
 * failures.
 */
#include "core/LocalFiles.hpp"

#include "platform/AtomicFile.hpp"
#include "platform/FileDescriptor.hpp"
#include "platform/HomeDirectory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace quendrift {

namespace fs = std::filesystem;

namespace {

using platform::throwFileError;

// Tries the deepest folder first and climbs only on ENOENT. With just /a present, /a/b/c fails,
// the recursion makes /a/b, and the second mkdir makes /a/b/c. An empty path ends the climb for a
// relative folder.
void createDirectories(const fs::path& dir) {
    if (dir.empty()) return;
    if (::mkdir(dir.c_str(), LocalFiles::directoryMode) == 0) return;
    if (errno == EEXIST) return;
    if (errno != ENOENT) throwFileError("cannot create the folder", dir);
    createDirectories(dir.parent_path());
    // EEXIST is accepted again because another process may have made the folder since the first
    // try.
    if (::mkdir(dir.c_str(), LocalFiles::directoryMode) != 0 && errno != EEXIST)
        throwFileError("cannot create the folder", dir);
}

}  // namespace

std::optional<fs::path> LocalFiles::directoryFor(const char* dataHome, const std::optional<fs::path>& home) {
    // Relative values are invalid by the base directory rules and are ignored.
    if (dataHome && dataHome[0] == '/') return fs::path(dataHome) / "Quendrift";
    if (home && home->is_absolute()) return *home / ".local" / "share" / "Quendrift";
    return std::nullopt;
}

std::optional<fs::path> LocalFiles::defaultDirectory() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // The home folder is looked up only when the variable gives no absolute path.
    if (dataHome && dataHome[0] == '/') return directoryFor(dataHome, std::nullopt);
    return directoryFor(dataHome, platform::homeDirectory());
}

void LocalFiles::write(ByteView data, const fs::path& file) const {
    createDirectories(directory_);
    // mkdir leaves the mode of an existing folder alone, so the mode is set on every write.
    if (::chmod(directory_.c_str(), directoryMode) != 0) throwFileError("cannot narrow the folder", directory_);

    platform::writeFileAtomically(file, data, fileMode);
    if (::chmod(file.c_str(), fileMode) != 0) throwFileError("cannot set the mode of", file);
}

void LocalFiles::checkWritable() const {
    createDirectories(directory_);
    // An unnamed file leaves nothing behind, even when the process is killed; a file system without
    // them gets a named one, removed at once.
    platform::FileDescriptor probe(::open(directory_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, fileMode));
    if (probe.valid()) return;
    // These two codes mean that unnamed files are not supported here; any other error is a real
    // failure to write.
    if (errno != EOPNOTSUPP && errno != EISDIR) throwFileError("cannot write in the folder", directory_);
    // mkostemp replaces the six X characters in place, so the name must be a modifiable string,
    // and unlink then sees the final name.
    std::string name = (directory_ / ".write-check-XXXXXX").string();
    probe.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (!probe.valid()) throwFileError("cannot write in the folder", directory_);
    ::unlink(name.c_str());
}

Bytes LocalFiles::read(const fs::path& file) {
    platform::FileDescriptor in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) throwFileError("cannot open", file);
    Bytes data;
    std::uint8_t buffer[16384];
    for (;;) {
        ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        // A signal can interrupt the read before any data arrives; that is retried, not reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwFileError("cannot read", file);
        if (n == 0) break;
        data.insert(data.end(), buffer, buffer + n);
    }
    return data;
}

bool isMissingFile(const std::exception& error) {
    auto* system = dynamic_cast<const std::system_error*>(&error);
    // Comparing with the portable condition matches ENOENT from the system category as well as the
    // generic one.
    return system && system->code() == std::errc::no_such_file_or_directory;
}

}  // namespace quendrift
