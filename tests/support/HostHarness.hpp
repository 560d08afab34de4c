#pragma once

// A Host on the simulated computer in virtual time, with fake viewer connections and a way into the
// coordinator's private state for the tests that need a session or an approval before the roads that
// make them exist.

#include "host/sound/AppAudioRoad.hpp"
#include "host/Host.hpp"
#include "host/session/HostSession.hpp"
#include "host/panels/PanelInput.hpp"
#include "host/video/WorkspaceVideo.hpp"
#include "input/RemoteInput.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/SimPlatform.hpp"
#include "support/SessionFakes.hpp"
#include "support/TempDir.hpp"
#include "webrtc/RTCHostPeer.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace quendrift {

// Reaches the Host's private state (a friend of Host).
struct HostProbe {
    Host& host;
    Host::Published& published() { return host.published_; }
    std::shared_ptr<Host::Session>& session() { return host.session_; }
    std::map<WorkspacePanel, std::shared_ptr<Host::Session>>& additionalSessions() { return host.additionalSessions_; }
    // The request of a further panel as a WebRTC offer hands it on.
    void requestAdditionalDisplay(const std::shared_ptr<SessionPeer>& peer, const RegisteredDevice& device,
                                  WorkspacePanel panel, const std::optional<std::string>& workspace, bool resume,
                                  std::optional<VirtualDisplayWorkspace::Mode> wideMode, bool wideMirror,
                                  WorkspacePanel::DisplayCreation displayCreation) {
        host.requestAdditionalDisplay(peer, device, panel, workspace, resume, wideMode, wideMirror, displayCreation);
    }
};

namespace testing {

// One agent: a Host on a simulated computer, its folder in a temporary directory.
struct HostHarness {
    HostHarness() = default;
    // The agent's folder under `parent` (a memory-backed one spares the disk's flushes).
    explicit HostHarness(const std::filesystem::path& parent) : dir(parent) {}

    TempDir dir;
    sim::ManualQueue queue{1000};
    sim::SimPlatform computer{queue};
    // The network the Host listens on; absent: the simulated computer's in-memory one.
    std::shared_ptr<platform::Network> network;
    // The desktop's pointer; absent: the simulated computer's.
    std::shared_ptr<platform::PointerInput> pointer;
    // The desktop's keyboard; absent: the simulated computer's.
    std::shared_ptr<platform::KeyboardInput> keyboard;
    // The shareable-content listing, the window owners and the processes; absent: the simulated computer's.
    std::shared_ptr<platform::CaptureKit> captureKit;
    std::shared_ptr<platform::WindowOwners> windowOwners;
    std::shared_ptr<platform::RunningApplications> applications;
    // Sessions get the agent's own remote input (over `pointer`) instead of the recorder.
    bool agentInput = false;
    std::shared_ptr<Host> host;

    LocalFiles files() const { return LocalFiles(dir / "Quendrift"); }

    // Builds the Host (first run of whatever the construction posted included).
    Host& start(std::optional<Host::Configuration> configuration = std::nullopt) {
        auto platform = computer.platform();
        if (network) platform.network = network;
        if (pointer) platform.pointer = pointer;
        if (keyboard) platform.keyboard = keyboard;
        if (captureKit) platform.captureKit = captureKit;
        if (windowOwners) platform.windowOwners = windowOwners;
        if (applications) platform.applications = applications;
        auto chosen = configuration.value_or(Host::Configuration(files()));
        if (!chosen.makeRemoteInput && !agentInput)
            chosen.makeRemoteInput = [](const CaptureSource& source, std::optional<RemoteInput::DisplayMapping> mapping) {
                return std::make_shared<RecordingInput>(source, std::move(mapping));
            };
        host = Host::make(queue, platform, chosen);
        queue.runUntilIdle();
        return *host;
    }
    HostProbe probe() { return HostProbe{*host}; }

    // The live own display was made again under the same identity: it gets a new epoch.
    void remakeWorkspaceDisplay(platform::DisplayID display) {
        auto& displays = host->workspaceDisplays();
        auto uuid = displays.live().at(display).uuid;
        displays.forget(display);
        displays.appear(display, uuid);
    }

    platform::DisplayID plugInDisplay(const std::string& name, std::uint32_t serial, int width = 1920,
                                      int height = 1080) {
        return computer.plugInDisplay(
            sim::SimDisplaySystem::monitor(name, serial, {sim::SimDisplaySystem::mode(width, height)}));
    }

    // A window of another application, listed for capture.
    void openWindow(std::uint32_t windowID, std::int32_t processID, double width = 800, double height = 600,
                    int layer = 0, bool onScreen = true, std::optional<std::string> title = "Document") {
        platform::CaptureKit::Window window;
        window.windowID = windowID;
        window.title = std::move(title);
        window.owningApplication = platform::CaptureKit::RunningApplication{processID, "Editor", "dev.example.editor"};
        window.windowLayer = layer;
        window.frame = Rect{{10, 10}, {width, height}};
        window.onScreen = onScreen;
        computer.content->putWindow(window);
        computer.windowOwners->openWindow(windowID, processID);
    }

    CaptureSource displaySource(platform::DisplayID id) const { return CaptureSource(*computer.content->display(id)); }
    CaptureSource windowSource(std::uint32_t id) const { return CaptureSource(*computer.content->window(id)); }

    std::shared_ptr<RecordingInput> inputFor(const CaptureSource& source) const {
        std::optional<RemoteInput::DisplayMapping> mapping;
        if (auto display = source.displayID())
            mapping = RemoteInput::DisplayMapping::read(*display, *computer.displays, host->ownedMirror());
        return std::make_shared<RecordingInput>(source, mapping);
    }
    std::shared_ptr<RecordingInput> recordingInputFor(const CaptureSource& source) const { return inputFor(source); }
    // The recorder a session's remote input is (every session this harness or the Host makes has one).
    static RecordingInput& input(const Host::Session& session) { return static_cast<RecordingInput&>(*session.input()); }

    static RegisteredDevice device(const std::string& id = "DEVICE-1") {
        return RegisteredDevice(id, "Phone", std::string(64, 'a'));
    }

    // A session shown on `source` for `peer`, stored as the primary or as an additional panel.
    std::shared_ptr<Host::Session> addSession(std::shared_ptr<SessionPeer> peer, const CaptureSource& source,
                                              WorkspacePanel panel = WorkspacePanel::primary, bool publishing = true,
                                              const std::string& deviceID = "DEVICE-1",
                                              std::shared_ptr<RemoteInput> input = nullptr) {
        if (!input) input = inputFor(source);
        auto session = std::make_shared<Host::Session>(std::move(peer), device(deviceID), std::move(input), panel,
                                                       false, std::nullopt, queue.now());
        if (publishing) session->readiness().startPublishing(); else session->readiness().stopPublishing();
        if (panel == WorkspacePanel::primary)
            probe().session() = session;
        else
            probe().additionalSessions()[panel] = session;
        return session;
    }

    // A pending approval of the given kind for a recording peer.
    std::shared_ptr<RecordingPeer> presentApproval(Approval::Kind kind, const std::string& name = "Phone") {
        auto peer = std::make_shared<RecordingPeer>();
        presentApproval(peer, std::move(kind), name);
        return peer;
    }
    // The same for a given viewer connection.
    void presentApproval(std::shared_ptr<SessionPeer> peer, Approval::Kind kind, const std::string& name = "Phone") {
        probe().published().approval = Approval{std::move(peer), name, std::move(kind)};
    }
};

}  // namespace testing
}  // namespace quendrift
