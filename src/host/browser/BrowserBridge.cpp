/*
 * Takes one panel from preview to browser share: preview() binds a session and its capture and
 * installs a frame handler, and invite() builds a BrowserShare on that binding. Frames run through
 * frame() to the share and, at a slower rate, into a JPEG that invite() requires and
 * toggleFreeze() sends as the frozen picture. User actions that need an open gate go through
 * gatedSource(), which resets everything when it is closed, while frames and guest messages are
 * just dropped. end() is the common reset, and preview() runs it before binding anew, so a new
 * preview also ends a running share.
 */
#include "host/browser/BrowserBridge.hpp"

#include "browser/BrowserShare.hpp"
#include "browser/EngineGuestPeers.hpp"
#include "browser/Texts.hpp"
#include "browser/limits.hpp"
#include "capture/ScreenCapture.hpp"
#include "host/session/HostSession.hpp"
#include "input/RemoteInput.hpp"
#include "platform/DisplaySystem.hpp"
#include "platform/crypto/Crypto.hpp"
#include "platform/jpeg/JpegPicture.hpp"
#include "transport/Peer.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace quendrift {

namespace {

// The preview's longer side, tried in this order, in pixels.
constexpr int previewSides[] = {640, 480, 320};
constexpr int previewQuality = 68;
// 36,000 bytes are 48,000 base64 characters, what a "freeze" may carry.
constexpr std::size_t maxPreviewBytes = 36'000;
// Seconds between two encoded previews; the share itself is given frames without this limit.
constexpr double previewInterval = 0.5;
constexpr double hostPointerInterval = 0.05;
constexpr std::size_t maxMarks = 64;
// The phone viewer takes the owner's call link only while it was heard from this recently.
constexpr double ownerSignalFreshness = 10;

std::optional<double> coordinate(const Json& message, const char* key) {
    auto found = message.find(key);
    if (found == message.end() || !found->is_number()) return std::nullopt;
    const double value = found->get<double>();
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too. The bounds themselves, 0 and 1, are accepted.
    if (!(value >= 0 && value <= 1)) return std::nullopt;
    return value;
}

std::string lowerUuid() {
    std::string text = Uuid::random().uuidString();
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

bool handoffSettled(const HostSession& session) {
    return session.inputHandoff().settled();
}

}  // namespace

std::shared_ptr<BrowserBridge> BrowserBridge::make(Environment environment, const SessionDirectory& sessions,
                                                   Coordinator& coordinator) {
    // The constructor is private, so std::make_shared cannot reach it. The object must be owned by
    // a shared_ptr, since preview() and invite() call weak_from_this().
    return std::shared_ptr<BrowserBridge>(new BrowserBridge(std::move(environment), sessions, coordinator));
}

BrowserBridge::BrowserBridge(Environment environment, const SessionDirectory& sessions, Coordinator& coordinator)
    : environment_(std::move(environment)), sessions_(sessions), coordinator_(coordinator) {}

BrowserBridge::~BrowserBridge() {
    if (auto capture = capture_.lock()) capture->observeBrowserFrames(nullptr);
}

// ---- The gate ------------------------------------------------------------------------------------------

bool BrowserBridge::canPublish(const std::shared_ptr<Session>& session) {
    if (!session) return false;
    // A session that was replaced on its panel fails here, even while someone still holds a
    // pointer to it.
    if (sessions_.panelSession(session->panel()) != session) return false;
    if (!session->readiness().publishing()) return false;
    if (!session->capture().current() || !session->capture().current()->canShareBrowserFrames()) return false;
    if (!coordinator_.screenAvailable()) return false;
    if (!coordinator_.videoAllowed()) return false;
    const auto primary = sessions_.primary();
    // The primary viewer is required for every panel: without one, or while its input handoff is
    // unsettled, an additional panel cannot be published either.
    if (!primary || !handoffSettled(*primary)) return false;
    // A null webrtc() means that the route test does not apply to this peer; it does not close the
    // gate.
    if (auto* rtc = primary->peer()->webrtc(); rtc && !rtc->hasVerifiedDirectRoute()) return false;
    if (session->panel() != WorkspacePanel::primary) {
        if (auto* own = session->peer()->webrtc()) {
            auto* first = primary->peer()->webrtc();
            // An additional panel reached over WebRTC needs a primary viewer on WebRTC as well,
            // both with verified direct routes. With a primary peer whose webrtc() is null, it is
            // refused.
            if (!first || !first->hasVerifiedDirectRoute() || !own->hasVerifiedDirectRoute()) return false;
        }
        if (!coordinator_.displayIsCurrent(primary)) return false;
    }
    // The order matters: displayIsCurrent() may end the panel, so isActive() is asked after it and
    // sees the result.
    return coordinator_.displayIsCurrent(session) && sessions_.isActive(session);
}

// A missing or destroyed source counts as a closed gate. After a null answer the state has already
// been reset, so callers return without touching it.
std::shared_ptr<BrowserBridge::Session> BrowserBridge::gatedSource() {
    auto source = source_.lock();
    if (!source || !canPublish(source)) {
        end();
        return nullptr;
    }
    return source;
}

// ---- Preview ---------------------------------------------------------------------------------------------

void BrowserBridge::preview(WorkspacePanel panel) {
    std::shared_ptr<Session> session = sessions_.panelSession(panel);
    if (!session || !session->capture().current()) return;
    if (!canPublish(session)) return;
    const auto& relay = coordinator_.settings().relay;
    if (!relay || !relay->isValid()) {
        coordinator_.notice(std::string(browser_texts::needsSignalSettings));
        return;
    }
    // Runs only once the checks have passed, so a refused request does not itself end an earlier
    // share. It has to precede the assignments below, because it clears source_ and capture_ and
    // takes the handler off the old capture.
    end();
    std::shared_ptr<ScreenCapture> capture = session->capture().current();
    source_ = session;
    capture_ = capture;
    auto& displays = *environment_.displays;
    const CaptureSource& shared = session->input()->source();
    state_.scope = Scope{
        shared.label([&displays](std::uint32_t id) -> std::optional<std::string> {
            auto display = displays.display(id);
            // A display without a name is treated like an unknown one, so the label never receives
            // an empty name.
            if (!display || display->name.empty()) return std::nullopt;
            return display->name;
        }),
        shared.displayID().has_value()};
    // Published before the first frame, so the scope is known while the preview picture is still
    // empty.
    publish();
    std::weak_ptr<BrowserBridge> weakBridge = weak_from_this();
    std::weak_ptr<Session> weakSession = session;
    std::weak_ptr<ScreenCapture> weakCapture = capture;
    // The capture keeps this handler, so a strong pointer to the capture inside it would keep the
    // capture alive through itself.
    capture->observeBrowserFrames([weakBridge, weakSession, weakCapture](platform::PixelBufferRef pixels, std::int64_t time) {
        auto bridge = weakBridge.lock();
        auto session = weakSession.lock();
        auto capture = weakCapture.lock();
        if (!bridge || !session || !capture) return;
        bridge->frame(session, capture, pixels, time);
    });
}

void BrowserBridge::frame(const std::shared_ptr<Session>& session, const std::shared_ptr<ScreenCapture>& capture,
                          const platform::PixelBufferRef& pixels, std::int64_t time) {
    // The identity test drops late frames from a capture that is no longer the previewed one.
    if (!session || !capture || capture_.lock() != capture || !pixels) return;
    if (!canPublish(session)) return;
    // While frozen, neither the share nor the preview advances, so previewJPEG_ stays the picture
    // the guest was sent.
    if (state_.frozen) return;
    if (auto share = state_.share) share->frame(pixels, time);
    const double now = environment_.queue.now();
    if (now - lastPreview_ < previewInterval) return;
    // Set before encoding, so a failed attempt also waits the full interval. After an encode at
    // 10.0, a frame at 10.3 is skipped and one at 10.5 is tried.
    lastPreview_ = now;
    auto made = makePreview(*pixels, maxPreviewBytes);
    if (!made) return;  // the previous preview stays
    // A new shared object is made each time, so whoever holds the previous picture keeps it
    // unchanged. The copy has to be taken before the bytes are moved into previewJPEG_.
    state_.preview = std::make_shared<const Bytes>(made->jpeg);
    publish();
    previewJPEG_ = std::move(made->jpeg);
}

std::optional<BrowserBridge::Preview> BrowserBridge::makePreview(const platform::PixelBuffer& picture, std::size_t maxBytes) {
    const int width = picture.width(), height = picture.height();
    if (width <= 0 || height <= 0) return std::nullopt;
    const double longer = std::max(width, height);
    for (int side : previewSides) {
        // For a 2560x1600 picture and side 640 the scale is 0.25, giving 640x400. A picture
        // shorter than the side keeps scale 1.
        const double scale = std::min(side / longer, 1.0);
        // The lower bound matters for extreme shapes: 4000x2 at side 640 has scale 0.16, and its
        // height of 0.32 would round to 0.
        const int w = std::max(1, int(std::lround(width * scale)));
        const int h = std::max(1, int(std::lround(height * scale)));
        auto jpeg = platform::jpeg::encode(picture, w, h, previewQuality);
        if (!jpeg || jpeg->size() > maxBytes) continue;
        if (!platform::jpeg::decodedSize(*jpeg)) continue;
        return Preview{std::move(*jpeg), w, h};
    }
    return std::nullopt;
}

// ---- The share -------------------------------------------------------------------------------------------

void BrowserBridge::invite() {
    if (state_.share) return;
    auto source = source_.lock();
    auto capture = capture_.lock();
    const auto primary = sessions_.primary();
    if (!state_.preview || !source || !capture || !primary) return;
    // Asks the gate directly instead of through gatedSource(), so a closed gate refuses the
    // invitation but leaves the preview in place.
    if (!canPublish(source)) return;
    const auto& relay = coordinator_.settings().relay;
    if (!relay || !relay->isValid()) return;
    // end() does not clear this, so later invitations reuse the same object.
    if (!guestPeers_) {
        guestPeers_ = std::make_shared<EngineGuestPeers>(EngineGuestPeers::Environment{
            &environment_.queue, environment_.rtcEngine, nullptr, environment_.interfaces});
    }
    // A picture larger than a guest's video takes is scaled into it, keeping its proportions.
    int width = capture->width(), height = capture->height();
    if (const int longer = std::max(width, height); longer > browserLimits::maxSourceSide) {
        // The product is formed in 64 bits so that it cannot overflow int. Both sides are divided
        // by the same longer side, measured before either changes.
        width = std::max(1, int(std::int64_t(width) * browserLimits::maxSourceSide / longer));
        height = std::max(1, int(std::int64_t(height) * browserLimits::maxSourceSide / longer));
    }
    auto share = BrowserShare::make(environment_.queue, environment_.https, guestPeers_, *relay, width, height);
    std::weak_ptr<BrowserBridge> weakBridge = weak_from_this();
    std::weak_ptr<BrowserShare> weakShare = share;
    // The share owns its handlers, so capturing it strongly here would form a cycle that keeps it
    // alive.
    share->onMessage = [weakBridge, weakShare](const Json& message) {
        auto bridge = weakBridge.lock();
        auto share = weakShare.lock();
        if (bridge && share) bridge->guestMessage(share, message);
    };
    share->onClosed = [weakBridge, weakShare] {
        auto bridge = weakBridge.lock();
        auto share = weakShare.lock();
        if (bridge && share) bridge->shareClosed(share);
    };
    // Remembers who was the primary viewer now; deliverOwnerCall() refuses the link if another
    // viewer has taken that place since.
    owner_ = sessions_.primary();
    // Must be set before start(): guestMessage() and shareClosed() ignore a share that is not
    // state_.share, so an early callback would be lost.
    state_.share = share;
    publish();
    share->start();
}

void BrowserBridge::guestMessage(const std::shared_ptr<BrowserShare>& share, const Json& message) {
    if (state_.share != share) return;
    auto source = source_.lock();
    if (!source || !canPublish(source)) return;
    // Both coordinates are required before the type is looked at, so a message without them has no
    // effect.
    auto x = coordinate(message, "x"), y = coordinate(message, "y");
    if (!x || !y) return;
    const std::string type = message.value("type", "");
    if (type == "pointer") {
        if (!state_.frozen) {
            state_.guestPointer = Point{*x, *y};
            publish();
        }
    } else if (type == "mark") {
        auto frame = message.find("frame");
        // The id must match the current freeze, so a mark made on an earlier frozen picture that
        // arrives late is dropped. An accepted one takes the same path as the user's own marks,
        // including the limit and the send to the guest.
        if (frozenFrame_ && frame != message.end() && frame->is_string() && frame->get<std::string>() == *frozenFrame_)
            mark(Point{*x, *y});
    }
}

void BrowserBridge::shareClosed(const std::shared_ptr<BrowserShare>& share) {
    if (state_.share != share) return;
    // This empties state_.share, but the caller's pointer keeps the share alive so that its status
    // can be read for the notice.
    end();
    coordinator_.notice(*share->published().status);
}

void BrowserBridge::end() {
    // Kept locally because the state is reset before the share is stopped. A close reported from
    // stop() then finds state_.share empty, and shareClosed() returns without running this again.
    std::shared_ptr<BrowserShare> share = state_.share;
    if (auto capture = capture_.lock()) capture->observeBrowserFrames(nullptr);
    capture_.reset();
    source_.reset();
    owner_.reset();
    previewJPEG_.reset();
    frozenFrame_.reset();
    // Zeroed times let the next preview's first frame and the next pointer through without waiting
    // for an old interval.
    lastPreview_ = 0;
    lastPointer_ = 0;
    state_ = State{};
    publish();
    if (share) share->stop();
}

void BrowserBridge::retire(const Session* session) {
    auto source = source_.lock();
    if (source && (!session || session == source.get())) end();
}

// ---- The user's actions ------------------------------------------------------------------------------------

void BrowserBridge::approve() {
    if (!gatedSource()) return;
    // Read after the gate, because a closed gate clears state_.
    if (auto share = state_.share) share->approve();
}

bool BrowserBridge::sendOwnerCallInvite() {
    // The gate uses the screen permission as last read, so it is refreshed first.
    coordinator_.updatePermissions();
    if (!gatedSource()) return false;
    auto share = state_.share;
    if (!share) return false;
    std::weak_ptr<BrowserShare> weakShare = share;
    // The link is handed to this callback, whose result tells the share whether it was delivered;
    // it is false when the share is gone.
    return share->sendOwnerCallInvite([this, weakShare](const std::string& url) {
        auto asking = weakShare.lock();
        return asking && deliverOwnerCall(asking, url);
    });
}

bool BrowserBridge::deliverOwnerCall(const std::shared_ptr<BrowserShare>& share, const std::string& url) {
    auto owner = owner_.lock();
    // The conditions are tested here again because they may have changed between the request and
    // the link's arrival.
    if (!owner || owner != sessions_.primary() || owner->panel() != WorkspacePanel::primary || !owner->readiness().publishing() ||
        !owner->liveness().ownerCallSupported() || !handoffSettled(*owner))
        return false;
    // With a last signal at 100, delivery is still possible at 109.9 and refused from 110 on.
    if (owner->peer()->closed() || environment_.queue.now() - owner->liveness().lastSignal() >= ownerSignalFreshness) return false;
    // displayIsCurrent() may end the panel, so the primary viewer and then the share are compared
    // again after it.
    if (!coordinator_.displayIsCurrent(owner) || owner != sessions_.primary()) return false;
    if (state_.share != share) return false;
    const auto& devices = coordinator_.devices();
    const bool registered = std::any_of(devices.begin(), devices.end(), [&](const RegisteredDevice& device) {
        // The id alone is not enough: a device registered again under the same id with another
        // token does not match. The digests are compared in constant time, so timing does not show
        // where they differ.
        return device.id() == owner->device().id() && crypto::constantTimeEqual(device.tokenDigest(), owner->device().tokenDigest());
    });
    if (!registered) return false;
    const Json message{{"type", "ownerCallInvite"}, {"url", url}};
    // A WebRTC peer without a verified direct route gets false; the LAN branch is not tried as a
    // substitute.
    if (auto* rtc = owner->peer()->webrtc()) return rtc->hasVerifiedDirectRoute() && rtc->enqueueControl(message);
    if (owner->peer()->lan()) {
        owner->peer()->json(message);
        // True means that the message was handed to the peer, not that the viewer received it.
        return true;
    }
    return false;
}

void BrowserBridge::toggleFreeze() {
    if (!gatedSource()) return;
    auto share = state_.share;
    if (!share || !*share->published().live) return;
    if (state_.frozen) {
        // Here and in the freeze branch the message goes first, and local state changes only if
        // the send succeeds, so a failed send leaves the current mode as it was.
        if (!share->send(Json{{"type", "live"}})) return;
        frozenFrame_.reset();
        state_.frozen = false;
        lastPreview_ = 0;  // the next frame refreshes the preview at once
    } else {
        if (!previewJPEG_) return;
        const std::string frame = lowerUuid();
        // Sends the last encoded preview, not a new capture, so the frozen picture can be slightly
        // older than the screen.
        if (!share->send(Json{{"type", "freeze"}, {"frame", frame}, {"jpeg", crypto::base64Encode(*previewJPEG_)}}))
            return;
        frozenFrame_ = frame;
        state_.frozen = true;
    }
    // Marks and guest pointer belong to the picture just left, so they go in both directions.
    state_.marks.clear();
    state_.guestPointer.reset();
    publish();
}

void BrowserBridge::sendPointer(Point point) {
    if (state_.frozen) return;
    const double now = environment_.queue.now();
    // Tested before the gate, so a fast stream of pointer events does not run all its checks each
    // time.
    if (now - lastPointer_ < hostPointerInterval) return;
    if (!gatedSource()) return;
    auto share = state_.share;
    if (!share) return;
    // The time advances only after a successful send, so a failed one does not delay the next
    // attempt.
    if (share->send(Json{{"type", "pointer"}, {"x", point.x}, {"y", point.y}})) lastPointer_ = now;
}

void BrowserBridge::mark(Point point) {
    if (!frozenFrame_ || state_.marks.size() >= maxMarks) return;
    if (!gatedSource()) return;
    auto share = state_.share;
    if (!share) return;
    // Stored only after the send succeeds, so the dashboard shows no mark that could not be sent
    // to the guest.
    if (!share->send(Json{{"type", "mark"}, {"frame", *frozenFrame_}, {"x", point.x}, {"y", point.y}})) return;
    state_.marks.push_back(point);
    publish();
}

void BrowserBridge::clearMarks() {
    if (!gatedSource()) return;
    auto share = state_.share;
    // Works whether frozen or live, and leaves the freeze and its frame id untouched, so marking
    // can go on.
    if (!share || !share->send(Json{{"type", "clear"}})) return;
    state_.marks.clear();
    state_.guestPointer.reset();
    publish();
}

}  // namespace quendrift
