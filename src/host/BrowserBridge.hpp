#pragma once

#include "host/Host.hpp"

#include "platform/Bytes.hpp"
#include "platform/Geometry.hpp"
#include "platform/PixelBuffer.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace quendrift {

class BrowserShare;
class EngineGuestPeers;
class ScreenCapture;

// The coordinator's road to a browser guest: one panel that a paired viewer already shares is offered
// to a guest in a web browser. It previews that panel's frames as a small JPEG for the dashboard, makes
// the `BrowserShare` for an invitation, relays the user's actions (approve, freeze and live, pointer,
// marks, clear, the owner's call link) and the guest's pointer and marks, and ends everything when the
// panel's session, the permissions or a viewer's route go. Every action passes one gate
// (`canPublish`); a user action that finds it closed ends the browser share instead of acting.
//
// It writes the coordinator's published browser state and keeps the rest of its state itself. Main
// queue only; the handlers it installs hold the coordinator, the session, the capture and the share
// weakly.
class BrowserBridge {
public:
    using Session = Host::Session;

    explicit BrowserBridge(Host& host);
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
    void guestMessage(const std::shared_ptr<BrowserShare>& share, const Json& message);
    void shareClosed(const std::shared_ptr<BrowserShare>& share);
    // The source for a user action; ends the browser share and answers null when the gate is closed.
    std::shared_ptr<Session> gatedSource();
    bool deliverOwnerCall(const std::shared_ptr<BrowserShare>& share, const std::string& url);

    Host& host_;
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
