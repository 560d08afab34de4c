#include "platform/AtomicFile.hpp"

#include "platform/crypto/Crypto.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace quendrift::platform {

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int code) {
    throw std::system_error(code, std::generic_category(), what + " " + path.string());
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string randomSuffix() {
    static const char* digits = "0123456789abcdef";
    std::string suffix;
    for (auto byte : crypto::secureRandom(6)) {
        suffix += digits[byte >> 4];
        suffix += digits[byte & 15];
    }
    return suffix;
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& file, ByteView data, int mode) {
    std::filesystem::path temporary = file;
    temporary += ".tmp-" + randomSuffix();
    {
        Fd out{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)};
        if (out.fd < 0) fail("cannot create", temporary, errno);
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::write(out.fd, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                int code = errno;
                ::unlink(temporary.c_str());
                fail("cannot write", temporary, code);
            }
            done += std::size_t(n);
        }
        if (::fsync(out.fd) != 0) {
            int code = errno;
            ::unlink(temporary.c_str());
            fail("cannot flush", temporary, code);
        }
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        int code = errno;
        ::unlink(temporary.c_str());
        fail("cannot replace", file, code);
    }
    if (Fd folder{::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; folder.fd >= 0)
        ::fsync(folder.fd);
}

}  // namespace quendrift::platform
