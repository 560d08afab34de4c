#include "platform/AtomicFile.hpp"

#include "platform/FileDescriptor.hpp"
#include "platform/crypto/Crypto.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace quendrift::platform {

namespace {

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
        FileDescriptor out{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)};
        if (out.get() < 0) throwFileError("cannot create", temporary, errno);
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::write(out.get(), data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                int code = errno;
                ::unlink(temporary.c_str());
                throwFileError("cannot write", temporary, code);
            }
            done += std::size_t(n);
        }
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
    if (FileDescriptor folder{::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; folder.get() >= 0)
        ::fsync(folder.get());
}

}  // namespace quendrift::platform
