// The production platform as the agent's entry makes it, on a private Xvfb server: every piece is
// there, and every layer the X11 desktop has is the X11 one, so that a piece the assembly forgets to
// make (the agent then quietly runs without it) fails here rather than at a person's desk.

#include "app/AgentPlatform.hpp"

#include "platform/linux/x11/X11CaptureKit.hpp"
#include "platform/linux/x11/X11DisplaySystem.hpp"
#include "platform/linux/x11/X11KeyboardInput.hpp"
#include "platform/linux/x11/X11Permissions.hpp"
#include "platform/linux/x11/X11PointerInput.hpp"
#include "platform/linux/x11/X11WindowAccess.hpp"
#include "platform/linux/x11/X11WindowOwners.hpp"
#include "platform/linux/x11/X11WindowServer.hpp"
#include "support/TempDir.hpp"
#include "support/Xvfb.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace quendrift {
namespace {

// Sets environment variables for one test and puts back what was there.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
        for (const auto& [name, value] : values) {
            const char* before = std::getenv(name.c_str());
            saved_[name] = before ? std::optional<std::string>(before) : std::nullopt;
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_)
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

template <class Real, class Piece>
bool is(const std::shared_ptr<Piece>& piece) {
    return std::dynamic_pointer_cast<Real>(piece) != nullptr;
}

// The platform's pieces, all listed below: a piece added to it must be added to this test too.
static_assert(sizeof(platform::Platform) == 23 * sizeof(std::shared_ptr<void>));

TEST(AgentPlatform, OnAnX11DesktopEveryPieceIsMadeAndEveryDesktopLayerIsTheX11One) {
    std::string why;
    auto server = testing::XvfbServer::start(1280, 720, why);
    if (!server) GTEST_SKIP() << why;
    testing::TempDir dir;
    ScopedEnvironment environment({{"DISPLAY", server->display()},
                                   {"QUENDRIFT_DESKTOP", "x11"},
                                   {"HOME", dir.path().string()},
                                   {"XDG_CONFIG_HOME", (dir / "config").string()}});
    AsioMainQueue queue;
    LocalFiles files(dir / "data");
    {
        const platform::Platform p = makeAgentPlatform(queue, files, false);

        const std::map<std::string, bool> made = {
            {"displays", p.displays != nullptr},       {"captureKit", p.captureKit != nullptr},
            {"videoEncoders", p.videoEncoders != nullptr}, {"windowOwners", p.windowOwners != nullptr},
            {"interfaces", p.interfaces != nullptr},   {"network", p.network != nullptr},
            {"applications", p.applications != nullptr}, {"permissions", p.permissions != nullptr},
            {"session", p.session != nullptr},         {"computerName", p.computerName != nullptr},
            {"defaults", p.defaults != nullptr},       {"loginItems", p.loginItems != nullptr},
            {"hotKeys", p.hotKeys != nullptr},         {"shell", p.shell != nullptr},
            {"urlOpener", p.urlOpener != nullptr},     {"audio", p.audio != nullptr},
            {"https", p.https != nullptr},             {"rtcEngine", p.rtcEngine != nullptr},
            {"pointer", p.pointer != nullptr},         {"windowServer", p.windowServer != nullptr},
            {"windowAccess", p.windowAccess != nullptr}, {"keyboard", p.keyboard != nullptr},
            {"rtcVideoEncoders", p.rtcVideoEncoders != nullptr},
        };
        for (const auto& [name, there] : made) EXPECT_TRUE(there) << name << " is not made";

        namespace x11 = platform::x11;
        const std::map<std::string, bool> real = {
            {"displays", is<x11::X11DisplaySystem>(p.displays)},
            {"captureKit", is<x11::X11CaptureKit>(p.captureKit)},
            {"windowOwners", is<x11::X11WindowOwners>(p.windowOwners)},
            {"windowServer", is<x11::X11WindowServer>(p.windowServer)},
            {"windowAccess", is<x11::X11WindowAccess>(p.windowAccess)},
            {"permissions", is<x11::X11Permissions>(p.permissions)},
            {"pointer", is<x11::X11PointerInput>(p.pointer)},
            {"keyboard", is<x11::X11KeyboardInput>(p.keyboard)},
        };
        for (const auto& [name, x11Layer] : real) EXPECT_TRUE(x11Layer) << name << " is not the X11 desktop's own";
    }
}

}  // namespace
}  // namespace quendrift
