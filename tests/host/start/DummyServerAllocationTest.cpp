// A share start's new display on a real X server (Xorg with the dummy driver): the display is made on
// the server, a window that lands on it is put back and the display confirmed blank; a window that
// stays fails the stage with the user's text; three refused creations end with an unseen serial; the
// new display shows exactly its mode.

#include "host/start/NativeDisplayAllocation.hpp"

#include "core/QuendriftError.hpp"
#include "host/Host.hpp"
#include "host/Texts.hpp"
#include "input/RemoteInput.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/MemoryDefaults.hpp"
#include "platform/linux/x11/X11DisplaySystem.hpp"
#include "platform/linux/x11/X11WindowServer.hpp"
#include "support/LogRecorder.hpp"
#include "support/TempDir.hpp"
#include "support/XorgDummy.hpp"
#include "support/Xvfb.hpp"
#include "windows/WorkspaceDisplayContents.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace quendrift {
namespace {

using Allocation = NativeDisplayAllocation;
using Mode = VirtualDisplayWorkspace::Mode;

class DummyServerAllocationTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        server = testing::XorgDummyServer::start(why);
        if (!server) GTEST_SKIP() << why;
        connection = platform::x11::XcbConnection::open(server->display());
        system = std::make_shared<platform::x11::X11DisplaySystem>(queue, connection);
        windowServer = std::make_shared<platform::x11::X11WindowServer>(connection);
        VirtualDisplayWorkspace::Options options;
        options.creationLockPath = dir / ".Quendrift-workspace-creation.lock";
        workspace = VirtualDisplayWorkspace::make(queue, system, defaults, std::move(options));
        changes = system->observeChanges([this] { ++changeReports; });
    }

    // The stage wired to the real server, as the share start wires it.
    Allocation::Services services() {
        Allocation::Services s;
        s.add = [this](Mode mode, bool unseenSerial, VirtualDisplayWorkspace::Diagnose diagnose,
                       std::function<void()> authorize) -> Task<Allocation::Display> {
            unseen.push_back(unseenSerial);
            // Named tasks, no temporaries in the awaiting expressions: the compiler mishandles those.
            Task<Allocation::Display> addition =
                workspace->addConfirmed(mode, unseenSerial, std::move(diagnose), std::move(authorize), nullptr);
            auto created = co_await std::move(addition);
            if (afterCreation) afterCreation(created);
            co_return created;
        };
        s.retireSerial = [this](std::int64_t slot, Mode mode) { workspace->retireSerial(slot, mode); };
        s.sourceBounds = [this](platform::DisplayID id) -> std::optional<Rect> {
            auto mapping = RemoteInput::DisplayMapping::read(id, *system, ownedMirror);
            if (!mapping) return std::nullopt;
            return mapping->bounds;
        };
        s.displayBounds = [this](platform::DisplayID id) -> std::optional<Rect> {
            auto display = system->display(id);
            if (!display) return std::nullopt;
            return display->bounds;
        };
        s.windowsOn = [this](const Rect& bounds, const std::optional<Rect>& shared) {
            return windows::WorkspaceDisplayContents::windowsOn(*windowServer, bounds, shared);
        };
        s.snapshotWindows = [this] { return windows::WorkspaceReturnedWindows::snapshot(*windowServer); };
        s.putBack = [this](const windows::WorkspaceReturnedWindows& returned, Rect bounds) -> Task<void> {
            ++putBacks;
            windows::WorkspaceReturnedWindows::Services through{queue, worker, windowServer, {}};
            Task<void> putBack = returned.putBack(bounds, std::move(through));
            co_await std::move(putBack);
        };
        s.checkCurrentRequest = [] {};
        s.checkOriginalDisplayAuthorization = [] {};
        s.epochOf = [](platform::DisplayID) { return std::optional<Uuid>(); };
        s.removeAllocation = [this](const Allocation::Record& record) {
            removedAt = changeReports;
            workspace->remove(record.display.id);
        };
        return s;
    }
    TaskHandle<Allocation::Display> run(Mode mode) {
        return spawn(queue, Allocation::run(mode, std::nullopt, services(), record));
    }
    // The retry pause passes in no real time, but the server's reports of a removal come from the
    // display system's own thread: a report that lands during the next addition is a screen change
    // there, as it would be on a desktop. So a removal's reports are taken in before virtual time moves
    // on, as the real pause would take them in, and each step lets jobs from other threads arrive.
    void finish(const TaskHandle<Allocation::Display>& handle) {
        for (int i = 0; i < 1200 && !handle.isFinished(); ++i) {
            if (removedAt) {
                queue.runUntil([&] { return changeReports > *removedAt; }, 10.0);
                queue.runUntil([] { return false; }, 0.05);
                removedAt.reset();
            }
            queue.runUntil([&] { return handle.isFinished(); }, 0.002);
            queue.advance(0.05);
        }
        ASSERT_TRUE(handle.isFinished());
    }

    testing::TempDir dir;
    sim::ManualQueue queue{1000.0};
    std::shared_ptr<sim::MemoryDefaults> defaults = std::make_shared<sim::MemoryDefaults>();
    std::unique_ptr<testing::XorgDummyServer> server;
    std::shared_ptr<platform::x11::XcbConnection> connection;
    std::shared_ptr<platform::x11::X11DisplaySystem> system;
    std::shared_ptr<platform::x11::X11WindowServer> windowServer;
    std::shared_ptr<SerialQueue> worker = queue.makeSerialQueue("test.put-back");
    std::shared_ptr<VirtualDisplayWorkspace> workspace;
    DisplayMirroring::OwnedMirrorSource ownedMirror;
    std::shared_ptr<std::optional<Allocation::Record>> record = std::make_shared<std::optional<Allocation::Record>>();
    std::function<void(const Allocation::Display&)> afterCreation;
    std::vector<bool> unseen;
    int putBacks = 0;
    int changeReports = 0;
    std::optional<int> removedAt;
    Subscription changes;
};

TEST_F(DummyServerAllocationTest, AWindowMovedOntoTheNewDisplayIsPutBackAndTheDisplayConfirmedBlank) {
    // Another application's window, moved onto the new display as soon as it exists.
    testing::TestWindow window(server->display(), 100, 100, 400, 300, "Document", std::int32_t(getppid()));
    window.sync();
    const auto before = windowServer->frameOf(window.id());
    ASSERT_TRUE(before);
    afterCreation = [&](const Allocation::Display& created) {
        window.moveTo(int(created.bounds.minX()) + 200, 150);
        window.sync();
    };
    auto handle = run(Mode::standard);
    finish(handle);
    const auto created = handle.result();
    EXPECT_EQ(putBacks, 1);
    ASSERT_TRUE(*record);
    EXPECT_EQ((*record)->display, created);
    EXPECT_EQ(windowServer->frameOf(window.id()), before) << "put back where it was before the display came";
    auto on = windows::WorkspaceDisplayContents::windowsOn(*windowServer, created.bounds, std::nullopt);
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->empty());

    // The new display shows exactly its mode, and no other.
    auto mapping = RemoteInput::DisplayMapping::read(created.displayID, *system, ownedMirror);
    ASSERT_TRUE(mapping);
    EXPECT_TRUE(Host::matchesVirtualDisplayMode(Mode::standard, *mapping));
    for (Mode other : {Mode::widescreen, Mode::portrait, Mode::hiDPI, Mode::wide2560x1080})
        EXPECT_FALSE(Host::matchesVirtualDisplayMode(other, *mapping)) << other.rawValue();
}

TEST_F(DummyServerAllocationTest, AWindowThatStaysOnTheNewDisplayFailsTheStage) {
    testing::LogRecorder log;
    // A window that an application opens on the new display itself: no earlier place to go back to.
    std::unique_ptr<testing::TestWindow> window;
    afterCreation = [&](const Allocation::Display& created) {
        if (!window)
            window = std::make_unique<testing::TestWindow>(server->display(), int(created.bounds.minX()) + 200, 150, 400,
                                                           300, "Stays", std::int32_t(getppid()));
        window->sync();
    };
    const auto generation = workspace->serialGeneration(1, Mode::standard);
    auto handle = run(Mode::standard);
    finish(handle);
    try {
        handle.result();
        FAIL() << "a display with a window on it was confirmed";
    } catch (const Allocation::Failure& failure) {
        EXPECT_EQ(failure.stage(), Allocation::blankStage);
        EXPECT_STREQ(failure.what(), texts::host::blankDisplayUnconfirmed);
    }
    EXPECT_EQ(unseen, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(putBacks, 12) << "checks 0, 5, 10 and 15 of each of the three displays";
    EXPECT_TRUE(log.contains("New display not blank: verified=true"));
    EXPECT_TRUE(log.contains("Display allocation tried again: attempt=2"));
    EXPECT_NE(workspace->serialGeneration(1, Mode::standard), generation) << "the serial was retired";
    // The third display is left for the start to remove; the first two are gone.
    ASSERT_TRUE(*record);
    EXPECT_EQ(workspace->displays().size(), 1u);
}

TEST_F(DummyServerAllocationTest, ThreeRefusedCreationsEndWithAnUnseenSerial) {
    auto handle = run(Mode::hiDPI);  // the dummy driver shows no HiDPI mode
    finish(handle);
    try {
        handle.result();
        FAIL() << "the server showed a HiDPI display";
    } catch (const Allocation::Failure& failure) {
        EXPECT_EQ(failure.stage(), Allocation::allocateStage);
    }
    EXPECT_EQ(unseen, (std::vector<bool>{false, false, true}));
    EXPECT_FALSE(*record);
    EXPECT_TRUE(workspace->displays().empty());
}

}  // namespace
}  // namespace quendrift
