// The fake signaling server's collaboration rooms, as the guest's page and the agent's tests rely on them.

#include "support/SignalRig.hpp"

#include "transport/SignalErrors.hpp"
#include "transport/SignalHTTP.hpp"

#include <gtest/gtest.h>

namespace quendrift::testing {
namespace {

// Whether the request was refused by the server (any status outside 200…299).
template <class T>
bool refused(SignalRig& rig, Task<T> task) {
    // Both caught types mean the server turned the request down, so a wrong token and a malformed
    // body look the same here. Any other exception passes through and fails the test, so a broken
    // rig is not mistaken for a refusal.
    try {
        rig.await(std::move(task));
        return false;
    } catch (const SignalError&) {
        return true;
    } catch (const SignalServiceError&) {
        return true;
    }
}

TEST(CollaborationRoomFake, TheGuestJoinsOverHttpsAndReadsTheAnswer) {
    SignalRig rig;
    SignalHTTP owner(rig.profile(), rig.https);
    // An empty path, no token and an empty body create a room. The reply is the one place where
    // this test gets both tokens.
    auto created = rig.await(owner.browserRoom({}, std::nullopt, Json::object()));
    ASSERT_TRUE(created);
    const std::string room = (*created)["room"], ownerToken = (*created)["ownerToken"],
                      guestToken = (*created)["guestToken"];
    // The checks below swap the tokens between the two roles. They would prove nothing if both
    // were the same string.
    EXPECT_NE(ownerToken, guestToken);

    // The guest bears its own token; the owner's does not let it join, nor the guest's read the room.
    const std::string join = "collab/v1/rooms/" + room + "/join", guestRead = "collab/v1/rooms/" + room + "/guest";
    const Json joining{{"name", "손님"}, {"offer", "v=0"}};
    // These three refusals come before the accepted join on purpose: a room takes one join, so if
    // a refused request had used it up, the good join below would fail. The third bears the right
    // token and lacks only the offer.
    EXPECT_TRUE(refused(rig, owner.request(join, joining, std::nullopt, ownerToken)));
    EXPECT_TRUE(refused(rig, owner.browserRoom({room}, guestToken, std::nullopt)));
    EXPECT_TRUE(refused(rig, owner.request(join, Json{{"name", "손님"}}, std::nullopt, guestToken)));
    auto joined = rig.await(owner.request(join, joining, std::nullopt, guestToken));
    ASSERT_TRUE(joined);
    const std::string attempt = (*joined)["attempt"];
    // This is the very request that has just succeeded, so the refusal can come only from the room
    // already having a guest.
    EXPECT_TRUE(refused(rig, owner.request(join, joining, std::nullopt, guestToken))) << "one join per room";

    auto read = rig.await(owner.browserRoom({room}, ownerToken, std::nullopt));
    // The read is compared as a whole, so an added or missing key fails too. The attempt must be
    // the one the guest was given when it joined.
    EXPECT_EQ(read, (Json{{"state", "pending"},
                          {"attempt", attempt},
                          {"name", "손님"},
                          {"offer", "v=0"},
                          {"iceServers", Json::parse(R"([{"urls":["stun:127.0.0.1:3478"]}])")}}));

    // Strict bodies and the guest's attempt: nothing else moves the room on.
    const std::string other(32, '0');
    EXPECT_TRUE(refused(rig, owner.browserRoom({room, "heartbeat"}, ownerToken, Json{{"attempt", attempt}})))
        << "no heartbeat before approval";
    // This body has the shape of the accepted approval below and differs only in its attempt.
    EXPECT_TRUE(refused(rig, owner.browserRoom({room, "approve"}, ownerToken, Json{{"attempt", other}})));
    EXPECT_TRUE(refused(rig, owner.browserRoom({room, "approve"}, ownerToken,
                                               Json{{"attempt", attempt}, {"extra", "x"}})));
    EXPECT_TRUE(refused(rig, owner.browserRoom({room, "close"}, ownerToken, Json{{"x", "y"}})));
    // Looking into the server directly shows that the refused calls above left no trace in the
    // room.
    EXPECT_EQ(rig.server.room(room)->at("state"), "pending");

    EXPECT_EQ(rig.await(owner.browserRoom({room, "approve"}, ownerToken, Json{{"attempt", attempt}})),
              (Json{{"state", "approved"}}));
    // The guest's read holds only the state until the owner posts an answer, after which the same
    // request also returns the answer.
    EXPECT_EQ(rig.await(owner.request(guestRead, std::nullopt, std::nullopt, guestToken)),
              (Json{{"state", "approved"}}));
    EXPECT_EQ(rig.await(owner.browserRoom({room, "answer"}, ownerToken, Json{{"attempt", attempt}, {"answer", "v=0 a"}})),
              (Json{{"state", "approved"}}));
    EXPECT_EQ(rig.await(owner.request(guestRead, std::nullopt, std::nullopt, guestToken)),
              (Json{{"state", "approved"}, {"answer", "v=0 a"}}));
    EXPECT_EQ(rig.await(owner.browserRoom({room, "heartbeat"}, ownerToken, Json{{"attempt", attempt}})),
              (Json{{"state", "approved"}}));

    rig.await(owner.browserRoom({room, "close"}, ownerToken, Json::object()));
    EXPECT_TRUE(rig.server.roomClosed(room));
    // A closed room still replies with success to the guest's read and the owner's heartbeat. Both
    // sides learn of the end from the state in the body, not from an error.
    EXPECT_EQ(rig.await(owner.request(guestRead, std::nullopt, std::nullopt, guestToken))->at("state"), "closed");
    EXPECT_EQ(rig.await(owner.browserRoom({room, "heartbeat"}, ownerToken, Json{{"attempt", attempt}})),
              (Json{{"state", "closed"}}));
}

TEST(CollaborationRoomFake, AHeldReplyWaitsForItsRelease) {
    SignalRig rig;
    SignalHTTP owner(rig.profile(), rig.memory);
    rig.server.hold("/collab/v1/rooms");
    // The request is spawned, not awaited, because its reply is held back until the test itself
    // releases it.
    auto created = spawn(rig.queue, owner.browserRoom({}, std::nullopt, Json::object()));
    rig.queue.advance(3);
    EXPECT_FALSE(created.isFinished());
    EXPECT_EQ(rig.server.heldCount(), 1u);
    EXPECT_EQ(rig.server.rooms().size(), 1u) << "the request took effect";
    rig.server.releaseHeld();
    rig.queue.runUntilIdle();
    ASSERT_TRUE(created.isFinished());
    // The late reply names the room that already existed while the reply was held, so the release
    // did not create a second one.
    EXPECT_EQ(created.result()->at("room"), rig.server.rooms()[0]);
}

}  // namespace
}  // namespace quendrift::testing
