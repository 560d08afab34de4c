#pragma once

#include "core/JsonCoding.hpp"
#include "core/RegisteredDevice.hpp"
#include "core/RemoteSettings.hpp"
#include "core/WorkspacePanel.hpp"
#include "host/session/SessionDirectory.hpp"
#include "platform/Bytes.hpp"
#include "platform/Geometry.hpp"
#include "platform/MainQueue.hpp"
#include "platform/PixelBuffer.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quendrift {

class BrowserShare;
class EngineGuestPeers;
class HostSession;
class ScreenCapture;
namespace platform {
class DisplaySystem;
class HttpsClients;
class Interfaces;
namespace webrtc {
class Engine;
}
}  // namespace platform

// The coordinator's road to a browser guest: one panel that a paired viewer already shares is offered
// to a guest in a web browser. It previews that panel's frames as a small JPEG for the dashboard, makes
// the `BrowserShare` for an invitation, relays the user's actions (approve, freeze and live, pointer,
// marks, clear, the owner's call link) and the guest's pointer and marks, and ends everything when the
// panel's session, the permissions or a viewer's route go. Every action passes one gate
// (`canPublish`); a user action that finds it closed ends the browser share instead of acting.
//
// The browser share's state the dashboard draws from (`State`) is kept here and handed whole to the
// coordinator after every change, which publishes it; the rest of its state it keeps to itself. It looks
// the sessions up in a SessionDirectory and asks the rest of the coordinator through Coordinator, so it
// is tested on its own. Main queue only; the handlers it installs hold the bridge, the session, the
// capture and the share weakly.
class BrowserBridge : public std::enable_shared_from_this<BrowserBridge> {
public:
    using Session = HostSession;

    // What the browser preview shows.
    struct Scope {
        std::string name;
        bool fullDisplay = false;
        bool operator==(const Scope&) const = default;
    };

    // The browser share as the dashboard sees it; idle when default.
    struct State {
        std::shared_ptr<BrowserShare> share;
        std::optional<Scope> scope;
        std::shared_ptr<const Bytes> preview;  // the latest preview picture
        bool frozen = false;
        std::vector<Point> marks;
        std::optional<Point> guestPointer;
    };

    // What the bridge asks of the coordinator besides the sessions.
    class Coordinator {
    public:
        virtual bool screenAvailable() const = 0;
        // The screen-recording permission as last read, and the input permission read again now (its
        // loss acts at once).
        virtual bool videoAllowed() = 0;
        // Whether the session's display is still the one it was approved for (may end the panel).
        virtual bool displayIsCurrent(const std::shared_ptr<Session>& session) = 0;
        // Reads both permissions and the login-item status again and applies them.
        virtual void updatePermissions() = 0;
        // The remote settings (the signaling server the guest meets the agent through).
        virtual const RemoteSettings& settings() const = 0;
        virtual const std::vector<RegisteredDevice>& devices() const = 0;
        // The dashboard's notice line.
        virtual void notice(const std::string& text) = 0;
        // Publishes the browser share's state; only the fields that changed are announced.
        virtual void publishBrowser(const State& state) = 0;

    protected:
        ~Coordinator() = default;
    };

    // The platform pieces a preview and a guest's share need.
    struct Environment {
        MainQueue& queue;
        std::shared_ptr<platform::DisplaySystem> displays;  // names the previewed display
        std::shared_ptr<platform::HttpsClients> https;       // the signaling server's clients
        std::shared_ptr<platform::webrtc::Engine> rtcEngine;
        std::shared_ptr<platform::Interfaces> interfaces;
    };

    static std::shared_ptr<BrowserBridge> make(Environment environment, const SessionDirectory& sessions,
                                               Coordinator& coordinator);
    ~BrowserBridge();
    BrowserBridge(const BrowserBridge&) = delete;
    BrowserBridge& operator=(const BrowserBridge&) = delete;

    // Starts previewing the panel's frames (ending any earlier browser share); the settings notice when
    // no valid signaling server is set.
    void preview(WorkspacePanel panel);
    // Makes and starts the share for the previewed panel; nothing without a preview, a primary viewer,
    // the gate or valid signaling settings.
    void invite();
    void approve();
    // Ends share and preview: the published browser state goes back to idle, then the share stops.
    void end();
    // The owner's call link to the phone viewer that was the primary viewer at invite time.
    bool sendOwnerCallInvite();
    void toggleFreeze();
    // The user's pointer over the preview, as fractions of its width and height; at most 20 a second.
    void sendPointer(Point point);
    // A mark on the frozen frame (from the user or echoed from the guest); at most 64 per frame.
    void mark(Point point);
    void clearMarks();
    // The gate of every browser action for the session's panel.
    bool canPublish(const std::shared_ptr<Session>& session);
    // Ends the browser share when its source goes: any source (`session` null) or this one.
    void retire(const Session* session);
    bool hasSource() const { return !source_.expired(); }
    // The browser share's state as last handed to the coordinator.
    const State& state() const { return state_; }

    // One step of the preview: the picture scaled so that its longer side is 640, 480 or 320 pixels
    // (never enlarged), the first JPEG of at most `maxBytes` that decodes again. nullopt when none fits.
    struct Preview {
        Bytes jpeg;
        int width = 0;
        int height = 0;
    };
    static std::optional<Preview> makePreview(const platform::PixelBuffer& picture, std::size_t maxBytes);

    // The capture's frame handler, reachable for tests that have no running capture.
    void frame(const std::shared_ptr<Session>& session, const std::shared_ptr<ScreenCapture>& capture,
               const platform::PixelBufferRef& pixels, std::int64_t time);

private:
    BrowserBridge(Environment environment, const SessionDirectory& sessions, Coordinator& coordinator);
    void guestMessage(const std::shared_ptr<BrowserShare>& share, const Json& message);
    void shareClosed(const std::shared_ptr<BrowserShare>& share);
    // The source for a user action; ends the browser share and answers null when the gate is closed.
    std::shared_ptr<Session> gatedSource();
    bool deliverOwnerCall(const std::shared_ptr<BrowserShare>& share, const std::string& url);
    // Hands the state to the coordinator, which publishes what changed.
    void publish() { coordinator_.publishBrowser(state_); }

    Environment environment_;
    const SessionDirectory& sessions_;
    Coordinator& coordinator_;
    State state_;
    std::shared_ptr<EngineGuestPeers> guestPeers_;  // made for the first invitation
    std::weak_ptr<Session> source_;
    std::weak_ptr<Session> owner_;
    std::weak_ptr<ScreenCapture> capture_;
    std::optional<Bytes> previewJPEG_;
    std::optional<std::string> frozenFrame_;
    double lastPreview_ = 0;
    double lastPointer_ = 0;
};

}  // namespace quendrift
