#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace quendrift::testing {

// A fresh folder under the system's temporary folder (or under `parent`), removed with everything in
// it at the end.
class TempDir {
public:
    TempDir();
    explicit TempDir(const std::filesystem::path& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

// The environment of an agent process whose home, data and settings live in `dir`, with no signaling
// server by default and only the system's own programs on its path. The sanitizers' settings of the
// test run go along, so that a sanitizer build's agent knows the third-party leaks it may ignore.
inline std::vector<std::string> agentEnvironment(const TempDir& dir) {
    std::vector<std::string> environment = {
        "HOME=" + dir.path().string(),
        "XDG_DATA_HOME=" + (dir / "data").string(),
        "XDG_CONFIG_HOME=" + (dir / "config").string(),
        "QUENDRIFT_DEFAULT_SIGNAL=",
        "PATH=/usr/bin:/bin",
    };
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    return environment;
}

// File mode bits (permissions only) of a path.
unsigned modeOf(const std::filesystem::path& path);

}  // namespace quendrift::testing
