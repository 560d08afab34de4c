#pragma once

// A Host on the simulated computer in virtual time, with fake viewer connections and a way into the
// coordinator's private state for the tests that need a session or an approval before the roads that
// make them exist.

#include "host/AppAudioRoad.hpp"
#include "host/HostSession.hpp"
#include "host/WorkspaceVideo.hpp"
#include "input/RemoteInput.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/SimPlatform.hpp"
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
    SessionResume& sessionResume() { return host.sessionResume_; }
    WorkspaceDisplays& workspaceDisplays() { return host.workspaceDisplays_; }
    // The live own display was made again under the same identity: it gets a new epoch.
    void remakeWorkspaceDisplay(platform::DisplayID display) {
        auto uuid = host.workspaceDisplays_.live().at(display).uuid;
        host.workspaceDisplays_.forget(display);
        host.workspaceDisplays_.appear(display, uuid);
    }
    std::optional<Host::PeerID>& inputPeer() { return host.inputPeer_; }
    std::shared_ptr<platform::Listener>& listener() { return host.listener_; }
    std::optional<HostIdentity>& identity() { return host.identity_; }
    void tickViewers() { host.tickViewers(host.queue_.now()); }
    void lock() { host.lock(); }
    AppAudioRoad& appAudio() { return *host.appAudio_; }
    WorkspaceVideo& workspaceVideo() { return *host.workspaceVideo_; }
    std::optional<Host::PeerID>& pointerPeer() { return host.pointerPeer_; }
    std::shared_ptr<Host::Session> pointerSession(const std::shared_ptr<Host::Session>& session, const Json& message) {
        return host.pointerSession(session, message);
    }
    std::map<std::string, std::set<WorkspacePanel>>& stoppedWorkspacePanels() { return host.stoppedWorkspacePanels_; }
    std::optional<std::vector<platform::WindowServer::Window>> windowsOnWorkspaceDisplay(const Rect& bounds,
                                                                                        const std::optional<Rect>& shared) {
        return host.windowsOnWorkspaceDisplay(bounds, shared);
    }
    bool checkVirtualDisplayStartupContents(const std::shared_ptr<Host::Session>& session) {
        return host.checkVirtualDisplayStartupContents(session);
    }
    std::optional<VirtualDisplayWorkspace::Mode> verifiedWorkspaceMode(const Host::Session& session) {
        return host.verifiedWorkspaceMode(session);
    }
    // The request of a further panel as a WebRTC offer hands it on.
    void requestAdditionalDisplay(const std::shared_ptr<SessionPeer>& peer, const RegisteredDevice& device,
                                  WorkspacePanel panel, const std::optional<std::string>& workspace, bool resume,
                                  std::optional<VirtualDisplayWorkspace::Mode> wideMode, bool wideMirror,
                                  WorkspacePanel::DisplayCreation displayCreation) {
        host.requestAdditionalDisplay(peer, device, panel, workspace, resume, wideMode, wideMirror, displayCreation);
    }
};

namespace testing {

// A viewer connection that records what the agent did with it.
class RecordingPeer : public SessionPeer {
public:
    const Uuid& id() const override { return id_; }
    bool closed() const override { return closed_; }
    void deadline(double seconds) override { deadlines.push_back(seconds); }
    void json(const Json& message) override {
        if (!closed_) sent.push_back(message);
    }
    void finish(const Json& message) override {
        if (closed_) return;
        finished = message;
        closed_ = true;
    }
    void close(bool immediately) override {
        if (closed_) return;
        closedImmediately = immediately;
        closed_ = true;
    }

    std::vector<Json> sent;
    std::optional<Json> finished;  // the last message before the end
    std::optional<bool> closedImmediately;
    std::vector<double> deadlines;

private:
    Uuid id_ = Uuid::random();
    bool closed_ = false;
};

// A WebRTC viewer connection with a scripted offer. Its video track records what it is fed; control
// messages go to the recorder while the control channel is open.
class FakeRTCPeer final : public RTCHostPeer {
public:
    explicit FakeRTCPeer(RTCWorkspaceOffer offer = {}) : offer(std::move(offer)) {}

    const RTCWorkspaceOffer& workspaceOffer() const override { return offer; }
    bool workspaceAwaitingViewer() const override { return awaitingViewer; }
    bool directOnly() const override { return direct; }
    DirectRouteAvailability directRouteAvailability() const override { return route; }
    bool supportsAppAudio() const override { return offer.supportsAppAudio; }
    bool canYieldPendingPrimary(const RTCHostPeer&) const override { return yieldsPendingPrimary; }
    bool bindWorkspacePrimary(const RTCHostPeer&) override { return bindsToPrimary; }
    const Uuid& id() const override { return recorder.id(); }
    bool closed() const override { return recorder.closed(); }
    void deadline(double seconds) override { recorder.deadline(seconds); }
    void json(const Json& message) override { recorder.json(message); }
    void finish(const Json& message) override { recorder.finish(message); }
    void close(bool immediately) override { recorder.close(immediately); }

    VideoSink prepare(int width, int height, bool windowPosition, std::function<void()> opened) override {
        prepared.push_back({width, height, windowPosition});
        this->opened = std::move(opened);
        return [this](const platform::PixelBufferRef& pixels, std::int64_t time, std::optional<std::uint64_t> token) {
            frames.push_back({pixels, time, token});
        };
    }
    void adaptVideoSize(int width, int height) override { adapted.push_back({width, height, false}); }
    bool enqueueControl(const Json& message) override {
        if (!controlOpen || closed()) return false;
        recorder.json(message);
        return true;
    }
    bool providesWindowPosition() const override { return windowPosition; }
    bool appAudioWritable() const override { return audioWritable; }
    bool appAudioChannelOpen() const override { return audioChannelOpen; }
    // As the real peer: the channel's closing reaches onAppAudioUnavailable.
    void closeAppAudioChannel() override {
        audioChannelClosed = true;
        if (!std::exchange(audioChannelOpen, false)) return;
        if (auto told = onAppAudioUnavailable) told(*this);
    }
    bool sendAppAudio(ByteView pcm, const Uuid& epoch, std::uint64_t sequence) override {
        audio.push_back({Bytes(pcm.begin(), pcm.end()), epoch, sequence});
        return true;
    }
    bool confirmWorkspaceViewerHeartbeat() override {
        if (!awaitingViewer) return false;
        awaitingViewer = false;
        return true;
    }
    bool enqueueWorkspaceReady(const Json& message) override {
        if (!controlOpen || closed()) return false;
        workspaceReady.push_back(message);
        return true;
    }
    bool adaptVideo(const Json& feedback, bool allowInitialLimit) override {
        feedbacks.push_back({feedback, allowInitialLimit});
        return feedbackShowsPressure;
    }
    struct Feedback {
        Json feedback;
        bool allowInitialLimit;
    };
    bool audioChannelClosed = false;
    std::vector<Json> workspaceReady;  // every workspace-ready message that went out
    std::vector<Feedback> feedbacks;   // every adaptVideo(), in order
    bool feedbackShowsPressure = false;
    struct AudioFrame {
        Bytes pcm;
        Uuid epoch;
        std::uint64_t sequence;
    };
    bool audioWritable = true;
    bool audioChannelOpen = true;
    std::vector<AudioFrame> audio;

    struct Size {
        int width, height;
        bool windowPosition;
    };
    struct Frame {
        platform::PixelBufferRef pixels;
        std::int64_t time;
        std::optional<std::uint64_t> token;
    };

    RTCWorkspaceOffer offer;
    bool direct = true;
    bool awaitingViewer = false;
    DirectRouteAvailability route = DirectRouteAvailability::verified;
    bool yieldsPendingPrimary = false;
    bool bindsToPrimary = true;
    bool controlOpen = true;
    bool windowPosition = false;
    RecordingPeer recorder;
    std::vector<Size> prepared;  // every prepare(), in order
    std::vector<Size> adapted;   // every adaptVideoSize()
    std::function<void()> opened;  // the last prepare()'s; the test opens the peer by calling it
    std::vector<Frame> frames;
};

// A session's remote input that records what the coordinator asked of it instead of posting events,
// and holds buttons when a test says so.
class RecordingInput final : public RemoteInput {
public:
    using RemoteInput::RemoteInput;

    struct Applied {
        Json message;
        Application application;
    };
    void apply(const Json& message, Application application) override {
        applied.push_back({message, std::move(application)});
    }
    bool holdsButton() const override { return held; }
    bool releaseButtons() override {
        ++releases;
        if (onRelease) onRelease();
        if (releaseFails) return false;
        held = false;
        return true;
    }
    void releaseButtons(const Rect& inside) override { releasesInside.push_back(inside); }
    void focusWindow() override { ++focuses; }

    std::vector<Applied> applied;
    bool held = false;
    bool releaseFails = false;  // a button-up that cannot be made
    int releases = 0;
    std::function<void()> onRelease;  // runs at each release, before its outcome
    std::vector<Rect> releasesInside;
    int focuses = 0;
};

// One agent: a Host on a simulated computer, its folder in a temporary directory.
struct HostHarness {
    HostHarness() = default;

    TempDir dir;
    sim::ManualQueue queue{1000};
    sim::SimPlatform computer{queue};
    // The network the Host listens on; absent: the simulated computer's in-memory one.
    std::shared_ptr<platform::Network> network;
    // The desktop's pointer; absent: the simulated computer's.
    std::shared_ptr<platform::PointerInput> pointer;
    // The desktop's keyboard; absent: the simulated computer's.
    std::shared_ptr<platform::KeyboardInput> keyboard;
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
    static RecordingInput& input(const Host::Session& session) { return static_cast<RecordingInput&>(*session.input); }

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
        session->publishing = publishing;
        if (panel == WorkspacePanel::primary)
            probe().session() = session;
        else
            probe().additionalSessions()[panel] = session;
        return session;
    }

    // A pending approval of the given kind for a recording peer.
    std::shared_ptr<RecordingPeer> presentApproval(Approval::Kind kind, const std::string& name = "Phone") {
        auto peer = std::make_shared<RecordingPeer>();
        probe().published().approval = Approval{peer, name, std::move(kind)};
        return peer;
    }
};

}  // namespace testing
}  // namespace quendrift
