#pragma once

#include "platform/HeadlessAppShell.hpp"
#include "platform/MainQueue.hpp"
#include "platform/Platform.hpp"
#include "platform/webrtc/H264FrameEncoderFactory.hpp"
#include "platform/sim/CaptureContent.hpp"
#include "platform/sim/InProcessEngine.hpp"
#include "platform/sim/MemoryDefaults.hpp"
#include "platform/sim/RecordingUrlOpener.hpp"
#include "platform/sim/SimAudioCapture.hpp"
#include "platform/sim/ScriptedInterfaces.hpp"
#include "platform/sim/ScriptedVideoEncoder.hpp"
#include "platform/sim/SimCaptureKit.hpp"
#include "platform/sim/SimComputerName.hpp"
#include "platform/sim/SimDisplaySystem.hpp"
#include "platform/sim/SimHotKeys.hpp"
#include "platform/sim/SimLoginItems.hpp"
#include "platform/sim/SimPermissions.hpp"
#include "platform/sim/SimKeyboardInput.hpp"
#include "platform/sim/SimPointerInput.hpp"
#include "platform/sim/SimRunningApplications.hpp"
#include "platform/sim/SimSessionMonitor.hpp"
#include "platform/sim/SimWindowOwners.hpp"
#include "platform/sim/SimWindowServer.hpp"
#include "platform/sim/SimulatedNetwork.hpp"

#include <memory>

namespace quendrift::sim {

// A whole simulated computer for one agent: every platform piece simulated, each reachable by its own
// type so that a test scripts it. Starts with no displays, both permissions granted, an unlocked
// console session, no login item, empty defaults and the scripted video encoder.
struct SimPlatform {
    explicit SimPlatform(MainQueue& queue)
        : displays(std::make_shared<SimDisplaySystem>(queue)),
          content(std::make_shared<CaptureContentModel>()),
          captureKit(std::make_shared<SimCaptureKit>(queue, content)),
          encoders(std::make_shared<ScriptedVideoEncoderFactory>(queue)),
          videoEncoders(encoders),
          windowOwners(std::make_shared<SimWindowOwners>()),
          interfaces(std::make_shared<ScriptedInterfaces>()),
          network(std::make_shared<SimulatedNetwork>(queue, interfaces)),
          applications(std::make_shared<SimRunningApplications>()),
          permissions(std::make_shared<SimPermissions>()),
          session(std::make_shared<SimSessionMonitor>(queue)),
          computerName(std::make_shared<SimComputerName>()),
          defaults(std::make_shared<MemoryDefaults>()),
          loginItems(std::make_shared<SimLoginItems>()),
          hotKeys(std::make_shared<SimHotKeys>()),
          shell(std::make_shared<platform::HeadlessAppShell>()),
          urlOpener(std::make_shared<RecordingUrlOpener>()),
          audio(std::make_shared<SimAudioCapture>(queue)),
          rtcEngine(InProcessEngine::make(queue)),
          pointer(std::make_shared<SimPointerInput>()) {}

    std::shared_ptr<SimDisplaySystem> displays;
    std::shared_ptr<CaptureContentModel> content;  // what the capture source lists
    std::shared_ptr<SimCaptureKit> captureKit;
    std::shared_ptr<ScriptedVideoEncoderFactory> encoders;  // the scripted encoder, for credit and fault cases
    // What captures encode with: the scripted encoder unless a test puts a real one here.
    std::shared_ptr<platform::VideoEncoderFactory> videoEncoders;
    std::shared_ptr<SimWindowOwners> windowOwners;
    std::shared_ptr<ScriptedInterfaces> interfaces;  // none until a test lists some
    std::shared_ptr<SimulatedNetwork> network;       // in-memory listeners on those interfaces
    std::shared_ptr<SimRunningApplications> applications;
    std::shared_ptr<SimPermissions> permissions;
    std::shared_ptr<SimSessionMonitor> session;
    std::shared_ptr<SimComputerName> computerName;
    std::shared_ptr<MemoryDefaults> defaults;
    std::shared_ptr<SimLoginItems> loginItems;
    std::shared_ptr<SimHotKeys> hotKeys;
    std::shared_ptr<platform::HeadlessAppShell> shell;
    std::shared_ptr<RecordingUrlOpener> urlOpener;
    std::shared_ptr<SimAudioCapture> audio;  // applications' tones and scripted sound buffers
    // None until a test hands in one: the fake signaling server's in-memory route, or the real client.
    std::shared_ptr<platform::HttpsClients> https;
    // The in-process WebRTC engine: the test plays the viewer's end with its offerers.
    std::shared_ptr<InProcessEngine> rtcEngine;
    // The desktop's pointer: what remote input posted, and the windows it checks against.
    std::shared_ptr<SimPointerInput> pointer;
    // The windows on the simulated desktop (none listed until a test scripts them).
    std::shared_ptr<SimWindowServer> windowServer = std::make_shared<SimWindowServer>();
    // The desktop's keyboard: what remote input typed, and the focus it checks against.
    std::shared_ptr<SimKeyboardInput> keyboard = std::make_shared<SimKeyboardInput>();

    // The WebRTC engines' encoders are made over `videoEncoders` at each call: a test may replace those.
    platform::Platform platform() const {
        return platform::Platform{displays, captureKit, videoEncoders, windowOwners, interfaces, network, applications,
                                  permissions, session, computerName, defaults, loginItems, hotKeys, shell, urlOpener,
                                  audio, https, rtcEngine, pointer, windowServer, /*windowAccess*/ nullptr, keyboard,
                                  videoEncoders ? std::make_shared<platform::webrtc::H264FrameEncoderFactory>(videoEncoders)
                                                : nullptr};
    }

    // Plugs a monitor into the display system and lists it for capture under the same number, at its
    // size in points. Returns its number.
    static SimDisplaySystem::DisplayID plugInDisplay(SimDisplaySystem& displays, CaptureContentModel& content,
                                                     SimDisplaySystem::Monitor monitor) {
        auto id = displays.plugIn(std::move(monitor));
        listDisplay(displays, content, id);
        return id;
    }
    SimDisplaySystem::DisplayID plugInDisplay(SimDisplaySystem::Monitor monitor) {
        return plugInDisplay(*displays, *content, std::move(monitor));
    }
    // Lists (again) an online display for capture as the display system shows it now.
    static void listDisplay(const SimDisplaySystem& displays, CaptureContentModel& content,
                            SimDisplaySystem::DisplayID id) {
        auto display = displays.display(id);
        if (!display) return;
        double scale = display->bounds.width() > 0 ? double(display->pixelWidth) / display->bounds.width() : 1;
        content.putDisplay(CaptureContentModel::makeDisplay(id, int(display->bounds.width()),
                                                            int(display->bounds.height()), scale,
                                                            display->bounds.minX(), display->bounds.minY()));
    }
};

}  // namespace quendrift::sim
