#include "app/AgentPlatform.hpp"

#include "core/StoredDefaults.hpp"
#include "platform/HeadlessAppShell.hpp"
#include "platform/Log.hpp"
#include "platform/ProcRunningApplications.hpp"
#include "platform/PulseAudioCapture.hpp"
#include "platform/SpawnUrlOpener.hpp"
#include "platform/SystemComputerName.hpp"
#include "platform/X11HotKeys.hpp"
#include "platform/net/SystemInterfaces.hpp"
#include "platform/net/SystemNetwork.hpp"
#include "platform/XdgAutostartLoginItems.hpp"
#include "platform/ffmpeg/FfmpegVideoEncoder.hpp"
#include "platform/sim/SimPlatform.hpp"

namespace quendrift {

platform::Platform makeAgentPlatform(AsioMainQueue& queue, const LocalFiles& files, bool launchedAtLogin) {
    auto displays = std::make_shared<sim::SimDisplaySystem>(queue);
    auto content = std::make_shared<sim::CaptureContentModel>();
    sim::SimPlatform::plugInDisplay(*displays, *content, sim::SimDisplaySystem::monitor("Simulated Display", 1));
    auto urlOpener = std::make_shared<platform::SpawnUrlOpener>();
    Log("lifecycle").info("Displays, windows, capture, permissions and the console session are simulated");

    platform::Platform platform;
    platform.displays = displays;
    platform.captureKit = std::make_shared<sim::SimCaptureKit>(queue, content);
    platform.videoEncoders = std::make_shared<platform::FfmpegVideoEncoderFactory>();
    platform.windowOwners = std::make_shared<sim::SimWindowOwners>();
    platform.interfaces = std::make_shared<platform::SystemInterfaces>();
    platform.network = std::make_shared<platform::SystemNetwork>(queue.context(), queue);
    platform.applications = std::make_shared<platform::ProcRunningApplications>();
    platform.permissions = std::make_shared<sim::SimPermissions>(true, true);
    platform.session = std::make_shared<sim::SimSessionMonitor>(queue);
    platform.computerName = std::make_shared<platform::SystemComputerName>();
    platform.defaults = std::make_shared<StoredDefaults>(files);
    platform.loginItems = std::make_shared<platform::XdgAutostartLoginItems>(
        platform::XdgAutostartLoginItems::defaultFolder(), platform::XdgAutostartLoginItems::currentExecutable(),
        launchedAtLogin, urlOpener);
    platform.hotKeys = std::make_shared<platform::X11HotKeys>(queue);
    platform.shell = std::make_shared<platform::HeadlessAppShell>();
    platform.urlOpener = urlOpener;
    platform.audio = std::make_shared<platform::PulseAudioCapture>();
    return platform;
}

}  // namespace quendrift
