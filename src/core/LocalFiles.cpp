#include "core/LocalFiles.hpp"

#include "platform/AtomicFile.hpp"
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

[[noreturn]] void fail(const std::string& what, const fs::path& path, int code = errno) {
    throw std::system_error(code, std::generic_category(), what + " " + path.string());
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void createDirectories(const fs::path& dir) {
    if (dir.empty()) return;
    if (::mkdir(dir.c_str(), LocalFiles::directoryMode) == 0) return;
    if (errno == EEXIST) return;
    if (errno != ENOENT) fail("cannot create the folder", dir);
    createDirectories(dir.parent_path());
    if (::mkdir(dir.c_str(), LocalFiles::directoryMode) != 0 && errno != EEXIST) fail("cannot create the folder", dir);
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
    if (dataHome && dataHome[0] == '/') return directoryFor(dataHome, std::nullopt);
    return directoryFor(dataHome, platform::homeDirectory());
}

void LocalFiles::write(ByteView data, const fs::path& file) const {
    createDirectories(directory_);
    if (::chmod(directory_.c_str(), directoryMode) != 0) fail("cannot narrow the folder", directory_);

    platform::writeFileAtomically(file, data, fileMode);
    if (::chmod(file.c_str(), fileMode) != 0) fail("cannot set the mode of", file);
}

Bytes LocalFiles::read(const fs::path& file) {
    Fd in;
    in.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) fail("cannot open", file);
    Bytes data;
    std::uint8_t buffer[16384];
    for (;;) {
        ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot read", file);
        if (n == 0) break;
        data.insert(data.end(), buffer, buffer + n);
    }
    return data;
}

bool isMissingFile(const std::exception& error) {
    auto* system = dynamic_cast<const std::system_error*>(&error);
    return system && system->code() == std::errc::no_such_file_or_directory;
}

}  // namespace quendrift
