/*
 * Starts a program directly with an argument list and tells whether it started, not how it ended.
 * Opening a link is one such start, and a detached thread for each child collects its exit status.
 */
#include "platform/linux/desktop/SpawnUrlOpener.hpp"

#include "platform/Log.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace quendrift::platform {

bool spawnDetached(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return false;
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t child = 0;
    // posix_spawnp returns its error code rather than setting errno, hence the separate variable.
    int error = posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ);
    if (error != 0) {
        Log("platform").error("Could not start ", argv[0], ": ", std::strerror(error));
        return false;
    }
    // Without this wait the ended child would stay a zombie; only an interrupted wait is tried
    // again.
    std::thread([child] {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

SpawnUrlOpener::SpawnUrlOpener(std::string program) : program_(std::move(program)) {}

bool SpawnUrlOpener::open(const std::string& url) {
    if (url.empty() || url.front() == '-') return false;
    return spawnDetached({program_, url});
}

}  // namespace quendrift::platform
