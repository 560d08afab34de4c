#pragma once

#include "displays/VirtualDisplayWorkspace.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/MemoryDefaults.hpp"
#include "platform/linux/x11/X11DisplaySystem.hpp"
#include "support/TempDir.hpp"
#include "support/XorgDummy.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quendrift {

// A workspace on a private Xorg server with the dummy driver (skipped with the reason where no such
// server can start), its waits on the virtual clock.
class DummyServerRig : public ::testing::Test {
protected:
    using Mode = VirtualDisplayWorkspace::Mode;
    using Display = VirtualDisplayWorkspace::Display;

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

    // Runs the virtual clock until the task ends (50 s at most).
    template <class T>
    void finish(const TaskHandle<T>& handle) {
        for (int i = 0; i < 400 && !handle.isFinished(); ++i) queue.advance(0.125);
        ASSERT_TRUE(handle.isFinished());
    }
    // One confirmed addition's row.
    Display add(Mode mode) {
        auto handle = spawn(queue, workspace->addConfirmed(mode, false, nullptr, nullptr, nullptr));
        finish(handle);
        return handle.result();
    }

    testing::TempDir dir;
    sim::ManualQueue queue{1000.0};
    std::shared_ptr<sim::MemoryDefaults> defaults = std::make_shared<sim::MemoryDefaults>();
    std::unique_ptr<testing::XorgDummyServer> server;
    std::shared_ptr<platform::x11::XcbConnection> connection;
    std::shared_ptr<platform::x11::X11DisplaySystem> system;
    std::shared_ptr<VirtualDisplayWorkspace> workspace;
};

}  // namespace quendrift
