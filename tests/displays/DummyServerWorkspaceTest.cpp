// The virtual-display workspace on a real X server (Xorg with the dummy driver): an addition proven
// on the server's own display list, its removal, and the clean-up of an addition the server refuses.
// The scripted faults stay with the simulated computer (AdditionTest, RemovalTest).

#include "DummyServerRig.hpp"

#include "platform/linux/x11/RandrState.hpp"

namespace quendrift {
namespace {

using Mode = VirtualDisplayWorkspace::Mode;
using Kind = VirtualDisplayWorkspace::Failure::Kind;

class DummyServerWorkspaceTest : public DummyServerRig {
protected:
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
