#include "app/AgentPlatform.hpp"

#include "core/StoredDefaults.hpp"
#include "platform/HeadlessAppShell.hpp"
#include "platform/Log.hpp"
#include "platform/linux/logind/LogindSessionMonitor.hpp"
#include "platform/linux/system/ProcRunningApplications.hpp"
#include "platform/linux/desktop/SpawnUrlOpener.hpp"
#include "platform/linux/system/SystemComputerName.hpp"
#include "platform/linux/x11/X11HotKeys.hpp"
#include "platform/net/BeastHttpsClient.hpp"
#include "platform/net/SystemInterfaces.hpp"
#include "platform/net/SystemNetwork.hpp"
#include "platform/webrtc/H264FrameEncoderFactory.hpp"
#include "platform/webrtc/OnDemandEngine.hpp"
#include "platform/linux/desktop/XdgAutostartLoginItems.hpp"
#include "platform/MediaModule.hpp"
#include "platform/sim/SimPlatform.hpp"
#include "platform/linux/x11/X11CaptureKit.hpp"
#include "platform/linux/x11/X11DisplaySystem.hpp"
#include "platform/linux/x11/X11Permissions.hpp"
#include "platform/linux/x11/X11KeyboardInput.hpp"
#include "platform/linux/x11/X11PointerInput.hpp"
#include "platform/linux/x11/X11WindowAccess.hpp"
#include "platform/linux/x11/X11WindowOwners.hpp"
#include "platform/linux/x11/X11WindowServer.hpp"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace quendrift {

std::optional<AgentDesktop> agentDesktopSetting(const char* value) {
    std::string text = value ? value : "";
    if (text.empty()) return std::nullopt;
    if (text == "x11") return AgentDesktop::x11;
    if (text == "simulated") return AgentDesktop::simulated;
    throw std::runtime_error("QUENDRIFT_DESKTOP must be \"x11\" or \"simulated\", not \"" + text + "\"");
}

namespace {

// The X11 desktop's displays, windows, capture and screen-recording permission; nullptr when no X
// display opens. Accessibility stays simulated (granted): X11 gives no input layer yet.
std::shared_ptr<platform::x11::XcbConnection> openX11(std::string& why) {
    try {
        return platform::x11::XcbConnection::open();
    } catch (const platform::x11::ConnectionError& error) {
        Log("lifecycle").info(error.what());
        why = error.what();
        return nullptr;
    }
}

// The session as the login manager sees it; the simulated one (unlocked, on the console) where the
// system bus or the login manager does not answer, marked as a stand-in so that the window memory,
// which must not move windows behind a locked screen, refuses to.
std::shared_ptr<platform::SessionMonitor> openSession(MainQueue& queue) {
    try {
        const char* id = std::getenv("XDG_SESSION_ID");
        return platform::LogindSessionMonitor::open(queue, std::nullopt,
                                                    id ? std::optional<std::string>(id) : std::nullopt);
    } catch (const platform::LogindUnavailable& error) {
        Log("lifecycle").info("The console session is simulated: ", error.what());
        return std::make_shared<sim::SimSessionMonitor>(queue, error.what());
    }
}

}  // namespace

platform::Platform makeAgentPlatform(AsioMainQueue& queue, const LocalFiles& files, bool launchedAtLogin,
                                     const std::function<void(const std::string&)>& tell) {
    auto choice = agentDesktopSetting(std::getenv("QUENDRIFT_DESKTOP"));
    std::shared_ptr<platform::x11::XcbConnection> x11;
    if (choice != AgentDesktop::simulated) {
        std::string why;
        x11 = openX11(why);
        if (!x11 && choice == AgentDesktop::x11)
            throw std::runtime_error("QUENDRIFT_DESKTOP=x11, but the X display cannot be opened (is $DISPLAY set?)");
        if (!x11 && tell) {
            const char* display = std::getenv("DISPLAY");
            if (display && *display)
                tell(why + " (DISPLAY=" + display + "): sharing the simulated computer's test picture instead. Start "
                     "the agent in a terminal of your X11 desktop, or set DISPLAY to its display (for example "
                     "DISPLAY=:0); QUENDRIFT_DESKTOP=x11 stops the agent instead when the display does not open.");
            else
                tell("No X display: DISPLAY is not set, so the simulated computer's test picture is shared. Start "
                     "the agent in a terminal of your X11 desktop, or set DISPLAY to its display (for example "
                     "DISPLAY=:0).");
        }
    }
    auto urlOpener = std::make_shared<platform::SpawnUrlOpener>();
    auto simulatedPermissions = std::make_shared<sim::SimPermissions>(true, true);

    // FFmpeg, GStreamer and libpulse are loaded when the first capture, encoder, sound stream or WebRTC
    // peer needs them.
    const auto executable = platform::XdgAutostartLoginItems::currentExecutable();
    auto media = std::make_shared<platform::MediaModule>(
        executable ? platform::MediaModule::placesFor(*executable) : std::vector<std::filesystem::path>{});

    platform::Platform platform;
    if (x11) {
        Log("lifecycle").info("Sharing the X11 desktop ", x11->displayName(),
                              "; accessibility is simulated, the viewer's pointer and keys go through XTEST");
        platform::x11::X11DisplaySystem::Options displayOptions;
        displayOptions.virtualOutputs =
            platform::x11::X11DisplaySystem::virtualOutputsSetting(std::getenv("QUENDRIFT_VIRTUAL_OUTPUTS"));
        platform.displays = std::make_shared<platform::x11::X11DisplaySystem>(queue, x11, displayOptions);
        platform.captureKit = std::make_shared<platform::x11::X11CaptureKit>(
            queue, x11, [media] { return media->pictureConverter(); });
        platform.windowOwners = std::make_shared<platform::x11::X11WindowOwners>(x11);
        platform.windowServer = std::make_shared<platform::x11::X11WindowServer>(x11);
        platform.windowAccess = std::make_shared<platform::x11::X11WindowAccess>(x11);
        platform.permissions = std::make_shared<platform::x11::X11Permissions>(x11, simulatedPermissions);
        platform.pointer = std::make_shared<platform::x11::X11PointerInput>(x11, std::int32_t(getpid()));
        platform.keyboard = std::make_shared<platform::x11::X11KeyboardInput>(
            x11, [&queue](double seconds, std::function<void()> job) { queue.after(seconds, std::move(job)); });
    } else {
        auto displays = std::make_shared<sim::SimDisplaySystem>(queue);
        auto content = std::make_shared<sim::CaptureContentModel>();
        sim::SimPlatform::plugInDisplay(*displays, *content, sim::SimDisplaySystem::monitor("Simulated Display", 1));
        Log("lifecycle").info("Displays, windows, capture and permissions are simulated");
        platform.displays = displays;
        platform.captureKit = std::make_shared<sim::SimCaptureKit>(queue, content);
        platform.windowOwners = std::make_shared<sim::SimWindowOwners>();
        platform.permissions = simulatedPermissions;
    }
    platform.videoEncoders = std::make_shared<platform::DeferredVideoEncoderFactory>(media);
    platform.rtcVideoEncoders = std::make_shared<platform::webrtc::H264FrameEncoderFactory>(platform.videoEncoders);
    platform.interfaces = std::make_shared<platform::SystemInterfaces>(
        "/sys/class/net", platform::SystemInterfaces::lanPortsSetting(std::getenv("QUENDRIFT_LAN_PORTS")));
    // Sockets run on the queue's network thread, as the tests run them on one of their own.
    platform.network = std::make_shared<platform::SystemNetwork>(queue.networkContext(), queue);
    platform.applications = std::make_shared<platform::ProcRunningApplications>();
    platform.session = openSession(queue);
    platform.computerName = std::make_shared<platform::SystemComputerName>();
    platform.defaults = std::make_shared<StoredDefaults>(files);
    platform.loginItems = std::make_shared<platform::XdgAutostartLoginItems>(
        platform::XdgAutostartLoginItems::defaultFolder(), platform::XdgAutostartLoginItems::currentExecutable(),
        launchedAtLogin, urlOpener);
    platform.hotKeys = std::make_shared<platform::X11HotKeys>(queue);
    platform.shell = std::make_shared<platform::HeadlessAppShell>();
    platform.urlOpener = urlOpener;
    // The sound server's client library and its codecs load with the first share that carries sound.
    platform.audio = std::make_shared<platform::DeferredAudioCapture>(media);
    platform.https = std::make_shared<platform::BeastHttpsClients>(queue.networkContext(), queue);
    // Phone viewers and browser guests away from the LAN: GStreamer's WebRTC element with libnice,
    // made when the first of them needs it, so that a run without one never loads GStreamer.
    platform.rtcEngine = std::make_shared<platform::webrtc::OnDemandEngine>([media] { return media->webrtcEngine(); });
    return platform;
}

}  // namespace quendrift
