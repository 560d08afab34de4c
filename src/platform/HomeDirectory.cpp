#include "platform/HomeDirectory.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace quendrift::platform {

namespace {

std::optional<std::string> accountHomeDirectory() {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? std::size_t(suggested) : 16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || !found || !found->pw_dir) return std::nullopt;
        return std::string(found->pw_dir);
    }
}

}  // namespace

std::optional<std::filesystem::path> homeDirectory(const char* homeVariable,
                                                   const std::optional<std::string>& accountHome) {
    if (homeVariable && homeVariable[0] == '/') return std::filesystem::path(homeVariable);
    if (accountHome && !accountHome->empty() && (*accountHome)[0] == '/') return std::filesystem::path(*accountHome);
    return std::nullopt;
}

std::optional<std::filesystem::path> homeDirectory() {
    const char* variable = std::getenv("HOME");
    if (variable && variable[0] == '/') return std::filesystem::path(variable);
    return homeDirectory(variable, accountHomeDirectory());
}

}  // namespace quendrift::platform
