// A WebRTC workspace viewer that missed a panel's "ready" asks for it again and gets the cached one, up
// to date, with a key frame; and once its first heartbeat confirms the workspace, the capture gives it
// a few key frames so that a panel it set up late still shows a picture soon. Virtual time throughout:
// each key frame shows as the newest picture sent again to the peer's video track.

#include "host/ShareRig.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using testing::FakeRTCPeer;

class ReadyReplay : public ::testing::Test, protected testing::ShareRig {
protected:
    void SetUp() override {
        startWithDisplay();
        host->persist(std::vector{device()});
    }

    // A publishing first panel of a WebRTC workspace viewer that asks for ready requests, one picture
    // sent.
    std::shared_ptr<Host::Session> share(bool dynamic = false) {
        RTCWorkspaceOffer offer;
        offer.supportsReadyRequest = true;
        offer.panelCount = 4;
        offer.dynamic = dynamic;
        peer = std::make_shared<FakeRTCPeer>(offer);
        auto s = session(peer, displaySource(display));
        prepare(s);
        peer->opened();
        queue.runUntilIdle();
        EXPECT_TRUE(s->readiness().publishing());
        EXPECT_TRUE(s->readiness().ready());
        picture();
        EXPECT_EQ(peer->frames.size(), 1u);
        return s;
    }

    void send(const Json& message) {
        host->handle(peer, message);
        queue.runUntilIdle();
    }
    // The first "ready", then every replay.
    std::vector<Json> readies() const {
        std::vector<Json> out;
        for (const auto& m : peer->recorder.sent)
            if (m.value("type", "") == "ready") out.push_back(m);
        out.insert(out.end(), peer->workspaceReady.begin(), peer->workspaceReady.end());
        return out;
    }

    std::shared_ptr<FakeRTCPeer> peer;
};

TEST_F(ReadyReplay, TheCachedReadyComesAgainWithAKeyFrameAtMostEveryThreeQuartersOfASecond) {
    auto s = share();
    const Json request{{"type", "workspaceReadyRequest"}};
    send(request);
    ASSERT_EQ(readies().size(), 2u);
    EXPECT_EQ(readies()[1], s->readiness().ready()->message);
    EXPECT_EQ(peer->frames.size(), 2u) << "a key frame follows";

    queue.advance(0.5);
    send(request);
    EXPECT_EQ(readies().size(), 2u) << "0.5 s after the last";
    queue.advance(0.3);
    send(request);
    EXPECT_EQ(readies().size(), 3u);
    EXPECT_EQ(peer->frames.size(), 3u);

    queue.advance(1);
    send({{"type", "workspaceReadyRequest"}, {"panel", 1}});
    EXPECT_EQ(readies().size(), 3u) << "a request with any other key is not one";

    struct Case {
        const char* name;
        std::function<void()> spoil, mend;
    };
    const Uuid revision = s->capture().revision();
    const Case cases[] = {
        {"the capture restarted and its ready is not cached yet", [&] { s->capture().prepare(); },
         [&] { s->capture().restoreRevision(revision); }},
        {"the direct route is being checked", [&] { peer->route = RTCHostPeer::DirectRouteAvailability::checking; },
         [&] { peer->route = RTCHostPeer::DirectRouteAvailability::verified; }},
        {"the device was removed", [&] { host->persist({}); },
         [&] { host->persist(std::vector{device()}); }},
        {"not publishing", [&] { s->readiness().stopPublishing(); }, [&] { s->readiness().startPublishing(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        send(request);
        EXPECT_EQ(readies().size(), 3u);
        c.mend();
    }
    send(request);
    EXPECT_EQ(readies().size(), 4u) << "refused requests do not hold the next one back";
}

TEST_F(ReadyReplay, ACapturePreparedAgainLeavesItsOwnReadyToReplay) {
    auto s = share();
    const Uuid first = s->capture().revision();
    prepare(s);  // the same panel's capture made again, announced with a new "ready" on its new track
    peer->opened();
    queue.runUntilIdle();
    ASSERT_NE(s->capture().revision(), first);
    ASSERT_TRUE(s->readiness().ready());
    EXPECT_EQ(s->readiness().ready()->captureRevision, s->capture().revision());
    const auto before = readies().size();
    queue.advance(1);
    send({{"type", "workspaceReadyRequest"}});
    ASSERT_EQ(readies().size(), before + 1) << "the viewer's later request is still answered";
    EXPECT_EQ(readies().back(), s->readiness().ready()->message);
}

TEST_F(ReadyReplay, ADynamicWorkspacesReplayTellsWhatItMayUseNow) {
    auto side = plugInDisplay("Side", 2);
    auto s = share(true);
    const auto first = s->readiness().ready()->message;
    ASSERT_TRUE(first.contains("workspaceApprovedPanels"));

    // A pre-approved panel on a new display raises the capacity after the first "ready".
    auto snapshot = host->currentDisplaySnapshot(side);
    ASSERT_TRUE(snapshot);
    const Json six = 6;
    probe().published().workspacePreapprovals = std::vector{WorkspacePreapproval{
        Uuid::random(), device().id(), WorkspacePanel::fromWireValue(&six).value(), "Side", side, snapshot->mapping,
        std::nullopt}};
    host->sources().refresh();
    queue.runUntilIdle();
    send({{"type", "workspaceReadyRequest"}});
    ASSERT_EQ(readies().size(), 2u);
    EXPECT_EQ(readies()[1]["workspacePanels"], 6);
    EXPECT_EQ(s->workspace().panelCount(), 6);
    EXPECT_EQ(s->readiness().ready()->message, first) << "the cache itself stays";

    // While a wide display is being resized the replay names no approved panels.
    host->workspaceDisplays().setResizing(side);
    queue.advance(1);
    send({{"type", "workspaceReadyRequest"}});
    ASSERT_EQ(readies().size(), 3u);
    EXPECT_FALSE(readies()[2].contains("workspaceApprovedPanels"));
}

TEST_F(ReadyReplay, KeyFramesFollowTheFirstConfirmedHeartbeatUntilTheShareEnds) {
    auto s = share();
    peer->awaitingViewer = true;  // its first heartbeat confirms it
    const double confirmed = queue.now();
    send({{"type", "ping"}, {"time", 1}});
    EXPECT_EQ(peer->frames.size(), 2u) << "one at once";
    queue.advance(0.59);
    EXPECT_EQ(peer->frames.size(), 2u);
    queue.advance(0.01);
    EXPECT_EQ(peer->frames.size(), 3u) << "0.6 s";
    send({{"type", "ping"}, {"time", 2}});
    EXPECT_EQ(peer->frames.size(), 3u) << "only the first heartbeat confirms";
    queue.advance(1.5 - (queue.now() - confirmed));
    EXPECT_EQ(peer->frames.size(), 4u) << "1.5 s";
    queue.advance(1.5);
    EXPECT_EQ(peer->frames.size(), 5u) << "3 s";
    queue.advance(5);
    EXPECT_EQ(peer->frames.size(), 5u);
}

TEST_F(ReadyReplay, AShareThatEndsAfterTheConfirmationGetsNoMoreKeyFramesAndIsNotKeptAlive) {
    auto s = share();
    peer->awaitingViewer = true;
    send({{"type", "ping"}, {"time", 1}});
    queue.advance(1);
    EXPECT_EQ(peer->frames.size(), 3u);
    std::weak_ptr<Host::Session> ended = s;
    std::weak_ptr<ScreenCapture> capture = s->capture().current();
    s.reset();
    host->stop();
    queue.runUntilIdle();
    EXPECT_TRUE(ended.expired()) << "the waiting requests hold the share weakly";
    EXPECT_TRUE(capture.expired());
    queue.advance(3);
    EXPECT_EQ(peer->frames.size(), 3u);
}

}  // namespace
}  // namespace quendrift
