// The virtual-display workspace on a real X server (Xorg with the dummy driver): an addition proven
// on the server's own display list, its removal, and the clean-up of an addition the server refuses.
// The scripted faults stay with the simulated computer (AdditionTest, RemovalTest).

#include "displays/VirtualDisplayWorkspace.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/MemoryDefaults.hpp"
#include "platform/x11/RandrState.hpp"
#include "platform/x11/X11DisplaySystem.hpp"
#include "support/TempDir.hpp"
#include "support/XorgDummy.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using Mode = VirtualDisplayWorkspace::Mode;
using Kind = VirtualDisplayWorkspace::Failure::Kind;

class DummyServerWorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        server = testing::XorgDummyServer::start(why);
        if (!server) GTEST_SKIP() << why;
        connection = platform::x11::XcbConnection::open(server->display());
        system = std::make_shared<platform::x11::X11DisplaySystem>(queue, connection);
        VirtualDisplayWorkspace::Options options;
        options.creationLockPath = dir / ".Quendrift-workspace-creation.lock";
        workspace = VirtualDisplayWorkspace::make(queue, system, defaults, std::move(options));
    }

    template <class T>
    void finish(const TaskHandle<T>& handle) {
        for (int i = 0; i < 400 && !handle.isFinished(); ++i) queue.advance(0.125);
        ASSERT_TRUE(handle.isFinished());
    }
    // The agent's outputs as another client reads them.
    std::vector<platform::x11::RandrState::Output> agentOutputs() {
        auto observer = platform::x11::XcbConnection::open(server->display());
        auto state = platform::x11::RandrState::read(*observer);
        std::vector<platform::x11::RandrState::Output> outputs;
        if (state)
            for (const auto& o : state->outputs)
                if (o.identity) outputs.push_back(o);
        return outputs;
    }

    testing::TempDir dir;
    sim::ManualQueue queue{1000.0};
    std::shared_ptr<sim::MemoryDefaults> defaults = std::make_shared<sim::MemoryDefaults>();
    std::unique_ptr<testing::XorgDummyServer> server;
    std::shared_ptr<platform::x11::XcbConnection> connection;
    std::shared_ptr<platform::x11::X11DisplaySystem> system;
    std::shared_ptr<VirtualDisplayWorkspace> workspace;
};

TEST_F(DummyServerWorkspaceTest, AnAdditionIsProvenOnTheServerAndItsRemovalTakesTheOutputBack) {
    auto handle = spawn(queue, workspace->addConfirmed(Mode::standard, false, nullptr, nullptr, nullptr));
    finish(handle);
    auto row = handle.result();
    EXPECT_TRUE(row.available);
    EXPECT_EQ(row.slot, 1);
    EXPECT_EQ(row.bounds, (Rect{{1920, 0}, {1920, 1080}}));
    auto outputs = agentOutputs();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].id, row.displayID);
    EXPECT_EQ(outputs[0].identity->name, "Pelmora V1");

    workspace->remove(row.id);
    queue.runUntilIdle();
    EXPECT_TRUE(workspace->displays().empty());
    EXPECT_TRUE(agentOutputs().empty());
    EXPECT_EQ(system->onlineDisplays()->size(), 1u);
}

TEST_F(DummyServerWorkspaceTest, AnAdditionTheServerCannotShowLeavesNothingBehind) {
    auto handle = spawn(queue, workspace->addConfirmed(Mode::hiDPI, false, nullptr, nullptr, nullptr));
    finish(handle);
    try {
        handle.result();
        FAIL() << "a HiDPI display was made";
    } catch (const VirtualDisplayWorkspace::Failure& failure) {
        EXPECT_EQ(failure.kind(), Kind::settingsRejected);
    }
    queue.runUntilIdle();
    EXPECT_TRUE(workspace->displays().empty());
    EXPECT_TRUE(agentOutputs().empty());
    EXPECT_EQ(system->onlineDisplays()->size(), 1u);
}

}  // namespace
}  // namespace quendrift
