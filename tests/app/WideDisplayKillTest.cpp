// The built agent killed outright while it makes a wide display for a viewer: the half-made display
// stays on the X server (nothing of the agent ran to remove it), and the agent's next start finds it
// by the dead owner its output names and removes it before anything else. Xorg with the dummy driver,
// the agent and the test viewer in network namespaces of their own.

#include "PipedChild.hpp"

#include "platform/linux/x11/RandrState.hpp"
#include "platform/linux/x11/XcbConnection.hpp"
#include "support/NetworkNamespaces.hpp"
#include "support/TempDir.hpp"
#include "support/XorgDummy.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace quendrift {
namespace {

using namespace std::chrono_literals;
using testing::NamespacePair;
using testing::PipedChild;
using testing::TempDir;

// The agent's own outputs on the server, read straight from RandR: reading them through the display
// system would itself remove those of a dead agent.
std::vector<platform::x11::VirtualOutputIdentity> agentOutputs(const platform::x11::XcbConnection& x) {
    std::vector<platform::x11::VirtualOutputIdentity> found;
    if (auto state = platform::x11::RandrState::read(x))
        for (const auto& output : state->outputs)
            if (output.identity) found.push_back(*output.identity);
    return found;
}

TEST(WideDisplayKill, ADisplayAKilledAgentWasMakingIsRemovedByItsNextStart) {
    std::string why;
    auto server = testing::XorgDummyServer::start(why);
    if (!server) GTEST_SKIP() << why;
    auto namespaces = NamespacePair::make(why);
    if (!namespaces) GTEST_SKIP() << why;
    auto x = platform::x11::XcbConnection::open(server->display());
    ASSERT_TRUE(x && x->usable());
    ASSERT_TRUE(agentOutputs(*x).empty());

    TempDir dir;
    std::vector<std::string> environment = testing::agentEnvironment(dir);
    environment.insert(environment.end(), {"DISPLAY=" + server->display(), "QUENDRIFT_DESKTOP=x11",
                                           "QUENDRIFT_LAN_PORTS=" + namespaces->agentPort});
    const std::vector<std::string> agentCommand = {NamespacePair::ipTool, "netns", "exec", namespaces->agentSide,
                                                   QUENDRIFT_AGENT_PATH};
    auto readLog = [&](const std::string& name) {
        std::ifstream in(dir / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    auto agent = std::make_unique<PipedChild>(agentCommand, environment, (dir / "agent.log").string());
    ASSERT_TRUE(agent->waitFor("quendrift-test-viewer pair '")) << agent->output() << readLog("agent.log");
    const std::string link = agent->nextUpTo('\'');
    const std::string device = (dir / "device.json").string();
    const std::vector<std::string> viewerEnvironment = {"HOME=" + dir.path().string(), "PATH=/usr/bin:/bin"};
    {
        PipedChild pair({NamespacePair::ipTool, "netns", "exec", namespaces->viewerSide, QUENDRIFT_TEST_VIEWER_PATH,
                         "pair", link, "--device", device},
                        viewerEnvironment, (dir / "pair.log").string());
        ASSERT_TRUE(agent->waitFor("asks to pair with this computer. Allow? [y/N] ")) << agent->output();
        agent->write("y\n");
        ASSERT_EQ(pair.wait(), 0) << pair.output();
    }
    PipedChild watch({NamespacePair::ipTool, "netns", "exec", namespaces->viewerSide, QUENDRIFT_TEST_VIEWER_PATH,
                      "watch", "--device", device, "--out", (dir / "wide.h264").string(), "--seconds", "60", "--wide",
                      "3440x1440"},
                     viewerEnvironment, (dir / "watch.log").string());
    ASSERT_TRUE(agent->waitFor("Share 1? ")) << agent->output();
    agent->write("y\n");

    // The moment the new output carries the agent's name, the start is still confirming it: the agent
    // dies there without a chance to clean up.
    std::vector<platform::x11::VirtualOutputIdentity> made;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         made.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms))
        made = agentOutputs(*x);
    ASSERT_EQ(made.size(), 1u) << watch.output() << readLog("agent.log");
    const pid_t killed = agent->pid();
    agent->signal(SIGKILL);
    EXPECT_EQ(agent->wait(), 128 + SIGKILL);  // reaped: its process is gone, not a zombie
    EXPECT_EQ(readLog("agent.log").find("Opening capture for exact wide mode"), std::string::npos)
        << "the start had ended before the kill\n" << readLog("agent.log");
    watch.signal(SIGTERM);
    watch.wait();

    auto left = agentOutputs(*x);
    ASSERT_EQ(left.size(), 1u) << "the killed agent's display stays behind";
    EXPECT_EQ(left[0].ownerProcess, killed);
    EXPECT_FALSE(left[0].ownerAlive());

    // The next start removes it before it offers anything.
    agent = std::make_unique<PipedChild>(agentCommand, environment, (dir / "agent-again.log").string());
    const std::string removal = "that an earlier run of the agent (process " + std::to_string(killed) + ") left";
    bool logged = false;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         !(logged = readLog("agent-again.log").find(removal) != std::string::npos) &&
         std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
    }
    EXPECT_TRUE(logged) << readLog("agent-again.log");
    EXPECT_TRUE(agentOutputs(*x).empty()) << readLog("agent-again.log");
    // Once its terminal answers, it runs as any other start.
    agent->write("?\n");
    EXPECT_TRUE(agent->waitFor("Type Enter for a new pairing code")) << agent->output();
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << agent->output() << readLog("agent-again.log");
}

}  // namespace
}  // namespace quendrift
