// The built agent's window memory on a real desktop: Xorg with the dummy driver and openbox, a window
// with a terminal's one-pixel border, the agent's terminal commands, and a login manager of the test's
// own that says the session is unlocked. The window is marked, carried to a display added beside the
// first one (as the system does when a display is added), put back with "restore", and its place is
// read from the X server. Without a login manager the agent cannot know whether the screen is locked,
// and its window memory moves nothing.

#include "PipedChild.hpp"

#include "displays/VirtualDisplayRuntime.hpp"
#include "displays/WorkspaceSerials.hpp"
#include "platform/linux/x11/X11DisplaySystem.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "support/FakeLoginManager.hpp"
#include "support/GeometryPrinters.hpp"
#include "support/InputRecorder.hpp"
#include "support/ManagedWindows.hpp"
#include "support/NetworkNamespaces.hpp"
#include "support/TempDir.hpp"
#include "support/XorgDummy.hpp"
#include "support/Xvfb.hpp"
#include "windows/WorkspaceWindowRecovery.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace quendrift {
namespace {

using namespace std::chrono_literals;
using testing::NamespacePair;
using testing::PipedChild;
using testing::TempDir;
using Mode = displays::VirtualDisplayRuntime::Mode;

Rect at(double x, double y, double w, double h) { return {{x, y}, {w, h}}; }

// The window's own area (inside its border) on the root window, as the server has it now.
std::optional<Rect> placeOf(platform::x11::XcbConnection& x, std::uint32_t window) {
    xcb_connection_t* c = x.get();
    auto geometryCookie = xcb_get_geometry(c, window);
    auto translateCookie = xcb_translate_coordinates(c, window, x.root(), 0, 0);
    auto geometry = platform::x11::reply<xcb_get_geometry_reply_t>(c, geometryCookie, xcb_get_geometry_reply);
    auto translated = platform::x11::reply<xcb_translate_coordinates_reply_t>(c, translateCookie,
                                                                              xcb_translate_coordinates_reply);
    if (!geometry || !translated) return std::nullopt;
    return at(translated->dst_x, translated->dst_y, geometry->width, geometry->height);
}

TEST(AgentWindowMemory, AMarkedWindowCarriedToAnAddedMonitorIsPutBackWhereItWas) {
    std::string why;
    auto server = testing::XorgDummyServer::start(why);  // one 1920 × 1080 monitor
    if (!server) GTEST_SKIP() << why;
    auto manager = testing::WindowManager::start(server->display(), why);
    if (!manager) GTEST_SKIP() << why;
    auto namespaces = NamespacePair::make(why);
    if (!namespaces) GTEST_SKIP() << why;
    auto connection = platform::x11::XcbConnection::open(server->display());
    auto windows = std::make_shared<platform::x11::X11WindowServer>(connection);
    auto access = std::make_shared<platform::x11::X11WindowAccess>(connection);

    // The test process stands in for the window's application.
    const auto owner = std::int32_t(getpid());
    const Rect marked = at(600, 150, 400, 300);
    testing::TestWindow window(server->display(), 600, 150, 400, 300, "Editor", owner, 1);
    ASSERT_TRUE(testing::waitFor([&] { return windows->frameOf(window.id()).has_value(); }));
    ASSERT_TRUE(testing::putWindow(*windows, window, marked));
    ASSERT_EQ(placeOf(*connection, window.id()), marked);

    TempDir dir;
    auto bus = testing::PrivateBus::start(dir, why);
    if (!bus) GTEST_SKIP() << why;
    testing::FakeLoginManager login(bus->address(), false, true, false);
    std::vector<std::string> environment = testing::agentEnvironment(dir);
    environment.insert(environment.end(),
                       {"DISPLAY=" + server->display(), "QUENDRIFT_DESKTOP=x11", "QUENDRIFT_DASHBOARD=off",
                        "QUENDRIFT_LAN_PORTS=" + namespaces->agentPort, "DBUS_SYSTEM_BUS_ADDRESS=" + bus->address(),
                        "XDG_SESSION_ID=31"});
    PipedChild agent({NamespacePair::ipTool, "netns", "exec", namespaces->agentSide, QUENDRIFT_AGENT_PATH}, environment,
                     (dir / "agent.log").string());
    auto log = [&] {
        std::ifstream in(dir / "agent.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    ASSERT_TRUE(testing::activateWindow(*connection, *access, window, owner));
    agent.write("mark\n");
    ASSERT_TRUE(agent.waitFor("Marked. 1 window is marked.")) << agent.output() << log();

    // A display added beside the first one, as the agent's own virtual displays are; the window goes to
    // the same place on it, as the system carries windows to a new display.
    sim::ManualQueue queue;
    platform::x11::X11DisplaySystem system(queue, connection);
    const std::int64_t slot = 1;
    auto added = displays::VirtualDisplayRuntime::make(
        system, slot, Mode::standard,
        displays::WorkspaceSerials::serialNumber(slot, displays::WorkspaceSerials::product(slot), Mode::standard, 0,
                                                 false));
    ASSERT_TRUE(added);
    displays::VirtualDisplayRuntime::configure(*added, slot, Mode::standard);
    auto shown = system.display(added->displayID());
    ASSERT_TRUE(shown);
    const Rect carried = at(shown->bounds.minX() + 600, shown->bounds.minY() + 150, 400, 300);
    ASSERT_TRUE(testing::putWindow(*windows, window, carried));
    ASSERT_EQ(placeOf(*connection, window.id()), carried);

    agent.write("restore\n");
    ASSERT_TRUE(agent.waitFor("Available: 1 to put back, 0 in place, 0 skipped.")) << agent.output() << log();
    ASSERT_TRUE(agent.waitFor("Restored 1, 0 in place, 0 skipped. 1 window is marked.")) << agent.output() << log();
    EXPECT_EQ(placeOf(*connection, window.id()), marked);

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0) << agent.output();
}

TEST(AgentWindowMemory, WithoutALoginManagerNoWindowIsMarkedAndTheTerminalSaysWhy) {
    std::string why;
    auto server = testing::XvfbServer::start(1280, 720, why);
    if (!server) GTEST_SKIP() << why;
    auto manager = testing::WindowManager::start(server->display(), why);
    if (!manager) GTEST_SKIP() << why;
    auto namespaces = NamespacePair::make(why);
    if (!namespaces) GTEST_SKIP() << why;
    auto connection = platform::x11::XcbConnection::open(server->display());
    auto access = std::make_shared<platform::x11::X11WindowAccess>(connection);
    const auto owner = std::int32_t(getpid());
    testing::TestWindow window(server->display(), 100, 100, 400, 300, "Editor", owner, 1);

    TempDir dir;
    std::vector<std::string> environment = testing::agentEnvironment(dir);
    // A system bus that is not there.
    environment.insert(environment.end(), {"DISPLAY=" + server->display(), "QUENDRIFT_DESKTOP=x11",
                                           "QUENDRIFT_DASHBOARD=off", "QUENDRIFT_LAN_PORTS=" + namespaces->agentPort,
                                           "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string()});
    PipedChild agent({NamespacePair::ipTool, "netns", "exec", namespaces->agentSide, QUENDRIFT_AGENT_PATH}, environment,
                     (dir / "agent.log").string());
    ASSERT_TRUE(testing::activateWindow(*connection, *access, window, owner));
    agent.write("mark\n");
    EXPECT_TRUE(agent.waitFor(windows::WorkspaceWindowRecovery::sessionUnknownText)) << agent.output();
    EXPECT_TRUE(agent.waitFor("Windows are not moved while it cannot be known whether the screen is locked: "))
        << agent.output();
    agent.write("restore\n");
    EXPECT_TRUE(agent.waitFor("No window is marked.")) << agent.output();
    EXPECT_EQ(agent.output().find("Marked."), std::string::npos) << agent.output();

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0) << agent.output();
}

}  // namespace
}  // namespace quendrift
