#pragma once

// Stand-ins for what a session is made of (its viewer connection, a WebRTC viewer, its remote input) and
// for the coordinator's table of sessions, so that a road of the coordinator is built and driven
// without a Host.

#include "core/RegisteredDevice.hpp"
#include "host/session/HostSession.hpp"
#include "host/session/SessionDirectory.hpp"
#include "input/RemoteInput.hpp"
#include "transport/LanStream.hpp"
#include "transport/SessionPeer.hpp"
#include "webrtc/RTCHostPeer.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quendrift::testing {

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

// A LAN viewer connection as far as the coordinator's roads see one: it has the LAN road's abilities
// and, when given one, the registered device whose token it proved.
class LanRecordingPeer final : public RecordingPeer, public LanStream {
public:
    explicit LanRecordingPeer(std::optional<std::string> provenDevice = std::nullopt)
        : device_(std::move(provenDevice)) {}

    LanStream* lan() override { return this; }
    const LanStream* lan() const override { return this; }
    bool ending() const override { return false; }
    void video(std::uint32_t, EncodedFrame, Completion) override {}
    void appAudio(ByteView, Completion) override {}
    std::optional<double> transportRTT() const override { return std::nullopt; }
    void acceptAbilities(const ViewerAbilities&) override {}
    const std::optional<std::string>& provenDevice() const override { return device_; }
    void proveDevice(std::string) override {}
    const platform::Endpoint& remoteEndpoint() const override {
        static const platform::Endpoint none;
        return none;
    }

private:
    std::optional<std::string> device_;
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

// The coordinator's sessions as a road looks them up: a first panel and further panels that a test
// stores and replaces by hand.
class FakeSessions final : public SessionDirectory {
public:
    std::shared_ptr<HostSession> primary() const override { return first; }
    std::vector<std::shared_ptr<HostSession>> sessions() const override {
        std::vector<std::shared_ptr<HostSession>> all;
        for (const auto& [panel, session] : additional) all.push_back(session);
        if (first) all.push_back(first);
        return all;
    }
    std::shared_ptr<HostSession> panelSession(WorkspacePanel panel) const override {
        if (panel == WorkspacePanel::primary) return first;
        auto found = additional.find(panel);
        return found == additional.end() ? nullptr : found->second;
    }
    bool isActive(const std::shared_ptr<HostSession>& session) const override {
        return session && panelSession(session->panel()) == session;
    }

    static RegisteredDevice device(const std::string& id = "DEVICE-1") {
        return RegisteredDevice(id, "Phone", std::string(64, 'a'));
    }
    // A session of `panel` for `peer` over `input`, stored under its panel.
    std::shared_ptr<HostSession> add(std::shared_ptr<SessionPeer> peer, std::shared_ptr<RemoteInput> input,
                                     WorkspacePanel panel = WorkspacePanel::primary, bool publishing = true,
                                     const std::string& deviceID = "DEVICE-1", double now = 0) {
        auto session = std::make_shared<HostSession>(std::move(peer), device(deviceID), std::move(input), panel, false,
                                                     std::nullopt, now);
        if (publishing) session->readiness().startPublishing(); else session->readiness().stopPublishing();
        if (panel == WorkspacePanel::primary)
            first = session;
        else
            additional[panel] = session;
        return session;
    }

    std::shared_ptr<HostSession> first;
    std::map<WorkspacePanel, std::shared_ptr<HostSession>> additional;
};

}  // namespace quendrift::testing
