// A running share over real TLS 1.3 on 127.0.0.1 with the test viewer: the messages of a session and
// every way it ends, each checked down to what the coordinator still holds afterwards. Also the ends
// that come in the middle of something (a start, a stop, a second close).

#include "support/TlsAgent.hpp"

#include "host/Texts.hpp"
#include "host/share/Texts.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using testing::TestViewer;

const std::string token(64, 'c');

Json ended(const std::string& message, const std::string& code) {
    return Json{{"type", "ended"}, {"message", message}, {"code", code}};
}

class SessionOverTls : public ::testing::Test, protected testing::TlsAgent {
protected:
    void SetUp() override {
        main = h.plugInDisplay("Main", 1, 640, 360);
        h.computer.captureKit->setManualPictures(true);
        h.files().write(RegisteredDevice::encodeList({RegisteredDevice("PHONE-1", "Phone", Host::digest(token))}),
                        h.files().file(RegisteredDevice::fileName));
        listen();
    }

    // A viewer whose share the user allowed; it has received "ready".
    TestViewer& share() {
        auto& viewer = connect();
        EXPECT_TRUE(viewer.connected());
        viewer.send({{"type", "connect"}, {"version", 1}, {"id", "PHONE-1"}, {"token", token}});
        EXPECT_EQ(viewer.nextMessage(), (Json{{"type", "pending"}}));
        h.queue.runUntilIdle();
        h.host->sources().select("display-" + std::to_string(main));
        h.host->decide({.allow = true});
        auto ready = viewer.nextMessage();
        EXPECT_TRUE(ready && ready->at("type") == "ready");
        session = h.host->session();
        EXPECT_TRUE(session && session->readiness().publishing());
        if (session) capture = session->capture().current();
        return viewer;
    }

    // One picture through the capture and the encoder; the video packet the viewer receives for it,
    // which it acknowledges. Whether it was a key frame.
    bool nextFrameIsKey(TestViewer& viewer) {
        h.computer.captureKit->deliverPicture(sim::SimCaptureKit::Source::display(main));
        auto packet = viewer.nextPacket();
        EXPECT_TRUE(packet && packet->type == 2);
        if (!packet || packet->type != 2 || packet->body.size() < 13) return false;
        acknowledge(viewer, *packet);
        return packet->body[12] == 1;
    }

    // The next control message, past the video that comes meanwhile (acknowledged as it comes).
    std::optional<Json> nextControl(TestViewer& viewer) {
        while (auto packet = viewer.nextPacket()) {
            if (packet->type == 1) return packet->json();
            acknowledge(viewer, *packet);
        }
        return std::nullopt;
    }
    void acknowledge(TestViewer& viewer, const TestViewer::Packet& packet) {
        const auto& b = packet.body;
        if (packet.type != 2 || b.size() < 13) return;
        viewer.send({{"type", "ack"}, {"sequence", std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 |
                                                        std::uint32_t(b[2]) << 8 | b[3]}});
    }

    // Nothing of the share is left: no session, no start, no input owner, no rows, no connection, and
    // the capture and its encoder are gone.
    void expectNothingLeft() {
        h.queue.advance(1);  // a finishing connection's grace, and the posted clean-up
        EXPECT_TRUE(h.queue.runUntil([&] { return h.host->localNetwork().connections().empty(); }));
        EXPECT_FALSE(h.host->session());
        EXPECT_TRUE(h.host->additionalSessions().empty());
        EXPECT_FALSE(h.host->startingShare());
        EXPECT_FALSE(h.host->published().approval->has_value());
        EXPECT_FALSE(h.host->panelInput().inputPeer());
        EXPECT_TRUE(h.host->published().sharedPanels->empty());
        EXPECT_TRUE(h.host->localNetwork().connections().empty());
        EXPECT_EQ(h.computer.captureKit->runningStreamCount(), 0u);
        session.reset();
        EXPECT_TRUE(capture.expired()) << "the capture is released";
        for (const auto& encoder : h.computer.encoders->sessions()) EXPECT_TRUE(encoder.invalidated);
    }

    platform::DisplayID main = 0;
    std::shared_ptr<Host::Session> session;
    std::weak_ptr<ScreenCapture> capture;
};

TEST_F(SessionOverTls, PingKeyFramesFocusAndAUserDisconnect) {
    auto& viewer = share();
    ASSERT_TRUE(session);

    viewer.send({{"type", "ping"}, {"time", 42}, {"remoteVersion", 1}, {"keyboardVersion", 1}, {"ownerCall", 1}});
    EXPECT_EQ(nextControl(viewer), (Json{{"type", "pong"}, {"time", 42}, {"keyboard", "physical-v1"},
                                          {"workspaceReduced", false}, {"remoteVersion", 1}}));
    EXPECT_TRUE(*h.host->published().ownerCallViewerAvailable);

    // Key frames: the first one; then a request replays the last picture as a key frame, at most one
    // request every quarter second.
    EXPECT_TRUE(nextFrameIsKey(viewer));
    EXPECT_FALSE(nextFrameIsKey(viewer));
    struct Request {
        double after;
        bool key;
    };
    for (const auto& request : {Request{1, true}, Request{0.2, false}, Request{0.3, true}}) {
        SCOPED_TRACE(request.after);
        h.queue.advance(request.after);
        const auto generation = session->videoFlow().generation();
        viewer.send({{"type", "keyframe"}});
        viewer.send({{"type", "ping"}, {"time", 1}});  // its pong shows the request was handled
        bool keySeen = false;
        for (auto packet = viewer.nextPacket(); packet; packet = viewer.nextPacket()) {
            if (packet->type == 1) break;
            keySeen = keySeen || packet->body.at(12) == 1;
            acknowledge(viewer, *packet);
        }
        EXPECT_EQ(session->videoFlow().generation() - generation, request.key ? 1u : 0u);
        if (request.key) {
            while (!keySeen) {
                auto packet = viewer.nextPacket();
                if (!packet) break;
                keySeen = packet->type == 2 && packet->body.at(12) == 1;
                acknowledge(viewer, *packet);
            }
            EXPECT_TRUE(keySeen);
        } else {
            EXPECT_FALSE(keySeen);
            EXPECT_FALSE(nextFrameIsKey(viewer));
        }
    }

    viewer.send({{"type", "focus"}, {"focusRevision", 1}, {"workspaceFocusAck", true}});
    EXPECT_EQ(nextControl(viewer), (Json{{"type", "focusAck"}, {"focusRevision", 1}}));

    // The viewer asked to leave: its connection is closed at once (it needs no reason) and the device
    // must connect by hand before it may resume.
    viewer.send({{"type", "disconnect"}, {"userInitiated", true}});
    EXPECT_NE(viewer.waitForEnd(), TestViewer::End::open);
    EXPECT_EQ(*h.host->published().notice, texts::share::viewerDisconnected);
    auto block = h.host->sessionResume().blockedBy("PHONE-1", true);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->kind(), SessionResume::Block::Kind::ended);
    expectNothingLeft();
}

TEST_F(SessionOverTls, ADashboardStopTellsTheViewerWhy) {
    auto& viewer = share();
    h.host->stopSharing(false);
    EXPECT_EQ(nextControl(viewer), ended(texts::host::sharingEnded, "ended"));
    EXPECT_EQ(viewer.waitForEnd(), TestViewer::End::endOfStream);
    expectNothingLeft();
}

TEST_F(SessionOverTls, AViewerThatGoesAwayLeavesNothingBehind) {
    for (bool graceful : {true, false}) {
        SCOPED_TRACE(graceful);
        auto& viewer = share();
        ASSERT_TRUE(session);
        graceful ? viewer.close() : viewer.abort();
        ASSERT_TRUE(h.queue.runUntil([&] { return !h.host->session(); }));
        EXPECT_EQ(*h.host->published().notice, "뷰어의 연결이 종료되었습니다.");
        expectNothingLeft();
        EXPECT_FALSE(h.host->sessionResume().blockedBy("PHONE-1", true)) << "a lost connection may resume";
    }
}

// Ends in the middle of something: the viewer leaves while its share is being started, while its
// share is being stopped, and its connection closes a second time. Run under the sanitizers too.
TEST_F(SessionOverTls, AViewerThatLeavesInTheMiddleOfAnythingLeavesNothingBehind) {
    // During the start: the user's answer comes when the viewer has already gone.
    {
        auto& viewer = connect();
        viewer.send({{"type", "connect"}, {"version", 1}, {"id", "PHONE-1"}, {"token", token}});
        EXPECT_EQ(viewer.nextMessage(), (Json{{"type", "pending"}}));
        h.host->sources().select("display-" + std::to_string(main));
        viewer.abort();
        h.host->decide({.allow = true});
        expectNothingLeft();
    }
    // During the stop: the viewer goes while its last message is on the way and before the capture
    // has stopped.
    {
        auto& viewer = share();
        h.host->stopSharing(false);
        viewer.abort();
        expectNothingLeft();
    }
    // Twice: the connection closes, and the coordinator is told once more.
    {
        auto& viewer = share();
        auto peer = session->peer();
        viewer.abort();
        ASSERT_TRUE(h.queue.runUntil([&] { return !h.host->session(); }));
        h.host->peerClosed(peer);
        peer->close(true);
        expectNothingLeft();
    }
}

}  // namespace
}  // namespace quendrift
