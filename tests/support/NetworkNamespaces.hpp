#pragma once

// Two network namespaces joined by a veth pair with private test addresses, for tests that put an agent
// and a viewer on a LAN of their own. Made by the test and removed with everything in them at the end.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quendrift::testing {

struct NamespaceOptions {
    // Each side routes everything else through its veth, to the other side, where it ends (the
    // namespaces forward nothing). Browsers gather host candidates only on the interface of the
    // default route.
    bool defaultRoutes = false;
};

class NamespacePair {
public:
    // nullptr, with the reason in `why`, where namespaces cannot be made (no ip tool, not root …).
    static std::unique_ptr<NamespacePair> make(std::string& why, NamespaceOptions options = {});
    ~NamespacePair();
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    // The command words that run a program in a namespace: {ip, netns, exec, name}.
    std::vector<std::string> execIn(const std::string& side) const;
    // Runs `work` on a thread of this process that has entered the namespace `side`, and waits for it.
    // Sockets made there, and threads started there, stay in that namespace.
    void runInside(const std::string& side, const std::function<void()>& work) const;

    const std::string agentSide;
    const std::string viewerSide;
    const std::string agentPort;
    const std::string viewerPort;
    std::string agentAddress;   // 10.213.S.1
    std::string viewerAddress;  // 10.213.S.2

    static const char* const ipTool;

private:
    NamespacePair();
};

// Runs a program with no environment and its output thrown away; its exit status, or -1.
int runQuietly(std::vector<std::string> argv);

}  // namespace quendrift::testing
