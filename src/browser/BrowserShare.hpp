#pragma once

// One browser guest's share: the computer lets one person in a web browser see one shared panel, after
// the user here approved that person. The share lives in a collaboration room on the signaling server:
// it creates the room and publishes the guest's invitation link, polls the room until a guest asks to
// join, shows the guest's name for approval, approves the guest on the server, connects the guest's
// WebRTC peer and then keeps the approval alive with heartbeats. It ends on the user's stop, on expiry
// of the invitation, of the lease or of the connection's start, on any failure of the server exchange,
// when the server reports the room closed, when the guest's peer closes and when the guest's direct
// route changes while live; every end goes through one close that says why in `status`.
//
// Main queue only. Its loops and requests are tasks that hold the share weakly; each step after an
// await first checks that the run (`generation`) it began in is still current, so a late reply of an
// ended or restarted run changes nothing.
//
// Everything the server or the guest sends passes the small pure validators below first. Identifiers
// and tokens from the server enter request paths only once `hexField` accepted them, as whole path
// segments. The guest's token lives only in the invitation link: it is never stored elsewhere, sent
// or logged.

#include "core/JsonCoding.hpp"
#include "core/Observable.hpp"
#include "core/RelayProfile.hpp"
#include "core/Uuid.hpp"
#include "platform/MainQueue.hpp"
#include "platform/Task.hpp"
#include "platform/net/HttpsClient.hpp"
#include "transport/SignalHTTP.hpp"
#include "webrtc/RTCHostPeer.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quendrift {

class BrowserShare : public std::enable_shared_from_this<BrowserShare> {
public:
    // What the share needs of its coordinator: the guest's peer. The coordinator makes it over the
    // WebRTC engine it holds for every remote viewer.
    class GuestPeers {
    public:
        virtual ~GuestPeers() = default;
        // Posts the agent's answer description to the room; throws when it does not go or is refused.
        using Answer = std::function<Task<void>(std::string sdp)>;
        // A direct-only peer in browser mode, never relayed, that will answer the guest's `offer`
        // through `answer` once prepared; nothing is negotiated before `prepare`.
        virtual std::shared_ptr<RTCHostPeer> makeGuestPeer(std::string offer, std::vector<SignalHTTP::IceServer> ice,
                                                           Answer answer) = 0;
    };

    // The room in use: its identifier, the bearer of every request about it, and the uptime at which
    // the invitation expires.
    struct Room {
        std::string id;
        std::string ownerToken;
        double invitationUntil = 0;
    };
    // The guest who asked to join: the join attempt, the name typed, the WebRTC offer as received and
    // the guest's ICE servers (STUN only).
    struct Guest {
        std::string attempt;
        std::string name;
        std::string offer;
        std::vector<SignalHTTP::IceServer> ice;
    };

    // What the dashboard shows of the share. Written only by the share.
    struct Published {
        explicit Published(ChangeAnnouncer& owner)
            : invite(owner), guestName(owner), status(owner), live(owner, false), callInvite(owner),
              creatingCall(owner, false), callInviteNotice(owner) {}
        Observable<std::optional<std::string>> invite;     // the guest's invitation link, while it is offered
        Observable<std::optional<std::string>> guestName;  // the guest who asked to join; kept after approval
        Observable<std::string> status;                    // the one status text
        Observable<bool> live;                             // the guest's peer is open over a verified direct route
        // The owner's voice-call link of the current call, while it is valid.
        Observable<std::optional<std::string>> callInvite;
        Observable<bool> creatingCall;                      // a call is being asked for
        Observable<std::optional<std::string>> callInviteNotice;  // how the last call attempt or hand-over went
    };

    // A share for the signaling server of `profile` and a picture of `width` × `height` pixels; nothing
    // is sent until start(). `https` makes the signaling client's own connections. `peers` is held
    // weakly: once it is gone, an approved guest cannot be connected and the share ends.
    static std::shared_ptr<BrowserShare> make(MainQueue& queue, std::shared_ptr<platform::HttpsClients> https,
                                              std::weak_ptr<GuestPeers> peers, RelayProfile profile, int width,
                                              int height);
    // As above with the signaling client's limits given (tests shorten them).
    static std::shared_ptr<BrowserShare> make(MainQueue& queue, std::shared_ptr<platform::HttpsClients> https,
                                              std::weak_ptr<GuestPeers> peers, RelayProfile profile, int width,
                                              int height, platform::HttpsLimits limits);
    ~BrowserShare();
    BrowserShare(const BrowserShare&) = delete;
    BrowserShare& operator=(const BrowserShare&) = delete;

    const Published& published() const { return published_; }
    // Calls `onChange` before every change of a published property, while the subscription lives.
    Subscription observe(std::function<void()> onChange) const { return changes_.observe(std::move(onChange)); }

    // Begins a run: creates the room, then polls it. Does nothing while a run is on; a closed share may
    // be started again.
    void start();
    // Approves the waiting guest; does nothing without one, while an approval is in flight or after it.
    void approve();
    // Ends the run and closes the room on the server. Does nothing when no run is on.
    void stop();

    // Set by the coordinator before start(): the end of every run (once per close, after the share
    // published its closing status).
    std::function<void()> onClosed;
    // Set by the coordinator: each guest message that passed the gate, rebuilt with exactly its keys:
    // {"type": "pointer", "x", "y"} while the picture is live, {"type": "mark", "frame", "x", "y"} on the
    // frozen frame.
    std::function<void(const Json&)> onMessage;

    // ---- Messages and frames ------------------------------------------------------------------------

    // Messages may flow: the guest is live and approved, the lease runs and the guest's direct route is
    // proven now.
    bool canExchange() const;
    // Checks and sends one message to the guest: "pointer" (while live), "mark" (on the frozen frame),
    // "freeze" (a frame identifier and the picture as base64 JPEG), "live" or "clear". True only when it
    // went out; a "freeze" that went out freezes the picture, a "live" unfreezes it.
    bool send(const Json& message);
    // Offers one picture of the shared panel to the guest's video; dropped (never queued) unless
    // messages may flow and the picture is live.
    void frame(const platform::PixelBufferRef& pixels, std::int64_t time);
    // The frame the guest looks at while the picture is frozen.
    const std::optional<std::string>& frozenFrame() const { return frozenFrame_; }

    // ---- Voice calls ----------------------------------------------------------------------------------

    // Asks the server for a voice call with the live guest and hands the guest its link; returns at
    // once. Does nothing unless messages may flow and no call is being asked for.
    void inviteCall();
    // Hands the owner's link of a valid call to `deliver` (the coordinator's road to the phone viewer)
    // and says how it went in `callInviteNotice`. False without a valid call or when messages may not
    // flow (nothing changes then), else `deliver`'s answer.
    bool sendOwnerCallInvite(const std::function<bool(const std::string& url)>& deliver);
    // The two links of a call on the server of `profile`: path "/collab/call/", fragment call "." token.
    static std::optional<std::string> callLink(const RelayProfile& profile, const std::string& call,
                                               const std::string& token);

    // ---- The validators of everything a guest or the collaboration server sends ------------------
    // Pure: no state, no log, no throw; a refusal is false or nullopt.

    // Whether the agent can answer this offer: plain printable ASCII lines, exactly one receive-only
    // video section and one data-channel section with its SCTP port, at most 49,152 bytes.
    static bool acceptsOffer(std::string_view offer);
    // The guest's ICE servers: an array of objects whose "urls" are arrays of STUN addresses only, kept
    // as written; nullopt for any other value (one TURN address refuses the whole list).
    static std::optional<std::vector<SignalHTTP::IceServer>> iceServers(const Json* value);
    // The string when it is exactly `count` characters of "0"-"9" and "a"-"f".
    static std::optional<std::string> hexField(const Json* value, std::size_t count);
    // A number (not a Boolean) from 0 to 1, both ends included.
    static std::optional<double> coordinate(const Json* value);
    // "x" and "y" of a message whose keys are exactly `keys`, both coordinates.
    struct Point {
        double x = 0;
        double y = 0;
        bool operator==(const Point&) const = default;
    };
    static std::optional<Point> point(const Json& message, const std::set<std::string>& keys);
    // A frame identifier: 1 to 64 characters of A-Z, a-z, 0-9, "-" and "_".
    static std::optional<std::string> frameID(const Json* value);
    // A guest's name: 1 to 256 bytes of UTF-8 without control or format characters.
    static bool acceptsGuestName(std::string_view name);

    // The invitation link for the server at `profile` (path "/collab/", fragment room "." guest token,
    // the port kept), or nullopt when the profile names no usable server.
    static std::optional<std::string> invitationLink(const RelayProfile& profile, const std::string& room,
                                                     const std::string& guestToken);

private:
    BrowserShare(MainQueue& queue, std::shared_ptr<platform::HttpsClients> https, std::weak_ptr<GuestPeers> peers,
                 RelayProfile profile, int width, int height, platform::HttpsLimits limits);

    static Task<void> pollLoop(std::weak_ptr<BrowserShare> weak, Uuid generation);
    static Task<void> leaseLoop(std::weak_ptr<BrowserShare> weak, Uuid generation);
    static Task<bool> poll(std::weak_ptr<BrowserShare> weak, Uuid generation);
    // One room request of the poll: the reply with the share, or no share when the share is gone, its
    // run ended meanwhile, or the request failed (which ends the run).
    struct PollReply {
        std::shared_ptr<BrowserShare> self;
        std::optional<Json> reply;
    };
    static Task<PollReply> pollRequest(std::weak_ptr<BrowserShare> weak, Uuid generation,
                                       std::shared_ptr<const SignalHTTP> http, std::vector<std::string> path,
                                       std::string ownerToken, std::optional<Json> body);
    static Task<void> approveTask(std::weak_ptr<BrowserShare> weak, Guest guest, Room room, Uuid generation);
    static Task<void> createRoom(std::weak_ptr<BrowserShare> weak, std::shared_ptr<const SignalHTTP> http,
                                 Uuid generation);
    static Task<void> closeRoom(std::shared_ptr<const SignalHTTP> http, Room room);
    static Task<void> sendAnswer(std::weak_ptr<BrowserShare> weak, Room room, std::string attempt, Uuid generation,
                                 std::string sdp);
    // Reads a room read's reply; throws QuendriftError (unreadableReply) when it refuses it.
    void receiveRoom(const std::optional<Json>& reply);
    bool checkDeadline(const Uuid& generation);
    bool isCurrent(const Uuid& generation) const { return generation_ == generation; }
    void connect(const Guest& guest, const Room& room, const Uuid& generation);
    void close(const char* text, bool notifyRoom);
    void receiveGuest(const Json& message);
    static Task<void> createCall(std::weak_ptr<BrowserShare> weak, Uuid generation, Room room, std::string attempt);
    // Closes a call that the server made but nobody was given (or that a newer call replaced), on a
    // task of its own; the outcome is not awaited.
    static void closeCall(MainQueue& queue, std::shared_ptr<const SignalHTTP> http, std::string call,
                          std::string ownerToken);

    MainQueue& queue_;
    std::shared_ptr<const SignalHTTP> http_;
    std::weak_ptr<GuestPeers> peers_;
    RelayProfile profile_;
    int width_;
    int height_;
    mutable ChangeAnnouncer changes_;
    Published published_{changes_};

    std::optional<Uuid> generation_;
    std::optional<Room> room_;
    std::optional<Guest> pending_;
    std::optional<std::string> approvedAttempt_;
    double leaseUntil_ = 0;
    double nextHeartbeat_ = 0;
    double connectUntil_ = 0;
    TaskHandle<void> pollTask_;
    TaskHandle<void> leaseTask_;
    TaskHandle<void> approvalTask_;
    std::shared_ptr<RTCHostPeer> peer_;
    RTCHostPeer::VideoSink feed_;  // the guest's video track, from the peer's preparation until the close
    std::optional<std::string> frozenFrame_;
    double nextPointer_ = 0;  // uptime from which the next guest pointer is taken
    double nextMark_ = 0;     // uptime from which the next guest mark is taken
    // The ready call: until when its links hold, and what closes it when a new call replaces it.
    double callInviteUntil_ = 0;
    struct Call {
        std::string id;
        std::string ownerToken;
    };
    std::optional<Call> call_;
};

}  // namespace quendrift
