// Capture preparation: one ScreenCapture per session and capture revision, its callbacks wired into the
// coordinator, the WebRTC video track made or kept, and the capture start set going.
//
// Every callback carries the capture revision it was made for and does nothing once the session has
// another one, so a replaced capture's late frames, failures and pressure reports never act. Each holds
// the Host and the session weakly and hops to the main queue before it looks at either.

#include "host/displays/OwnedMirrorUpkeep.hpp"
#include "host/Host.hpp"
#include "host/session/HostSession.hpp"

#include "host/sound/AppAudioRoad.hpp"
#include "host/panels/RouteGate.hpp"
#include "host/limits.hpp"
#include "host/video/VideoDelivery.hpp"
#include "input/RemoteInput.hpp"
#include "platform/Log.hpp"
#include "webrtc/RTCHostPeer.hpp"

#include <random>

namespace quendrift {

namespace {

// The base of a shared window's frame tokens on WebRTC: uniform in 1 … 2^62 − 1, so that a base plus any
// revision the capture can reach stays far from the end of 64 bits.
std::uint64_t randomFrameTokenBase() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::uint64_t> base(1, (std::uint64_t(1) << 62) - 1);
    return base(generator);
}

}  // namespace

// The callbacks of one capture: each checks, on the main queue, that the Host and the session are still
// there and that the session's capture revision is still the one the capture was made for.
struct Host::CaptureCallbacks {
    std::weak_ptr<Host> host;
    std::weak_ptr<Session> session;
    Uuid revision;

    // The Host and the session, when both live and the revision is current.
    std::pair<std::shared_ptr<Host>, std::shared_ptr<Session>> current() const {
        auto h = host.lock();
        auto s = session.lock();
        if (!h || !s || !s->capture().isCurrent(revision)) return {};
        return {h, s};
    }

    ScreenCapture::Callbacks make(MainQueue& queue) const {
        ScreenCapture::Callbacks callbacks;
        MainQueue* main = &queue;
        // A frame of a replaced capture goes nowhere: that capture has been stopped or its stream ended,
        // so its credit no longer matters.
        callbacks.output = [main, self = *this](EncodedFrame frame) {
            main->post([self, frame = std::move(frame)]() mutable {
                if (auto [host, session] = self.current(); host) host->videoDelivery_->send(std::move(frame), session);
            });
        };
        callbacks.failure = [main, self = *this](const std::string& message) {
            main->post([self, message] {
                auto [host, session] = self.current();
                if (host && host->isActive(session)) host->captureFailed(session, message);
            });
        };
        callbacks.backpressure = [main, self = *this] {
            main->post([self] {
                auto [host, session] = self.current();
                if (host && host->isActive(session) && session->readiness().publishing())
                    host->videoDelivery_->captureBackpressure(session);
            });
        };
        // Already on the main queue; a replaced capture's packets are not drained.
        callbacks.appAudioOutput = [self = *this] {
            if (auto [host, session] = self.current(); host) host->appAudio_->drain(session);
        };
        callbacks.appAudioEnded = [self = *this](const std::string& reason) {
            if (auto [host, session] = self.current(); host) host->appAudio_->lose(session, reason);
        };
        return callbacks;
    }
};

void Host::prepareCapture(const std::shared_ptr<Session>& session) {
    retireBrowserShare(session.get());

    const CaptureSource& source = session->input()->source();
    const bool window = source.window() != nullptr;
    if (window) {
        session->input()->releasePositionedWindowButton();
    }
    // A new capture starts its window geometry from nothing; so do the two readers of it.
    session->windowInput().newCapture(window, session->capture().changingFormat());

    session->capture().prepare();
    const CaptureCallbacks callbacks{weak_from_this(), session, session->capture().revision()};
    // Frames still in flight belong to the capture being replaced: their acknowledgements must not
    // return credit to the new one, which would then pass its limit.
    session->videoFlow().giveUpInFlight();

    ScreenCapture::Options options;
    options.profile = session->capture().profile();
    options.systemAudio =
        session->sound().systemWide();
    options.defersInitialVideo = session->displays().awaitsFirstPicture();

    auto displays = platform_.displays;
    ScreenCapture::Services services{queue_, *platform_.captureKit, *platform_.videoEncoders,
                                     [displays](std::uint32_t id) -> std::optional<double> {
                                         auto display = displays->display(id);
                                         if (!display || !display->currentMode) return std::nullopt;
                                         double rate = display->currentMode->refreshRate;
                                         if (!(rate > 0)) return std::nullopt;
                                         return rate;
                                     },
                                     platform_.audio.get()};
    auto captureCallbacks = callbacks.make(queue_);
    // Only a share whose sound was approved opens a sound stream.
    if (!session->sound().allowed()) {
        captureCallbacks.appAudioOutput = nullptr;
        captureCallbacks.appAudioEnded = nullptr;
    }
    auto capture = ScreenCapture::make(services, source, options, std::move(captureCallbacks));
    session->capture().use(capture);

    auto* rtcAbility = session->peer()->webrtc();
    if (!rtcAbility) {
        session->peer()->deadline(hostLimits::lanCapturePreparationDeadline);
        startCapture(session);
        return;
    }

    // Shares the peer's ownership, as the raw-picture closure below holds it weakly.
    std::shared_ptr<RTCHostPeer> rtc(session->peer(), rtcAbility);
    appAudio_->follow(session);
    if (window && rtc->workspaceOffer().supportsH264WindowPosition) session->windowInput().baseRTCFramesAt(randomFrameTokenBase());
    const bool resuming = session->capture().keepsRTCVideo();
    if (resuming) {
        // A format change keeps the viewer's video track and only gives it the new size.
        rtc->adaptVideoSize(capture->width(), capture->height());
        session->capture().resumeRTCVideo();
    } else {
        std::weak_ptr<Host> weakHost = weak_from_this();
        std::weak_ptr<Session> weakSession = session;
        std::weak_ptr<ScreenCapture> weakCapture = capture;
        MainQueue* main = &queue_;
        session->capture().openRTCVideo(rtc->prepare(capture->width(), capture->height(), window, [main, weakHost, weakSession, weakCapture] {
            main->post([weakHost, weakSession, weakCapture] {
                auto host = weakHost.lock();
                auto session = weakSession.lock();
                auto capture = weakCapture.lock();
                if (host && session && capture && session->capture().current() == capture) host->startCapture(session);
            });
        }));
    }

    std::weak_ptr<RTCHostPeer> weakPeer = rtc;
    capture->setRawOutput([callbacks, weakPeer, sink = session->capture().rtcVideo()](platform::PixelBufferRef pixels, std::int64_t time,
                                                                          std::optional<WindowGeometrySnapshot> geometry) {
        auto [host, session] = callbacks.current();
        auto peer = weakPeer.lock();
        if (!host || !peer || !sink) return;
        auto token = host->rawFrameToken(session, *peer, geometry);
        if (token) sink(pixels, time, *token);
    });
    if (resuming) startCapture(session);
}

void Host::captureFailed(const std::shared_ptr<Session>& session, const std::string& message) {
    if (ownedMirrorUpkeep_->restoresRunning() > 0 && session->panel() != WorkspacePanel::primary &&
        session->input()->holdsMappingForOwnedMirror) {
        // The restore of the owned wide display rearranges the displays; it prepares the panel again.
        Log("wide-display").info("Wide display capture stopped while the displays are rearranged: ", message);
        return;
    }
    if (restartLostCapture(session)) return;
    stopPanel(session, message, errorCode::source, false);
}

// Whether a raw picture may go to the WebRTC track now, and the frame token it carries: nothing when it
// is dropped, an empty token when it goes without one.
std::optional<std::optional<std::uint64_t>> Host::rawFrameToken(const std::shared_ptr<Session>& session,
                                                                 const RTCHostPeer& peer,
                                                                 const std::optional<WindowGeometrySnapshot>& geometry) {
    if (!isActive(session) || !session->readiness().publishing()) return std::nullopt;
    if (!videoDelivery_->frameMayGoOut(session)) return std::nullopt;
    if (session->panel() != WorkspacePanel::primary && !RouteGate::panelMayAct(peer, session_->peer().get()))
        return std::nullopt;
    if (peer.workspaceAwaitingViewer()) return std::nullopt;
    std::optional<std::uint64_t> token;
    if (session->input()->source().window()) {
        updateWindowInputGeometry(session);
        if (peer.providesWindowPosition() && geometry) {
            auto value = session->windowInput().rtcFrameToken(geometry->revision);
            if (!value) {
                // Cannot happen with a base below 2^62; a frame that cannot be named is not sent.
                videoLogger_.fault("Window frame token overflow at revision ", geometry->revision);
                return std::nullopt;
            }
            session->windowInput().frameSent(*value, *geometry);
            token = value;
        }
    }
    return token;
}

}  // namespace quendrift
