/*
 * Replaces a file through a randomly named sibling, and clears siblings that a killed process left
 * behind. Writer and cleaner share the mark and the suffix length below, so a name built by one is
 * recognised by the other. The cleaner cannot tell a leftover from a temporary still being
 * written, so it has to finish before writing starts.
 */
#include "platform/AtomicFile.hpp"

#include "platform/FileDescriptor.hpp"
#include "platform/crypto/Crypto.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

namespace quendrift::platform {

namespace {

constexpr std::string_view temporaryMark = ".tmp-";
constexpr std::size_t suffixDigits = 12;

std::string randomSuffix() {
    static const char* digits = "0123456789abcdef";
    std::string suffix;
    // Each byte gives two digits, so 6 random bytes make the 12 characters; 0xA7 becomes "a7". The
    // suffix length must stay even.
    for (auto byte : crypto::secureRandom(suffixDigits / 2)) {
        suffix += digits[byte >> 4];
        suffix += digits[byte & 15];
    }
    return suffix;
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& file, ByteView data, int mode) {
    std::filesystem::path temporary = file;
    temporary += std::string(temporaryMark) + randomSuffix();
    {
        // O_EXCL turns a name that already exists into an error instead of writing into another
        // file.
        FileDescriptor out{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)};
        if (out.get() < 0) throwFileError("cannot create", temporary, errno);
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::write(out.get(), data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Saved first because unlink may overwrite errno.
                int code = errno;
                ::unlink(temporary.c_str());
                throwFileError("cannot write", temporary, code);
            }
            done += std::size_t(n);
        }
        // The content must reach the disk before the rename, or a crash could leave the target
        // name on incomplete data.
        if (::fsync(out.get()) != 0) {
            int code = errno;
            ::unlink(temporary.c_str());
            throwFileError("cannot flush", temporary, code);
        }
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        int code = errno;
        ::unlink(temporary.c_str());
        throwFileError("cannot replace", file, code);
    }
    // Best effort: the new content is already in place, so a failure here is not reported.
    if (FileDescriptor folder{::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; folder.get() >= 0)
        ::fsync(folder.get());
}

std::size_t removeStaleTemporaries(const std::filesystem::path& folder, std::string_view prefix) {
    auto isTemporary = [&](const std::string& name) {
        // With an empty prefix the shortest match is 1 + 5 + 12 = 18 characters, so a bare mark
        // and suffix with no name before it stays.
        if (name.size() < std::max<std::size_t>(prefix.size(), 1) + temporaryMark.size() + suffixDigits ||
            !name.starts_with(prefix))
            return false;
        std::string_view tail(name);
        tail.remove_prefix(name.size() - suffixDigits - temporaryMark.size());
        if (!tail.starts_with(temporaryMark)) return false;
        tail.remove_prefix(temporaryMark.size());
        return tail.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    };
    std::size_t removed = 0;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return 0;
    for (const auto& entry : entries) {
        std::error_code ignored;
        // is_regular_file follows links, so symlinks need their own test.
        if (!entry.is_regular_file(ignored) || entry.is_symlink(ignored)) continue;
        if (!isTemporary(entry.path().filename().string())) continue;
        if (std::filesystem::remove(entry.path(), ignored)) ++removed;
    }
    return removed;
}

}  // namespace quendrift::platform
