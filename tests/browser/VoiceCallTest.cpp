// Voice calls with a live guest against the fake signaling server on the virtual clock: the links, their
// validity of at most two minutes, the replies that are refused and which of them close the call again,
// and the owner's link handed to the phone viewer.

#include "BrowserShareRig.hpp"

#include "browser/Texts.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quendrift::testing {
namespace {

namespace texts = browser_texts;
using Fault = FakeSignalServer::Fault;

// A guest's offer to receive one video stream and open one data channel. SDP lines end in CRLF, so
// each line here carries its own \r\n.
const std::string offer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=recvonly\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\n";

// Reads the real system clock, not the rig's virtual one, and shifts it: 600 gives a time ten
// minutes from now, -5 one that passed five seconds ago. The result is a double, so it keeps
// fractions of a millisecond.
double unixMilliseconds(double secondsAhead) {
    return (std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + secondsAhead) *
           1000;
}

struct CallRig : BrowserShareRig {
    // The guest is already live when a test body starts, so inviteCall has a peer to send the link
    // to and peer() has something to dereference.
    CallRig() { guestLive(offer); }
    FakeGuestPeer& peer() { return *peers->peer; }
    const BrowserShare::Published& published() { return share->published(); }
    // The close requests of calls (not of the room), by call identifier.
    std::vector<std::string> closedCalls() {
        std::vector<std::string> ids;
        for (const auto& s : clients->sent) {
            const std::string& target = s.request.target;
            // The trailing slash keeps out the request that creates a call, whose target is the
            // bare "/collab/v1/calls". The 6 subtracted below is the length of "/close": a target
            // of 55 characters, less 17 for the prefix and 6 for the ending, leaves the 32 of the
            // identifier.
            const std::string prefix = "/collab/v1/calls/";
            if (target.starts_with(prefix) && target.ends_with("/close"))
                ids.push_back(target.substr(prefix.size(), target.size() - prefix.size() - 6));
        }
        return ids;
    }
    // Replies with status 200, so whatever the share refuses, it refuses for the content of the
    // JSON. Script the reply before inviteCall, or the server answers with a call of its own.
    void scriptCall(const Json& reply) {
        server().script(Fault::reply(200, reply.dump(), {{"Content-Type", "application/json"}}), "/collab/v1/calls");
    }
};

TEST(VoiceCall, ACallGivesTheGuestItsLinkAndPublishesTheOwnersForTwoMinutesAtMost) {
    CallRig rig;
    rig.share->inviteCall();
    rig.share->inviteCall();  // a second click while the first is out does nothing
    EXPECT_TRUE(*rig.published().creatingCall);
    rig.pass(0);
    ASSERT_EQ(rig.sentTo("/collab/v1/calls").size(), 1u);
    // The attempt must be the one sent when the guest was approved, which ties the call to this
    // guest's connection and not merely to the room.
    EXPECT_EQ(Json::parse(rig.sentTo("/collab/v1/calls")[0].request.body),
              (Json{{"room", rig.room()}, {"attempt", Json::parse(rig.sentTo("/approve")[0].request.body)["attempt"]}}));
    EXPECT_FALSE(*rig.published().creatingCall);
    EXPECT_FALSE(rig.published().callInviteNotice->has_value());
    ASSERT_TRUE(rig.published().callInvite->has_value());
    ASSERT_EQ(rig.peer().sent.size(), 1u);
    const Json& invite = rig.peer().sent[0];
    // Exactly two fields, so nothing else about the call, such as the owner's link, can travel to
    // the guest unnoticed.
    ASSERT_EQ(invite.size(), 2u);
    EXPECT_EQ(invite["type"], "callInvite");
    const std::string guestLink = invite["url"], ownerLink = **rig.published().callInvite;
    const std::string base = "https://127.0.0.1:" + std::to_string(rig.server().port()) + "/collab/call/#";
    ASSERT_TRUE(guestLink.starts_with(base)) << guestLink;
    ASSERT_TRUE(ownerLink.starts_with(base)) << ownerLink;
    // After the base come 32 characters of call identifier, one separator and 64 of token. The
    // first 33 agree because both links name one call; the links differ only in the token behind
    // them.
    EXPECT_EQ(guestLink.substr(0, base.size() + 33), ownerLink.substr(0, base.size() + 33)) << "the same call";
    EXPECT_NE(guestLink, ownerLink);
    EXPECT_EQ(guestLink.size(), base.size() + 32 + 1 + 64);
    ASSERT_EQ(rig.server().openCalls().size(), 1u);
    EXPECT_TRUE(rig.closedCalls().empty());

    // The server grants ten minutes; the link holds two.
    std::string delivered;
    // The callback stands for the phone viewer: it gets the owner's link, and its return value
    // says whether the link was delivered. That value becomes the method's result and picks the
    // notice.
    EXPECT_TRUE(rig.share->sendOwnerCallInvite([&](const std::string& url) {
        delivered = url;
        return true;
    }));
    EXPECT_EQ(delivered, ownerLink);
    EXPECT_EQ(*rig.published().callInviteNotice, std::string(texts::ownerCallInviteSent));
    EXPECT_FALSE(rig.share->sendOwnerCallInvite([](const std::string&) { return false; }));
    EXPECT_EQ(*rig.published().callInviteNotice, std::string(texts::ownerCallInviteNotSent));
    // 119.5 seconds is just inside the two minutes; the 0.7 that follows makes 120.2 and takes the
    // link away.
    rig.pass(119.5);
    EXPECT_TRUE(rig.published().callInvite->has_value());
    rig.pass(0.7);
    EXPECT_FALSE(rig.published().callInvite->has_value());
    // With no link left the method returns false although the callback would have accepted, and
    // the earlier notice stays.
    EXPECT_FALSE(rig.share->sendOwnerCallInvite([](const std::string&) { return true; }));
    EXPECT_EQ(*rig.published().callInviteNotice, std::string(texts::ownerCallInviteNotSent)) << "left as it was";
}

TEST(VoiceCall, ANewCallClosesTheReadyOneItReplaces) {
    CallRig rig;
    rig.share->inviteCall();
    rig.pass(0);
    // Copied before the second invitation, since the list of open calls changes once the
    // replacement arrives.
    auto first = rig.server().openCalls();
    ASSERT_EQ(first.size(), 1u);
    rig.share->inviteCall();
    rig.pass(0);
    EXPECT_EQ(rig.closedCalls(), first);
    EXPECT_EQ(rig.server().openCalls().size(), 1u);
    EXPECT_NE(rig.server().openCalls(), first);
    EXPECT_EQ(rig.peer().sent.size(), 2u);
}

TEST(VoiceCall, RefusedRepliesCloseWhatTheyCanNameAndShowTheNotice) {
    // The well-formed lengths: 32 characters for a call and 64 for each token. The two tokens use
    // different letters because equal ones are refused.
    const std::string call(32, 'c'), owner(64, 'd'), guest(64, 'e');
    // Starts from a reply that would be accepted and lets each case spoil one field, so a refusal
    // can be put down to that field alone.
    auto reply = [&](std::function<void(Json&)> change) {
        Json r{{"call", call}, {"ownerToken", owner}, {"guestToken", guest}, {"expiresAt", unixMilliseconds(600)}};
        change(r);
        return r;
    };
    struct Case {
        const char* name;
        Json reply;
        // True where the reply still holds a usable call identifier and owner token. Without both
        // the share sends no close request; a fault in the guest token or the expiry leaves both
        // intact.
        bool closes;
    } cases[] = {
        {"a 31-character call", reply([&](Json& r) { r["call"] = std::string(31, 'c'); }), false},
        {"an upper-case call", reply([&](Json& r) { r["call"] = std::string(32, 'C'); }), false},
        {"a call that names a path", reply([&](Json& r) { r["call"] = "../rooms/" + std::string(23, 'c'); }), false},
        {"no owner token", reply([&](Json& r) { r.erase("ownerToken"); }), false},
        {"the room's owner token", Json(), false},
        {"the guest token equal to the owner token", reply([&](Json& r) { r["guestToken"] = owner; }), true},
        {"no guest token", reply([&](Json& r) { r.erase("guestToken"); }), true},
        {"an expiry that is a Boolean", reply([&](Json& r) { r["expiresAt"] = true; }), true},
        {"an expiry already past", reply([&](Json& r) { r["expiresAt"] = unixMilliseconds(-5); }), true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, so close requests and notices from one case cannot count in the
        // next.
        CallRig rig;
        Json scripted = c.reply;
        // A null reply marks the one case that can't be written in the table: the room's owner
        // token exists only once this rig has approved its guest, so it is read from the server's
        // journal here.
        if (scripted.is_null()) {
            std::string bearer;
            for (const auto& r : rig.server().journal())
                if (r.target.ends_with("/approve")) bearer = r.bearer;
            scripted = reply([&](Json& r) { r["ownerToken"] = bearer; });
        }
        rig.scriptCall(scripted);
        rig.share->inviteCall();
        rig.pass(0);
        EXPECT_EQ(*rig.published().callInviteNotice, std::string(texts::callInviteFailed));
        EXPECT_FALSE(rig.published().callInvite->has_value());
        EXPECT_FALSE(*rig.published().creatingCall);
        EXPECT_TRUE(rig.peer().sent.empty());
        if (c.closes) {
            ASSERT_EQ(rig.closedCalls(), std::vector<std::string>{call});
            auto closing = rig.sentTo("/collab/v1/calls/" + call + "/close").at(0).request;
            EXPECT_EQ(closing.body, "{}");
        } else {
            EXPECT_TRUE(rig.closedCalls().empty());
        }
        EXPECT_EQ(rig.status(), texts::live) << "a failed call leaves the share";
    }
}

TEST(VoiceCall, ACallThatComesAfterTheGuestLeftIsClosedQuietly) {
    CallRig rig;
    // Holding the reply opens the gap under test: the request is out, and the share stops before
    // the answer comes.
    rig.server().hold("/collab/v1/calls");
    rig.share->inviteCall();
    rig.queue().runUntilIdle();
    // The request must have reached the server before stop(), otherwise there might be no call to
    // clean up.
    ASSERT_TRUE(rig.server().waitForHeld(1));
    rig.share->stop();
    EXPECT_FALSE(*rig.published().creatingCall);
    rig.server().releaseHeld();
    rig.pass(0.1);
    // The late reply names a call nobody will join, so it is closed on the server, while the owner
    // sees neither a link nor a notice.
    EXPECT_EQ(rig.closedCalls().size(), 1u);
    EXPECT_TRUE(rig.server().openCalls().empty());
    EXPECT_FALSE(rig.published().callInviteNotice->has_value());
    EXPECT_FALSE(rig.published().callInvite->has_value());
    EXPECT_EQ(rig.status(), texts::stopped);
}

TEST(VoiceCall, NoCallBeforeTheGuestIsLiveOrOverAnUnprovenRoute) {
    // Uses the base rig, because CallRig would make the guest live at once. The invitations below
    // come at three stages: waiting for approval, connecting, and open with the route still being
    // checked.
    BrowserShareRig rig;
    rig.guestWaits(offer);
    rig.share->inviteCall();
    rig.share->approve();
    rig.pass(0);
    rig.share->inviteCall();  // connecting
    rig.peers->peer->opened();
    rig.peers->peer->route = RTCHostPeer::DirectRouteAvailability::checking;
    rig.share->inviteCall();
    // Gives a wrongly accepted invitation time to reach the server, so the empty list below means
    // that none was sent.
    rig.pass(0.1);
    EXPECT_TRUE(rig.sentTo("/collab/v1/calls").empty());
    EXPECT_FALSE(*rig.share->published().creatingCall);
}

}  // namespace
}  // namespace quendrift::testing
