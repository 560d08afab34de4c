// The agent's virtual displays on a real X server: Xorg with the dummy driver, through the X11 display
// system and the runtime that builds the workspace's displays on it. Every check reads the server
// back through RandR on a connection of its own.

#include "displays/VirtualDisplayRuntime.hpp"
#include "displays/WorkspaceFailure.hpp"
#include "displays/WorkspaceSerials.hpp"
#include "platform/FileDescriptor.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "platform/linux/x11/FrameGrabber.hpp"
#include "platform/linux/x11/RandrState.hpp"
#include "platform/linux/x11/X11DisplaySystem.hpp"
#include "support/XorgDummy.hpp"
#include "support/Xvfb.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>

namespace quendrift::displays {
namespace {

using platform::DisplayID;
using platform::nullDisplay;
using platform::x11::RandrState;
using Mode = VirtualDisplayRuntime::Mode;

class DummyServerDisplaysTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        server = testing::XorgDummyServer::start(why);
        if (!server) GTEST_SKIP() << why;
        connection = platform::x11::XcbConnection::open(server->display());
        system = std::make_unique<platform::x11::X11DisplaySystem>(queue, connection);
        physical = system->mainDisplay();
    }

    // The server's state as another client reads it.
    RandrState read() {
        auto observer = platform::x11::XcbConnection::open(server->display());
        auto state = RandrState::read(*observer);
        if (!state) throw std::runtime_error("RandR cannot be read");
        return *state;
    }
    std::pair<std::uint16_t, std::uint16_t> screenSize() {
        auto observer = platform::x11::XcbConnection::open(server->display());
        auto geometry = platform::x11::Reply<xcb_get_geometry_reply_t>(xcb_get_geometry_reply(
            observer->get(), xcb_get_geometry(observer->get(), observer->root()), nullptr));
        return {geometry->width, geometry->height};
    }
    static std::uint32_t serial(std::int64_t slot, Mode mode) {
        return WorkspaceSerials::serialNumber(slot, WorkspaceSerials::product(slot), mode, 0, false);
    }
    std::unique_ptr<platform::DisplaySystem::VirtualDisplay> make(std::int64_t slot, Mode mode) {
        auto display = VirtualDisplayRuntime::make(*system, slot, mode, serial(slot, mode));
        VirtualDisplayRuntime::configure(*display, slot, mode);
        return display;
    }

    sim::ManualQueue queue;
    std::unique_ptr<testing::XorgDummyServer> server;
    std::shared_ptr<platform::x11::XcbConnection> connection;
    std::unique_ptr<platform::x11::X11DisplaySystem> system;
    DisplayID physical = nullDisplay;
};

TEST_F(DummyServerDisplaysTest, TheDummyMonitorIsThePhysicalDisplayAndVirtualDisplaysCanBeMade) {
    EXPECT_TRUE(system->supportsVirtualDisplays());
    auto ids = system->onlineDisplays();
    ASSERT_TRUE(ids);
    ASSERT_EQ(*ids, std::vector<DisplayID>{physical});
    auto shown = system->display(physical);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->name, "DUMMY0");
    EXPECT_EQ(shown->bounds, (Rect{{0, 0}, {1920, 1080}}));
    EXPECT_EQ(shown->vendor, 0x4C2Du);
    EXPECT_EQ(shown->serial, 0x30313233u);
    EXPECT_EQ(system->connectedMonitors().size(), 1u);

    // A server without any output for them (Xvfb) says so instead of pretending.
    std::string why;
    auto xvfb = testing::XvfbServer::start(640, 480, why);
    if (!xvfb) GTEST_SKIP() << why;
    platform::x11::X11DisplaySystem plain(queue, platform::x11::XcbConnection::open(xvfb->display()));
    EXPECT_FALSE(plain.supportsVirtualDisplays());
    EXPECT_EQ(plain.createVirtualDisplay(VirtualDisplayRuntime::descriptor(1, Mode::standard, 1)), nullptr);
    EXPECT_THROW(VirtualDisplayRuntime::make(plain, 1, Mode::standard, 1), WorkspaceFailure);
}

// Every mode the agent makes, one after the other: an output with the agent's identity, right of the
// monitor, in exactly the mode's size and within 1 Hz of its rate; gone again with the object, the
// screen back to the monitor alone. The HiDPI mode cannot be said in X modes and is refused.
TEST_F(DummyServerDisplaysTest, EachModeBecomesAnOutputWithTheAgentsIdentityAndGoesWithTheDisplay) {
    for (Mode mode : Mode::allCases()) {
        SCOPED_TRACE(std::string(mode.rawValue()));
        const std::int64_t slot = 1 + std::int64_t(Mode::Value(mode));
        if (mode.scale() == 2) {
            auto display = VirtualDisplayRuntime::make(*system, slot, mode, serial(slot, mode));
            try {
                VirtualDisplayRuntime::configure(*display, slot, mode);
                ADD_FAILURE() << "a HiDPI mode was accepted";
            } catch (const WorkspaceFailure& failure) {
                EXPECT_EQ(failure.kind(), WorkspaceFailure::Kind::settingsRejected);
            }
            continue;
        }
        auto display = make(slot, mode);
        const DisplayID id = display->displayID();
        ASSERT_NE(id, nullDisplay);

        auto state = read();
        const auto* output = state.output(id);
        ASSERT_TRUE(output);
        ASSERT_TRUE(output->identity);
        EXPECT_EQ(output->identity->name, "Pelmora V" + std::to_string(slot));
        EXPECT_EQ(output->identity->vendor, WorkspaceSerials::vendor);
        EXPECT_EQ(output->identity->product, WorkspaceSerials::product(slot));
        EXPECT_EQ(output->identity->serial, serial(slot, mode));
        EXPECT_EQ(output->identity->widthMillimeters, 509u);
        EXPECT_EQ(output->identity->ownerProcess, getpid());
        const auto* crtc = state.crtc(output->crtc);
        ASSERT_TRUE(crtc);
        EXPECT_EQ(crtc->x, 1920);
        EXPECT_EQ(crtc->y, 0);
        EXPECT_EQ(crtc->width, mode.width());
        EXPECT_EQ(crtc->height, mode.height());
        EXPECT_EQ(screenSize(), (std::pair<std::uint16_t, std::uint16_t>(1920 + mode.width(),
                                                                           std::max<std::uint32_t>(1080, mode.height()))));

        auto shown = system->display(id);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->name, "Pelmora V" + std::to_string(slot));
        EXPECT_EQ(shown->vendor, WorkspaceSerials::vendor);
        EXPECT_EQ(shown->model, WorkspaceSerials::product(slot));
        EXPECT_EQ(shown->serial, serial(slot, mode));
        EXPECT_TRUE(shown->active);
        EXPECT_FALSE(shown->main);
        EXPECT_FALSE(shown->inMirrorSet);
        EXPECT_EQ(shown->bounds, (Rect{{1920, 0}, {double(mode.width()), double(mode.height())}}));
        ASSERT_TRUE(shown->currentMode);
        EXPECT_NEAR(shown->currentMode->refreshRate, mode.refreshRate(), 1.0);
        ASSERT_TRUE(shown->uuid);
        EXPECT_EQ(system->displayWithUUID(*shown->uuid), id);
        // A virtual display is no monitor of the hardware registry.
        EXPECT_EQ(system->connectedMonitors().size(), 1u);
        const std::string uuid = *shown->uuid;

        display.reset();
        EXPECT_EQ(system->onlineDisplays(), std::vector<DisplayID>{physical});
        EXPECT_EQ(screenSize(), (std::pair<std::uint16_t, std::uint16_t>(1920, 1080)));
        state = read();
        output = state.output(id);
        ASSERT_TRUE(output);
        EXPECT_FALSE(output->identity);
        EXPECT_EQ(output->crtc, XCB_NONE);
        for (const auto& [modeID, name] : state.modeNames) EXPECT_EQ(name.find("quendrift:"), std::string::npos) << name;

        // Made again with the same numbers (on whichever output), it shows the same UUID.
        auto again = make(slot, mode);
        EXPECT_EQ(system->display(again->displayID())->uuid, uuid);
    }
}

// What a person sees on the new display is what the server draws there: a window placed on it is
// read back from the screen at the display's place.
TEST_F(DummyServerDisplaysTest, AWindowPlacedOnTheDisplayIsCapturedThere) {
    auto display = make(1, Mode::standard);
    auto shown = system->display(display->displayID());
    ASSERT_TRUE(shown);
    // Root coordinates equal global ones here: the monitor is main at the root's origin.
    testing::TestWindow window(server->display(), int(shown->bounds.minX()) + 100, 200, 400, 300, "On V1", getpid());
    platform::x11::FrameGrabber grabber(connection);
    ASSERT_EQ(grabber.grabRoot(shown->bounds), platform::x11::FrameGrabber::Outcome::picture);
    ASSERT_EQ(grabber.width(), 1920);
    ASSERT_EQ(grabber.height(), 1080);
    auto at = [&](int x, int y) {
        const std::uint8_t* p = grabber.pixels() + std::size_t(y) * grabber.stride() + std::size_t(x) * 4;
        return std::array<int, 3>{p[2], p[1], p[0]};
    };
    EXPECT_EQ(at(150, 350), (std::array<int, 3>{255, 255, 255}));  // the window's white half
    EXPECT_EQ(at(450, 350), (std::array<int, 3>{128, 128, 128}));  // its grey half
    EXPECT_EQ(at(50, 50), (std::array<int, 3>{0, 0, 0}));          // the bare screen beside it
}

// Configuration transactions: mirroring, a mode change with a move, and a change the server cannot
// take, which leaves everything as it was.
TEST_F(DummyServerDisplaysTest, TransactionsMirrorChangeModesAndLandWholeOrNotAtAll) {
    auto first = make(1, Mode::standard);
    // A second mode to switch to.
    ASSERT_TRUE(first->applySettings({false, {{1920, 1080, 60}, {1280, 720, 60}}}));
    auto second = make(2, Mode::widescreen);
    const DisplayID a = first->displayID(), b = second->displayID();
    ASSERT_EQ(system->display(b)->bounds, (Rect{{3840, 0}, {1920, 1200}}));

    // B shows A's picture: the same mode in the same place, with A its master.
    auto mirror = system->beginConfiguration();
    ASSERT_TRUE(mirror);
    ASSERT_TRUE(mirror->setMirror(b, a));
    ASSERT_TRUE(mirror->complete());
    auto shownA = system->display(a), shownB = system->display(b);
    ASSERT_TRUE(shownA && shownB);
    EXPECT_TRUE(shownA->inMirrorSet);
    EXPECT_EQ(shownA->mirrorsDisplay, nullDisplay);
    EXPECT_TRUE(shownB->inMirrorSet);
    EXPECT_EQ(shownB->mirrorsDisplay, a);
    EXPECT_EQ(shownB->bounds, shownA->bounds);
    EXPECT_EQ(screenSize(), (std::pair<std::uint16_t, std::uint16_t>(3840, 1080)));
    EXPECT_FALSE(system->display(physical)->inMirrorSet);

    // Ended: B takes a place of its own again beside the others.
    auto unmirror = system->beginConfiguration();
    ASSERT_TRUE(unmirror->setMirror(b, nullDisplay));
    ASSERT_TRUE(unmirror->complete());
    shownB = system->display(b);
    EXPECT_FALSE(shownB->inMirrorSet);
    EXPECT_EQ(shownB->mirrorsDisplay, nullDisplay);
    EXPECT_FALSE(system->display(a)->inMirrorSet);
    EXPECT_EQ(shownB->bounds, (Rect{{3840, 0}, {1920, 1200}}));  // in its own mode again

    // A mode the display offers and a new place, in one change; a mode it does not offer is refused
    // as a step.
    auto modes = system->modes(a);
    auto smaller = std::find_if(modes.begin(), modes.end(), [](auto& m) { return m.width == 1280 && m.height == 720; });
    ASSERT_NE(smaller, modes.end());
    auto change = system->beginConfiguration();
    EXPECT_FALSE(change->setMode(a, 0x7FFFFFF0));
    ASSERT_TRUE(change->setMode(a, smaller->id));
    ASSERT_TRUE(change->setOrigin(a, 0, 1080));
    ASSERT_TRUE(change->complete());
    shownA = system->display(a);
    EXPECT_EQ(shownA->bounds, (Rect{{0, 1080}, {1280, 720}}));
    EXPECT_EQ(shownA->currentMode->id, smaller->id);
    EXPECT_TRUE(system->display(physical)->main);

    // A display put at (0, 0) becomes the main one; the others keep their places around it.
    auto main = system->beginConfiguration();
    ASSERT_TRUE(main->setOrigin(a, 0, 0));
    ASSERT_TRUE(main->setOrigin(physical, 0, -1080));
    ASSERT_TRUE(main->complete());
    EXPECT_TRUE(system->display(a)->main);
    EXPECT_EQ(system->display(physical)->bounds.origin, (Point{0, -1080}));
    EXPECT_EQ(system->display(a)->bounds.origin, (Point{0, 0}));

    // Beyond what RandR allows, or within it but beyond the driver's memory (the server refuses the
    // screen size after the display was already switched off): nothing changes at all.
    auto before = system->displays();
    for (std::int32_t y : {40000, 30000}) {
        auto tooFar = system->beginConfiguration();
        ASSERT_TRUE(tooFar->setMode(a, shownA->currentMode->id));
        ASSERT_TRUE(tooFar->setOrigin(b, 4000, y));
        EXPECT_FALSE(tooFar->complete());
        EXPECT_EQ(system->displays(), before);
    }
    // A cancelled transaction changes nothing either.
    auto cancelled = system->beginConfiguration();
    ASSERT_TRUE(cancelled->setOrigin(b, 0, 3000));
    cancelled->cancel();
    EXPECT_FALSE(cancelled->complete());
    EXPECT_EQ(system->displays(), before);
}

// A run of the agent killed with SIGKILL leaves its display on the server; the next start finds it by
// its property and removes it, and leaves a live agent's display alone.
TEST_F(DummyServerDisplaysTest, ADisplayLeftByAKilledRunIsRemovedAtTheNextStart) {
    auto mine = make(2, Mode::standard);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    platform::FileDescriptor readEnd(ready[0]), writeEnd(ready[1]);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The other run: its own connection and display system, one display, then it waits to be killed.
        readEnd.reset();
        sim::ManualQueue childQueue;
        platform::x11::X11DisplaySystem childSystem(childQueue, platform::x11::XcbConnection::open(server->display()));
        auto display = childSystem.createVirtualDisplay(VirtualDisplayRuntime::descriptor(1, Mode::standard, 7));
        bool ok = display && display->applySettings(VirtualDisplayRuntime::settings(Mode::standard));
        char answer = ok ? 'y' : 'n';
        if (write(writeEnd.get(), &answer, 1) != 1) _exit(2);
        for (;;) pause();
    }
    writeEnd.reset();
    char answer = 0;
    ASSERT_EQ(::read(readEnd.get(), &answer, 1), 1);
    readEnd.reset();
    ASSERT_EQ(answer, 'y');
    ASSERT_EQ(system->onlineDisplays()->size(), 3u);
    // A start while that run lives leaves its display alone.
    platform::x11::X11DisplaySystem whileAlive(queue, platform::x11::XcbConnection::open(server->display()));
    EXPECT_EQ(system->onlineDisplays()->size(), 3u);

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(system->onlineDisplays()->size(), 3u);  // the server keeps it

    platform::x11::X11DisplaySystem next(queue, platform::x11::XcbConnection::open(server->display()));
    auto ids = system->onlineDisplays();
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<DisplayID>{physical, mine->displayID()}));
    for (const auto& output : read().outputs)
        if (output.identity) { EXPECT_EQ(output.identity->ownerProcess, getpid()); }
    // The left-over's place is free again: the screen holds the monitor and this run's display.
    EXPECT_EQ(screenSize(), (std::pair<std::uint16_t, std::uint16_t>(3840, 1080)));
}

// The identity property is read strictly: another program's text is no identity.
TEST(VirtualOutputIdentityTest, TheIdentityTextRoundTripsAndAnythingElseIsRefused) {
    platform::x11::VirtualOutputIdentity identity;
    identity.name = "Pelmora V3";
    identity.vendor = 0x514E;
    identity.product = 3;
    identity.serial = 123456;
    identity.widthMillimeters = 509;
    identity.heightMillimeters = 286;
    identity.ownerProcess = 4242;
    identity.ownerStart = 99;
    identity.ownerHost = "host";
    auto text = identity.encode();
    auto parsed = platform::x11::VirtualOutputIdentity::parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->encode(), text);
    for (std::string bad : {std::string(), text.substr(0, text.size() - 1), text + "extra=1\n",
                            text + "vendor=1\n", std::string("name=x\n"), text.substr(text.find('\n') + 1)}) {
        EXPECT_FALSE(platform::x11::VirtualOutputIdentity::parse(bad)) << bad;
    }
    std::string negative = text;
    negative.replace(negative.find("ownerPID=4242"), 13, "ownerPID=-1");
    EXPECT_FALSE(platform::x11::VirtualOutputIdentity::parse(negative));
}

TEST(VirtualOutputsSettingTest, PrefixesComeFromTheSettingOrTheDefault) {
    using System = platform::x11::X11DisplaySystem;
    EXPECT_EQ(System::virtualOutputsSetting(nullptr), (std::vector<std::string>{"DUMMY", "VIRTUAL"}));
    EXPECT_EQ(System::virtualOutputsSetting(" , "), (std::vector<std::string>{"DUMMY", "VIRTUAL"}));
    EXPECT_EQ(System::virtualOutputsSetting("HDMI-2, VIRTUAL"), (std::vector<std::string>{"HDMI-2", "VIRTUAL"}));
}

}  // namespace
}  // namespace quendrift::displays
