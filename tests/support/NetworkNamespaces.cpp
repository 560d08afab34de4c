/*
 * Builds two network namespaces joined by a veth pair by running the ip tool step by step, and
 * runs code inside them. The factory creates the object first and then runs the steps, so a failed
 * step drops the object and its destructor deletes what was already made. Commands go through one
 * spawn helper that yields an exit status, while in-process work enters a namespace on a thread of
 * its own.
 */
#include "support/NetworkNamespaces.hpp"

#include "platform/FileDescriptor.hpp"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <thread>

namespace quendrift::testing {

const char* const NamespacePair::ipTool = "/usr/sbin/ip";

int runQuietly(std::vector<std::string> argv) {
    std::vector<char*> args;
    // The pointers lead into argv, which is taken by value and so outlives the spawn.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    char* noEnvironment[] = {nullptr};
    // posix_spawn does not search PATH, so the first word must be the program's path.
    int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), noEnvironment);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and gives -1, like one that could not start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The process id keeps test processes that run side by side apart. The port prefixes are short
// because Linux allows an interface name 15 characters at most.
NamespacePair::NamespacePair()
    : agentSide("qd-agent-" + std::to_string(getpid())),
      viewerSide("qd-viewer-" + std::to_string(getpid())),
      agentPort("qda" + std::to_string(getpid())),
      viewerPort("qdv" + std::to_string(getpid())) {}

std::unique_ptr<NamespacePair> NamespacePair::make(std::string& why, NamespaceOptions options) {
    if (access(ipTool, X_OK) != 0) {
        why = "the ip tool (Debian package iproute2) is not installed";
        return nullptr;
    }
    auto pair = std::unique_ptr<NamespacePair>(new NamespacePair());
    const std::string& a = pair->agentSide;
    const std::string& b = pair->viewerSide;
    // The third octet lies between 20 and 219: process 4321 gives 20 + 121, so the subnet is
    // 10.213.141. and the sides are .1 and .2, the two host addresses of a /30.
    const std::string subnet = "10.213." + std::to_string(20 + getpid() % 200) + ".";
    pair->agentAddress = subnet + "1";
    pair->viewerAddress = subnet + "2";
    // Order matters: a link loses its addresses when it changes namespace, so it is moved first,
    // then addressed, then brought up.
    std::vector<std::vector<std::string>> steps = {
        {ipTool, "netns", "add", a},
        {ipTool, "netns", "add", b},
        {ipTool, "link", "add", pair->agentPort, "type", "veth", "peer", "name", pair->viewerPort},
        {ipTool, "link", "set", pair->agentPort, "netns", a},
        {ipTool, "link", "set", pair->viewerPort, "netns", b},
        {ipTool, "-n", a, "addr", "add", subnet + "1/30", "dev", pair->agentPort},
        {ipTool, "-n", b, "addr", "add", subnet + "2/30", "dev", pair->viewerPort},
        {ipTool, "-n", a, "link", "set", pair->agentPort, "up"},
        {ipTool, "-n", b, "link", "set", pair->viewerPort, "up"},
        {ipTool, "-n", a, "link", "set", "lo", "up"},
        {ipTool, "-n", b, "link", "set", "lo", "up"},
    };
    // These come last because a gateway is accepted only once the link to it is up and addressed.
    if (options.defaultRoutes) {
        steps.push_back({ipTool, "-n", a, "route", "add", "default", "via", pair->viewerAddress});
        steps.push_back({ipTool, "-n", b, "route", "add", "default", "via", pair->agentAddress});
    }
    for (auto& step : steps) {
        if (runQuietly(step) != 0) {
            why = "network namespaces cannot be made here (" + step[1] + " " + step[2] + " failed; root needed)";
            return nullptr;
        }
    }
    return pair;
}

NamespacePair::~NamespacePair() {
    // The veth pair goes with its namespaces.
    runQuietly({ipTool, "netns", "del", agentSide});
    runQuietly({ipTool, "netns", "del", viewerSide});
}

std::vector<std::string> NamespacePair::execIn(const std::string& side) const {
    return {ipTool, "netns", "exec", side};
}

void NamespacePair::runInside(const std::string& side, const std::function<void()>& work) const {
    std::exception_ptr failure;
    // setns changes the namespace of the calling thread alone, so the caller's own thread stays
    // where it was.
    std::thread thread([&] {
        try {
            platform::FileDescriptor fd(::open(("/run/netns/" + side).c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd.valid()) throw std::runtime_error("cannot open the namespace " + side);
            const int entered = setns(fd.get(), CLONE_NEWNET);
            fd.reset();
            if (entered != 0) throw std::runtime_error("cannot enter the namespace " + side);
            work();
        } catch (...) {
            // An exception that left the thread function would end the process; it is kept here
            // and rethrown to the caller after the join.
            failure = std::current_exception();
        }
    });
    thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace quendrift::testing
