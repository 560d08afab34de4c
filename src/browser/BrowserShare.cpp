/*
 * Runs one share of a picture with a browser guest, from an invitation room on the signaling
 * server to a direct peer connection. A poll loop creates the room, reads it until a guest asks to
 * join and, after the approval, renews a lease with heartbeats, while a second loop watches the
 * deadlines. Approval creates the guest's peer, whose route must be verified before frames and
 * messages pass. A random generation value marks the current run: coroutines compare it after an
 * await and drop late results. A run ends in close(), which clears its state before the server is
 * told.
 */
#include "browser/BrowserShare.hpp"

#include "browser/Texts.hpp"
#include "browser/limits.hpp"

#include "core/Hex.hpp"
#include "core/QuendriftError.hpp"
#include "core/RandomBytes.hpp"
#include "platform/crypto/Crypto.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

#include <cmath>
#include <utility>

namespace quendrift {

namespace texts = browser_texts;

namespace {

const Log logger{"browser"};

// The pointer leads into `object` and is valid only while that object lives. Null means that the
// key is absent; a JSON null comes back as a pointer to it.
const Json* member(const Json& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A reply's "state": the reply must be a non-empty object whose "state" is a string.
std::optional<std::string> stateOf(const std::optional<Json>& reply) {
    if (!reply || !reply->is_object() || reply->empty()) return std::nullopt;
    const Json* state = member(*reply, "state");
    if (!state || !state->is_string()) return std::nullopt;
    return state->get<std::string>();
}

// A missing or malformed reply counts as not approved, because an empty optional never equals the
// text.
bool isApproved(const std::optional<Json>& reply) { return stateOf(reply) == "approved"; }

[[noreturn]] void refuseReply() { throw QuendriftError(texts::unreadableReply); }

// A room's path after "collab/v1/rooms": its identifier, then the action, each one segment. (Built
// outside the awaiting expression: a braced list's array does not live in a coroutine's frame.)
std::vector<std::string> segments(const std::string& room, const char* action = nullptr) {
    std::vector<std::string> path{room};
    if (action) path.emplace_back(action);
    return path;
}

Json attemptBody(const std::string& attempt) {
    Json body = Json::object();
    body["attempt"] = attempt;
    return body;
}

// Wall time in Unix seconds; the server's expiry fields are divided by 1000 before they are
// compared with it.
double unixNow() { return clock::wallSinceReferenceDate() + clock::referenceDateUnixOffset; }

}  // namespace

// ---- Construction --------------------------------------------------------------------------------

std::shared_ptr<BrowserShare> BrowserShare::make(MainQueue& queue, std::shared_ptr<platform::HttpsClients> https,
                                                 std::weak_ptr<GuestPeers> peers, RelayProfile profile, int width,
                                                 int height) {
    return make(queue, std::move(https), std::move(peers), std::move(profile), width, height,
                SignalHTTP::defaultLimits());
}

std::shared_ptr<BrowserShare> BrowserShare::make(MainQueue& queue, std::shared_ptr<platform::HttpsClients> https,
                                                 std::weak_ptr<GuestPeers> peers, RelayProfile profile, int width,
                                                 int height, platform::HttpsLimits limits) {
    return std::shared_ptr<BrowserShare>(
        new BrowserShare(queue, std::move(https), std::move(peers), std::move(profile), width, height, limits));
}

BrowserShare::BrowserShare(MainQueue& queue, std::shared_ptr<platform::HttpsClients> https,
                           std::weak_ptr<GuestPeers> peers, RelayProfile profile, int width, int height,
                           platform::HttpsLimits limits)
    : queue_(queue),
      http_(std::make_shared<const SignalHTTP>(profile, std::move(https), limits)),
      peers_(std::move(peers)),
      profile_(std::move(profile)),
      width_(width),
      height_(height) {
    published_.status.set(texts::ready);
}

// Releasing the share cancels nothing and sends nothing: its tasks hold it weakly and end at their
// next step; a request in flight finishes on the client its task holds.
BrowserShare::~BrowserShare() = default;

// ---- The run -------------------------------------------------------------------------------------

void BrowserShare::start() {
    // A second start during a run is ignored. After close() has reset the generation a new run can
    // begin, and leftovers of the old one no longer match its value.
    if (generation_) return;
    const Uuid generation = Uuid::random();
    // Set before the checks, since close() does nothing without a generation: a bad profile or
    // size thus still ends with its status text and onClosed.
    generation_ = generation;
    auto fits = [](int side) { return side >= browserLimits::minSourceSide && side <= browserLimits::maxSourceSide; };
    if (!profile_.isValid() || !fits(width_) || !fits(height_)) {
        close(texts::invalidSetup, true);
        return;
    }
    published_.status = texts::creatingRoom;
    logger.info("browser share: creating a room for a ", width_, "x", height_, " picture");
    // spawn() runs a task from a later turn, so both handles are stored before either loop runs.
    pollTask_ = spawn(queue_, pollLoop(weak_from_this(), generation));
    leaseTask_ = spawn(queue_, leaseLoop(weak_from_this(), generation));
}

// Without a run this does nothing, as close() returns at once.
void BrowserShare::stop() { close(texts::stopped, true); }

// The loop's frame holds only a weak pointer during the pause, so it does not keep a released
// share alive. Cancellation arrives as an exception and is taken as a normal end.
Task<void> BrowserShare::pollLoop(std::weak_ptr<BrowserShare> weak, Uuid generation) {
    try {
        for (;;) {
            if (co_await isCancelled() || weak.expired()) co_return;
            if (!co_await poll(weak, generation)) co_return;
            co_await sleep(browserLimits::pollPause);
        }
    } catch (const CancellationError&) {
    }
}

// Runs apart from the poll loop, whose requests can stay out for a while: a deadline that passes
// meanwhile is still noticed here.
Task<void> BrowserShare::leaseLoop(std::weak_ptr<BrowserShare> weak, Uuid generation) {
    try {
        for (;;) {
            if (co_await isCancelled()) co_return;
            {
                // The inner block drops the strong pointer before the sleep; kept in the frame, it
                // would hold the share alive for the whole period.
                auto self = weak.lock();
                if (!self || !self->checkDeadline(generation)) co_return;
            }
            co_await sleep(browserLimits::leaseCheckPeriod);
        }
    } catch (const CancellationError&) {
    }
}

// One pass of the poll: the room's creation, a due heartbeat, or a read of the room. False ends the loop.
// The share is held strongly only between awaits.
Task<bool> BrowserShare::poll(std::weak_ptr<BrowserShare> weak, Uuid generation) {
    auto self = weak.lock();
    if (!self || !self->checkDeadline(generation)) co_return false;
    // Taken while the share is held, because after self.reset() neither the queue nor the client
    // can be reached through it.
    MainQueue& queue = self->queue_;
    auto http = self->http_;

    if (!self->room_) {
        self.reset();
        bool failed = false;
        try {
            // A task of its own: stopping the share does not cancel the creation, so that a room the
            // server made meanwhile is closed once its reply comes.
            co_await spawn(queue, createRoom(weak, http, generation));
        } catch (...) {
            failed = true;
        }
        self = weak.lock();
        // createRoom() also returns normally when the run ended during it, so the generation is
        // checked first; a failure that belongs to an old run must not close a new one.
        if (!self || !self->isCurrent(generation)) co_return false;
        if (failed) {
            self->close(texts::connectionLost, true);
            co_return false;
        }
        // This pass ends with the creation; the first read of the room follows after the pause.
        co_return true;
    }

    // A copy, since close() may clear room_ while a request is out.
    const Room room = *self->room_;
    if (self->approvedAttempt_) {
        // Until a heartbeat is due, a pass does no more than the deadline check above; true keeps
        // the loop turning.
        if (queue.now() < self->nextHeartbeat_) co_return true;
        // The lease counts from the sending, not from the reply: sent at 100 and answered at 104,
        // it ends at 100 plus the lease, so a slow reply never stretches it.
        const double sent = queue.now();
        const std::string attempt = *self->approvedAttempt_;
        self.reset();
        PollReply answered = co_await pollRequest(weak, generation, http, segments(room.id, "heartbeat"),
                                                  room.ownerToken, attemptBody(attempt));
        self = std::move(answered.self);
        if (!self) co_return false;
        const std::optional<Json>& reply = answered.reply;
        // The reply counts only for the attempt it was sent for, and a lease that ran out during
        // the request closes the share even if the answer is positive.
        if (self->approvedAttempt_ != attempt || !self->checkDeadline(generation)) co_return false;
        if (!isApproved(reply)) {
            self->close(texts::connectionLost, true);
            co_return false;
        }
        self->leaseUntil_ = sent + browserLimits::lease;
        self->nextHeartbeat_ = sent + browserLimits::heartbeatInterval;
        co_return true;
    }

    // No room reads while the approval is in flight.
    if (self->approvalTask_) co_return true;
    self.reset();
    PollReply answered = co_await pollRequest(weak, generation, http, segments(room.id), room.ownerToken, std::nullopt);
    self = std::move(answered.self);
    if (!self) co_return false;
    // An approval started while the read was out: the read's picture of the room is old already.
    if (self->approvalTask_ || self->approvedAttempt_) co_return true;
    // receiveRoom() throws on a reply that breaks the protocol. It may also close the share itself
    // without throwing; the last line then returns false and ends the loop.
    try {
        self->receiveRoom(answered.reply);
    } catch (...) {
        if (self->isCurrent(generation)) self->close(texts::connectionLost, true);
        co_return false;
    }
    co_return self->isCurrent(generation);
}

// Returns the reply together with a strong pointer to the share, or an empty PollReply when the
// share is gone, its run is over or the request failed. Of these, only the failure closes the
// share here.
Task<BrowserShare::PollReply> BrowserShare::pollRequest(std::weak_ptr<BrowserShare> weak, Uuid generation,
                                                        std::shared_ptr<const SignalHTTP> http,
                                                        std::vector<std::string> path, std::string ownerToken,
                                                        std::optional<Json> body) {
    std::optional<Json> reply;
    bool failed = false;
    try {
        reply = co_await http->browserRoom(std::move(path), std::move(ownerToken), std::move(body));
    } catch (...) {
        failed = true;
    }
    auto self = weak.lock();
    if (!self || !self->isCurrent(generation)) co_return PollReply{};
    if (failed) {
        self->close(texts::connectionLost, true);
        co_return PollReply{};
    }
    co_return PollReply{std::move(self), std::move(reply)};
}

// Closes the share as a side effect when one of its deadlines has passed, so a caller must stop on
// false and leave the run's state alone. The loops, the approval and the peer's callbacks all rely
// on this check.
bool BrowserShare::checkDeadline(const Uuid& generation) {
    if (!isCurrent(generation)) return false;
    // An expired call link is only withdrawn; the share itself goes on.
    if (published_.callInvite->has_value() && queue_.now() >= callInviteUntil_) {
        published_.callInvite = std::nullopt;
        call_.reset();
    }
    if (!room_) return true;  // no deadline before the room exists
    const double now = queue_.now();
    // The approval decides which deadline applies. Before it, the invitation's end counts; after
    // it, the lease, which heartbeats renew, and until the share is live also the connect
    // deadline, which they do not move.
    if (approvedAttempt_) {
        if (now >= leaseUntil_) {
            close(texts::leaseExpired, true);
            return false;
        }
        // Heartbeats alone would keep a guest whose connection never opens waiting for ever.
        if (!*published_.live && now >= connectUntil_) {
            close(texts::peerClosed, true);
            return false;
        }
    } else if (now >= room_->invitationUntil) {
        close(texts::invitationExpired, true);
        return false;
    }
    return true;
}

// ---- The room ------------------------------------------------------------------------------------

Task<void> BrowserShare::createRoom(std::weak_ptr<BrowserShare> weak, std::shared_ptr<const SignalHTTP> http,
                                    Uuid generation) {
    // The room does not exist yet, so the path is empty and no owner token is sent; the reply
    // brings the identifier and both tokens.
    auto reply = co_await http->browserRoom(std::vector<std::string>(), std::nullopt, Json::object());
    if (!reply) refuseReply();
    auto id = hexField(member(*reply, "room"), browserLimits::roomIDLength);
    auto ownerToken = hexField(member(*reply, "ownerToken"), browserLimits::tokenLength);
    auto guestToken = hexField(member(*reply, "guestToken"), browserLimits::tokenLength);
    // Equal tokens are refused because the guest's invitation link would then carry the token that
    // this share uses as the owner.
    if (!id || !ownerToken || !guestToken || *guestToken == *ownerToken) refuseReply();
    const Json* expiresAt = member(*reply, "expiresAt");
    if (!expiresAt || !expiresAt->is_number()) refuseReply();  // a Boolean is no number here
    // The server's grant is compared with the wall clock once; the deadline then runs on uptime.
    const double remaining = std::min(expiresAt->get<double>() / 1000 - unixNow(), browserLimits::maxInvitation);
    if (!std::isfinite(remaining) || !(remaining > 0)) refuseReply();
    auto link = invitationLink(http->profile(), *id, *guestToken);
    if (!link) refuseReply();

    Room room{*id, *ownerToken, 0};
    auto self = weak.lock();
    if (!self || !self->isCurrent(generation)) {
        // The run ended while the room was being made: nobody will use it.
        self.reset();
        // The share was let go first, so this last request does not keep it alive.
        co_await closeRoom(http, std::move(room));
        co_return;
    }
    room.invitationUntil = self->queue_.now() + remaining;
    self->room_ = room;
    self->published_.invite = std::move(link);
    self->published_.status = texts::waitingForGuest;
    logger.info("browser share: the invitation is open for ", int(remaining), " s");
}

// Trouble has two ways out: a throw, which poll() turns into a lost connection, and a direct
// close() where a more exact text fits, such as for a guest that left or is not supported.
void BrowserShare::receiveRoom(const std::optional<Json>& reply) {
    auto state = stateOf(reply);
    if (!state) refuseReply();
    if (*state == "open") {
        if (pending_) refuseReply();  // the guest shown for approval cannot have left unnoticed
        return;
    }
    if (*state == "closed") {
        close(texts::guestLeft, false);  // the server ended the room itself
        return;
    }
    if (*state != "pending") refuseReply();

    auto attempt = hexField(member(*reply, "attempt"), browserLimits::attemptLength);
    const Json* name = member(*reply, "name");
    const Json* offer = member(*reply, "offer");
    auto ice = iceServers(member(*reply, "iceServers"));
    // The order matters: each pointer is tested for null, then for being a string, before get_ref,
    // which needs that type.
    bool acceptable = attempt && name && name->is_string() && acceptsGuestName(name->get_ref<const std::string&>()) &&
                      offer && offer->is_string() && acceptsOffer(offer->get_ref<const std::string&>()) && ice;
    if (!acceptable) {
        logger.info("browser share: a guest's join request was refused");
        close(texts::unsupportedGuest, true);
        return;
    }
    Guest guest{*attempt, name->get<std::string>(), offer->get<std::string>(), std::move(*ice)};
    if (pending_) {
        // The same request on every poll; any other than the one shown for approval is refused.
        if (pending_->attempt == guest.attempt && pending_->offer == guest.offer && pending_->name == guest.name) return;
        refuseReply();
    }
    // The name is copied out before the guest is moved away on the next line.
    published_.guestName = guest.name;
    pending_ = std::move(guest);
    published_.status = texts::guestPending;
}

// Works on its own client and a copy of the room, so it can run after the share has ended or been
// released.
Task<void> BrowserShare::closeRoom(std::shared_ptr<const SignalHTTP> http, Room room) {
    try {
        co_await http->browserRoom(segments(room.id, "close"), room.ownerToken, Json::object());
    } catch (...) {
        // Closing is a courtesy to the server: the room expires there anyway.
    }
}

// ---- Approval and the guest's peer -----------------------------------------------------------------

void BrowserShare::approve() {
    // Needs a waiting guest and lets one approval through: approvalTask_ blocks a second while the
    // request is out, approvedAttempt_ once it was granted.
    if (!generation_ || !room_ || !pending_ || approvedAttempt_ || approvalTask_) return;
    const Uuid generation = *generation_;
    // The invitation may have run out since the last check. The share is then closed here and
    // pending_ and room_ are empty, so this must come before they are copied.
    if (!checkDeadline(generation)) return;
    published_.status = texts::approving;
    approvalTask_ = spawn(queue_, approveTask(weak_from_this(), *pending_, *room_, generation));
}

Task<void> BrowserShare::approveTask(std::weak_ptr<BrowserShare> weak, Guest guest, Room room, Uuid generation) {
    std::shared_ptr<const SignalHTTP> http;
    double sent = 0;
    {
        auto self = weak.lock();
        if (!self) co_return;
        http = self->http_;
        // Taken before the request goes out; the lease, the first heartbeat and the connect
        // deadline all count from this moment.
        sent = self->queue_.now();
    }
    std::optional<Json> reply;
    bool failed = false;
    try {
        reply = co_await http->browserRoom(segments(room.id, "approve"), room.ownerToken, attemptBody(guest.attempt));
    } catch (...) {
        failed = true;
    }
    auto self = weak.lock();
    if (!self) co_return;
    if (failed) {
        if (self->isCurrent(generation)) self->close(texts::approvalFailed, true);
    } else if (!self->isCurrent(generation) || !self->pending_ || self->pending_->attempt != guest.attempt ||
               !self->checkDeadline(generation)) {
        // Ended, replaced or expired meanwhile (the deadline check closed an expired share).
    } else if (isApproved(reply)) {
        // These values are set before connect(): the answer that it leads to passes
        // checkDeadline(), which would close the share as expired if leaseUntil_ still held an old
        // time.
        self->approvedAttempt_ = guest.attempt;
        self->leaseUntil_ = sent + browserLimits::lease;
        self->nextHeartbeat_ = sent + browserLimits::heartbeatInterval;
        self->connectUntil_ = sent + browserLimits::connectDeadline;
        self->pending_.reset();
        self->published_.invite = std::nullopt;
        self->published_.status = texts::connecting;
        logger.info("browser share: the guest was approved");
        self->connect(guest, room, generation);
    } else {
        self->close(texts::approvalFailed, true);
    }
    // The handle is cleared only within its own run. After a close(), a new run may already have
    // stored its own approval there.
    if (self->isCurrent(generation)) self->approvalTask_ = {};
}

void BrowserShare::connect(const Guest& guest, const Room& room, const Uuid& generation) {
    // A peer factory that is gone and one that returns no peer end the same way, with the share
    // closed.
    auto peers = peers_.lock();
    std::weak_ptr<BrowserShare> weak = weak_from_this();
    // Room and attempt are copied into the callback, because the arguments are references that may
    // end before the answer is asked for.
    GuestPeers::Answer answer = [weak, room, attempt = guest.attempt, generation](std::string sdp) {
        return sendAnswer(weak, room, attempt, generation, std::move(sdp));
    };
    auto peer = peers ? peers->makeGuestPeer(guest.offer, guest.ice, std::move(answer)) : nullptr;
    if (!peer) {
        close(texts::peerClosed, true);
        return;
    }
    // Stored before the callbacks are set and prepare() runs, since they compare against peer_ and
    // would otherwise ignore this peer's events.
    peer_ = peer;
    // Each callback acts only for the share's current peer in the current run: the share's own close
    // takes the peer out before closing it, so that close does not come back here.
    peer->onClose = [weak, generation](RTCHostPeer& closed) {
        auto self = weak.lock();
        if (self && self->peer_.get() == &closed && self->isCurrent(generation)) self->close(texts::peerClosed, true);
    };
    peer->onRouteInvalidated = [weak, generation](RTCHostPeer& changed) {
        auto self = weak.lock();
        // A route that changes before the share is live does not end it: the connection is still
        // being set up, and the connect deadline limits how long that takes.
        if (self && self->peer_.get() == &changed && self->isCurrent(generation) && *self->published_.live)
            self->close(texts::routeChanged, true);
    };
    peer->onControlMessage = [weak, generation](RTCHostPeer& from, const Json& message) {
        auto self = weak.lock();
        if (self && self->peer_.get() == &from && self->isCurrent(generation)) self->receiveGuest(message);
    };
    // A strong pointer in a callback handed to the peer itself could keep the peer alive in a
    // cycle.
    std::weak_ptr<RTCHostPeer> weakPeer = peer;
    feed_ = peer->prepare(width_, height_, false, [weak, weakPeer, generation] {
        auto self = weak.lock();
        auto peer = weakPeer.lock();
        // The deadline is checked here too, so a connection that opens too late closes the share
        // instead of making it live. Without a verified direct route nothing changes.
        if (!self || !peer || self->peer_ != peer || !self->checkDeadline(generation) || !peer->hasVerifiedDirectRoute())
            return;
        self->published_.live = true;
        self->published_.status = texts::live;
        logger.info("browser share: the guest is connected");
    });
}

// Failures are thrown to whoever awaits the answer; the share is closed from here only when a
// deadline has passed.
Task<void> BrowserShare::sendAnswer(std::weak_ptr<BrowserShare> weak, Room room, std::string attempt, Uuid generation,
                                    std::string sdp) {
    std::shared_ptr<const SignalHTTP> http;
    {
        auto self = weak.lock();
        // The description's size is checked before anything is sent, and one over the limit is
        // reported like an answer that came too late.
        if (!self || !self->checkDeadline(generation) || sdp.size() > browserLimits::maxDescriptionBytes)
            throw QuendriftError(texts::answerExpired);
        http = self->http_;
    }
    Json body = attemptBody(attempt);
    body["answer"] = std::move(sdp);
    auto reply = co_await http->browserRoom(segments(room.id, "answer"), room.ownerToken, std::move(body));
    // Checked again after the request: even an approved reply is refused if the share ended or its
    // lease ran out in the meantime.
    auto self = weak.lock();
    if (!self || !self->checkDeadline(generation) || !isApproved(reply)) refuseReply();
}

// ---- Messages and frames --------------------------------------------------------------------------

bool BrowserShare::canExchange() const {
    return *published_.live && approvedAttempt_ && queue_.now() < leaseUntil_ && peer_ && peer_->hasVerifiedDirectRoute();
}

// Pointers and marks are rebuilt from checked values instead of being passed on as given. False
// means that nothing was queued and the frozen state is unchanged.
bool BrowserShare::send(const Json& message) {
    if (!canExchange() || !message.is_object() || message.empty()) return false;
    const Json* type = member(message, "type");
    if (!type || !type->is_string()) return false;
    const std::string& kind = type->get_ref<const std::string&>();
    Json outgoing;
    if (kind == "pointer") {
        // Pointers and marks exclude each other: a pointer belongs to the moving picture, a mark
        // to the frozen frame whose identifier it must name.
        if (frozenFrame_) return false;
        auto at = point(message, {"type", "x", "y"});
        if (!at) return false;
        outgoing = Json{{"type", "pointer"}, {"x", at->x}, {"y", at->y}};
    } else if (kind == "mark") {
        const Json* frame = member(message, "frame");
        if (!frozenFrame_ || !frame || !frame->is_string() || frame->get_ref<const std::string&>() != *frozenFrame_)
            return false;
        auto at = point(message, {"type", "frame", "x", "y"});
        if (!at) return false;
        outgoing = Json{{"type", "mark"}, {"frame", *frozenFrame_}, {"x", at->x}, {"y", at->y}};
    } else if (kind == "freeze") {
        // This message is passed on whole, so it must have exactly its three fields (type, frame
        // and jpeg), which leaves no room for an unknown one.
        if (message.size() != 3 || !frameID(member(message, "frame"))) return false;
        const Json* jpeg = member(message, "jpeg");
        if (!jpeg || !jpeg->is_string()) return false;
        const std::string& text = jpeg->get_ref<const std::string&>();
        // The length is tested before the decoding, so an oversized text is never decoded. The
        // decoded bytes are dropped; only their validity matters here.
        if (text.empty() || text.size() > browserLimits::maxFreezeJpegCharacters || !crypto::base64Decode(text))
            return false;
        outgoing = message;
    } else if (kind == "live" || kind == "clear") {
        if (message.size() != 1) return false;
        outgoing = message;
    } else {
        return false;
    }
    if (!peer_->enqueueControl(outgoing)) return false;
    // The state follows only a message that the peer accepted: if a freeze cannot be queued,
    // frozenFrame_ stays as it was. A second freeze replaces the identifier, and "clear" leaves
    // the picture frozen.
    if (kind == "freeze") frozenFrame_ = message["frame"].get<std::string>();
    if (kind == "live") frozenFrame_.reset();
    return true;
}

// Pictures that come while the share is frozen or not live are dropped, not kept; after "live" the
// next one offered goes through.
void BrowserShare::frame(const platform::PixelBufferRef& pixels, std::int64_t time) {
    if (!canExchange() || frozenFrame_ || !feed_) return;
    feed_(pixels, time, std::nullopt);
}

// Pointer and marks pass a gate, not a queue: one that comes too early is dropped, and only an
// accepted one moves the next allowed time, so a malformed message never uses up a slot.
void BrowserShare::receiveGuest(const Json& message) {
    if (!canExchange() || !message.is_object()) return;
    const Json* type = member(message, "type");
    if (!type || !type->is_string()) return;
    const std::string& kind = type->get_ref<const std::string&>();
    const double now = queue_.now();
    Json accepted;
    if (kind == "pointer") {
        if (frozenFrame_ || now < nextPointer_) return;
        auto at = point(message, {"type", "x", "y"});
        if (!at) return;
        // If the interval were 0.1 s, a pointer accepted at 5.00 would cause one at 5.06 to be
        // dropped and let one at 5.10 pass.
        nextPointer_ = now + browserLimits::guestPointerInterval;
        accepted = Json{{"type", "pointer"}, {"x", at->x}, {"y", at->y}};
    } else if (kind == "mark") {
        if (now < nextMark_ || !frozenFrame_) return;
        const Json* frame = member(message, "frame");
        // A mark made on an earlier frozen frame can arrive after a newer freeze; its identifier
        // no longer matches, so it is dropped.
        if (!frame || !frame->is_string() || frame->get_ref<const std::string&>() != *frozenFrame_) return;
        auto at = point(message, {"type", "frame", "x", "y"});
        if (!at) return;
        nextMark_ = now + browserLimits::guestMarkInterval;
        accepted = Json{{"type", "mark"}, {"frame", *frozenFrame_}, {"x", at->x}, {"y", at->y}};
    } else {
        return;
    }
    // Called through a copy, so the callback may replace onMessage while it runs.
    if (auto told = onMessage) told(accepted);
}

// ---- Voice calls -----------------------------------------------------------------------------------

void BrowserShare::inviteCall() {
    // creatingCall lets one creation run at a time, and canExchange() ensures that
    // approvedAttempt_ holds a value when it is read below.
    if (!canExchange() || !generation_ || !room_ || *published_.creatingCall) return;
    published_.creatingCall = true;
    published_.callInviteNotice = std::nullopt;
    // No handle is stored, so close() does not cancel this task: it has to reach its end to close
    // a call that the server made for a share that is over.
    spawn(queue_, createCall(weak_from_this(), *generation_, *room_, *approvedAttempt_));
}

Task<void> BrowserShare::createCall(std::weak_ptr<BrowserShare> weak, Uuid generation, Room room, std::string attempt) {
    std::shared_ptr<const SignalHTTP> http;
    MainQueue* queue = nullptr;  // the main queue outlives every share
    double started = 0;
    std::optional<Json> reply;
    bool failed = false;
    {
        auto self = weak.lock();
        if (!self) co_return;
        http = self->http_;
        queue = &self->queue_;
        started = queue->now();
        // The task starts in a later turn than inviteCall(), so the conditions are tested again
        // before the server is asked.
        failed = !self->isCurrent(generation) || !self->canExchange() || self->approvedAttempt_ != attempt;
    }
    if (!failed) {
        try {
            reply = co_await http->createBrowserCall(room.id, attempt, room.ownerToken);
        } catch (...) {
            failed = true;
        }
    }

    auto self = weak.lock();
    // Whatever the share run became meanwhile, a call the server made and nobody was given is closed.
    std::optional<Call> made;
    std::optional<std::string> ownerLink;
    std::optional<std::string> guestLink;
    double until = 0;
    if (!failed && reply && reply->is_object()) {
        auto id = hexField(member(*reply, "call"), browserLimits::callIDLength);
        auto ownerToken = hexField(member(*reply, "ownerToken"), browserLimits::tokenLength);
        // The identifier and the owner token are enough to close a call, so `made` is filled
        // before the other fields are checked; if one of those is unusable, the call can still be
        // closed.
        if (id && ownerToken && *ownerToken != room.ownerToken) {
            made = Call{*id, *ownerToken};
            auto guestToken = hexField(member(*reply, "guestToken"), browserLimits::tokenLength);
            const Json* expiresAt = member(*reply, "expiresAt");
            const double now = queue->now();
            // The guest's token must differ from both owner tokens, as the link sent to the guest
            // would otherwise carry the owner's token of the call or of the room.
            if (guestToken && *guestToken != *ownerToken && *guestToken != room.ownerToken && expiresAt &&
                expiresAt->is_number()) {
                const double remaining = expiresAt->get<double>() / 1000 - unixNow();
                // The cap counts from the start of the request: started at 100 and answered at 103
                // with 50 seconds left, the link ends at 153, or at 100 plus maxCallInvite if that
                // is earlier.
                until = std::min(now + remaining, started + browserLimits::maxCallInvite);
                if (std::isfinite(remaining) && until > now) {
                    ownerLink = callLink(http->profile(), *id, *ownerToken);
                    guestLink = callLink(http->profile(), *id, *guestToken);
                }
            }
        }
    }
    bool handedOut = false;
    // The guest's link goes out first, and the owner's is published only if the peer took that
    // message, so no link is offered here for a call the guest was not told of.
    if (self && ownerLink && guestLink && self->isCurrent(generation) && self->canExchange() &&
        self->approvedAttempt_ == attempt && self->peer_) {
        handedOut = self->peer_->enqueueControl(Json{{"type", "callInvite"}, {"url", *guestLink}});
    }
    // Closing needs no share: the request goes on the client this task holds.
    if (!handedOut && made) closeCall(*queue, http, made->id, made->ownerToken);
    // A finished run leaves creatingCall alone: close() has lowered it already, and a new run may
    // have raised it for a call of its own.
    if (!self || !self->isCurrent(generation)) co_return;
    self->published_.creatingCall = false;
    if (!handedOut) {
        self->published_.callInviteNotice = std::string(texts::callInviteFailed);
        co_return;
    }
    // A replaced call that is still ready is closed now: its links would otherwise keep working until
    // the server's expiry.
    if (self->call_ && self->published_.callInvite->has_value() && self->queue_.now() < self->callInviteUntil_)
        closeCall(self->queue_, http, self->call_->id, self->call_->ownerToken);
    // Replaced only now, because closing the earlier call above needed its identifier and token.
    self->call_ = made;
    self->callInviteUntil_ = until;
    self->published_.callInvite = *ownerLink;
}

void BrowserShare::closeCall(MainQueue& queue, std::shared_ptr<const SignalHTTP> http, std::string call,
                             std::string ownerToken) {
    std::string attempt;
    try {
        attempt = hex(randomBytes(16));
    } catch (...) {
        return;  // without a fresh attempt value no close is sent
    }
    // The lambda captures nothing and takes all it needs as parameters: those are kept in the
    // coroutine's frame, while captures would be gone with the lambda when this method returns.
    auto closing = [](std::shared_ptr<const SignalHTTP> http, std::string call, std::string ownerToken,
                      std::string attempt) -> Task<void> {
        try {
            co_await http->closeUnclaimedBrowserCall(std::move(call), std::move(ownerToken), std::move(attempt));
        } catch (...) {
            // The call expires on the server anyway.
        }
    };
    spawn(queue, closing(std::move(http), std::move(call), std::move(ownerToken), std::move(attempt)));
}

bool BrowserShare::sendOwnerCallInvite(const std::function<bool(const std::string& url)>& deliver) {
    // A copy, so the text given to `deliver` stays valid even if that callback ends the share and
    // clears the published link.
    const std::optional<std::string> link = *published_.callInvite;
    if (!link || queue_.now() >= callInviteUntil_ || !canExchange() || !deliver) return false;
    const bool sent = deliver(*link);
    published_.callInviteNotice = std::string(sent ? texts::ownerCallInviteSent : texts::ownerCallInviteNotSent);
    return sent;
}

// ---- The end -------------------------------------------------------------------------------------

void BrowserShare::close(const char* text, bool notifyRoom) {
    // The first close of a run wins: later ones find no generation, so the status text and
    // onClosed are given once.
    if (!generation_) return;
    // Taken out first, as the request at the end needs the identifier and token. A moved-from
    // optional still counts as filled, which is why room_ is reset as well.
    std::optional<Room> room = std::move(room_);
    generation_.reset();
    room_.reset();
    pending_.reset();
    approvedAttempt_.reset();
    // The caller may itself be running inside one of these tasks; the coroutines therefore return
    // after a close without another await.
    for (auto* task : {&pollTask_, &leaseTask_, &approvalTask_}) {
        task->cancel();
        *task = {};
    }
    feed_ = nullptr;
    frozenFrame_.reset();
    nextPointer_ = 0;
    nextMark_ = 0;
    callInviteUntil_ = 0;
    call_.reset();
    if (auto peer = std::exchange(peer_, nullptr)) peer->close(true);
    published_.live = false;
    published_.callInvite = std::nullopt;
    published_.callInviteNotice = std::nullopt;
    published_.creatingCall = false;
    published_.invite = std::nullopt;
    published_.guestName = std::nullopt;
    // Set after the other published fields, so that whoever reacts to the text finds them already
    // cleared.
    published_.status = text;
    // The task owns the client and the room, so the request still goes out if the share is
    // released right after this.
    if (notifyRoom && room) spawn(queue_, closeRoom(http_, std::move(*room)));
    logger.info("browser share ended: ", text);
    // Called last and through a copy: the callback may start the share again or replace onClosed,
    // and nothing in this method touches the share afterwards.
    if (auto closed = onClosed) closed();
}

}  // namespace quendrift
