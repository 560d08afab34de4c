#pragma once

#include "platform/AppShell.hpp"
#include "platform/AudioCapture.hpp"
#include "platform/CaptureKit.hpp"
#include "platform/ComputerName.hpp"
#include "platform/Defaults.hpp"
#include "platform/DisplaySystem.hpp"
#include "platform/HotKeys.hpp"
#include "platform/KeyboardInput.hpp"
#include "platform/LoginItems.hpp"
#include "platform/Permissions.hpp"
#include "platform/PointerInput.hpp"
#include "platform/RunningApplications.hpp"
#include "platform/SessionMonitor.hpp"
#include "platform/UrlOpener.hpp"
#include "platform/VideoEncoder.hpp"
#include "platform/WindowAccess.hpp"
#include "platform/WindowServer.hpp"
#include "platform/WindowOwners.hpp"
#include "platform/WindowServer.hpp"
#include "platform/net/Interfaces.hpp"
#include "platform/net/Network.hpp"
#include "platform/webrtc/Engine.hpp"

#include <memory>

namespace quendrift::platform {

class HttpsClients;  // platform/net/HttpsClient.hpp

// Every platform piece of one run of the agent, real or simulated. One factory makes it (the process
// entry for production, the simulated computer for tests); the agent receives it and never builds a
// platform piece itself. Copies share the pieces.
struct Platform {
    std::shared_ptr<DisplaySystem> displays;
    std::shared_ptr<CaptureKit> captureKit;
    std::shared_ptr<VideoEncoderFactory> videoEncoders;
    std::shared_ptr<WindowOwners> windowOwners;
    std::shared_ptr<Interfaces> interfaces;
    std::shared_ptr<Network> network;  // the LAN listener's sockets and its advertisement
    std::shared_ptr<RunningApplications> applications;
    std::shared_ptr<Permissions> permissions;
    std::shared_ptr<SessionMonitor> session;
    std::shared_ptr<ComputerName> computerName;
    std::shared_ptr<Defaults> defaults;
    std::shared_ptr<LoginItems> loginItems;
    std::shared_ptr<HotKeys> hotKeys;
    std::shared_ptr<AppShell> shell;
    std::shared_ptr<UrlOpener> urlOpener;
    std::shared_ptr<AudioCapture> audio;  // application and system sound
    std::shared_ptr<HttpsClients> https;  // the signaling server's client connections
    std::shared_ptr<webrtc::Engine> rtcEngine;  // the WebRTC peers of phone viewers and browser guests
    std::shared_ptr<PointerInput> pointer;      // the viewer's pointer events posted to the desktop
    // Other applications' windows: listed (whether a display is blank) and moved one at a time (returned
    // windows, the window memory); none when the desktop's windows cannot be read (a display then never
    // counts as blank).
    std::shared_ptr<WindowServer> windowServer;
    // The front application's focused window, for the window memory; none where the desktop has none the
    // agent can reach.
    std::shared_ptr<WindowAccess> windowAccess;
    // The viewer's keys and text posted to the desktop; none: nothing is ever typed.
    std::shared_ptr<KeyboardInput> keyboard;
    // `videoEncoders` as the WebRTC engines take them (H.264 frames with their parameter sets); none: the
    // engine's own encoders.
    std::shared_ptr<webrtc::FrameEncoderFactory> rtcVideoEncoders;
};

}  // namespace quendrift::platform
