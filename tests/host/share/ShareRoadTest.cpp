// The whole road over real TLS 1.3 on 127.0.0.1: a viewer pairs, asks to see the screen, the user
// allows it, and the viewer decodes the simulated display's test picture from the agent's own H.264
// stream until it disconnects. The encoder is FFmpeg's; the display is small to keep the test fast.

#include "support/TlsAgent.hpp"
#include "support/VideoDecoder.hpp"

#include "host/share/Texts.hpp"
#include "platform/ffmpeg/FfmpegVideoEncoder.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using testing::TestViewer;

constexpr int width = 640, height = 360;

class ShareRoad : public ::testing::Test, protected testing::TlsAgent {
protected:
    void SetUp() override {
        main = h.plugInDisplay("Main", 1, width, height);
        h.computer.videoEncoders = std::make_shared<platform::FfmpegVideoEncoderFactory>();
        h.computer.captureKit->setManualPictures(true);
        listen();
    }

    // Pairs a viewer as the user allows it; the device's id and token.
    std::pair<std::string, std::string> pair() {
        h.host->localNetwork().createTicket();
        auto code = (*h.host->published().ticket)->code;
        auto& viewer = connect();
        EXPECT_TRUE(viewer.connected());
        viewer.send({{"type", "pair"}, {"version", 1}, {"code", code}, {"name", "Tablet"}});
        EXPECT_EQ(viewer.nextMessage(), (Json{{"type", "pending"}}));
        h.host->decide({.allow = true});
        auto paired = viewer.nextMessage();
        EXPECT_TRUE(paired && paired->at("type") == "paired");
        return {paired->at("id"), paired->at("token")};
    }

    // One picture of the display; the next packet the viewer gets, which must be a video packet.
    TestViewer::Packet nextFrame(TestViewer& viewer) {
        h.computer.captureKit->deliverPicture(sim::SimCaptureKit::Source::display(main));
        auto packet = viewer.nextPacket(30);
        EXPECT_TRUE(packet);
        if (!packet) return {};
        EXPECT_EQ(packet->type, 2);
        return *packet;
    }

    platform::DisplayID main = 0;
};

TEST_F(ShareRoad, APairedViewerWatchesTheDisplayWhileItAcknowledgesAndLeavesWithDisconnect) {
    auto [id, token] = pair();

    auto& viewer = connect();
    ASSERT_TRUE(viewer.connected());
    viewer.send({{"type", "connect"}, {"version", 1}, {"id", id}, {"token", token}});
    EXPECT_EQ(viewer.nextMessage(), (Json{{"type", "pending"}}));
    h.queue.runUntilIdle();
    h.host->sources().select("display-" + std::to_string(main));  // the user's pick
    h.host->decide({.allow = true});

    auto ready = viewer.nextMessage(30);
    ASSERT_TRUE(ready);
    auto session = h.host->session();
    ASSERT_TRUE(session);
    EXPECT_EQ(*ready, (Json{{"type", "ready"}, {"width", width}, {"height", height}, {"bitrate", 5'000'000}, {"fps", 30},
                            {"codec", "h264"}, {"sourceKind", "physicalDisplay"}, {"keyboard", "physical-v1"},
                            {"inputPosition", true}, {"adaptive", false}, {"ceiling", 1080},
                            {"sourceSize", {{"logicalWidth", width}, {"logicalHeight", height}, {"pixelWidth", width},
                                            {"pixelHeight", height}}},
                            {"inputGestures", {"zoomIn", "zoomOut", "pageBack", "pageForward", "spotlight",
                                               "spaceLeft", "spaceRight"}},
                            {"inputScrollPosition", true}, {"inputSpotlightPosition", true},
                            {"inputDisplayActionPosition", true}, {"inputHandoff", true}, {"remoteVersion", 1},
                            {"secondDisplay", true}, {"workspace", *session->workspace().identifier()}, {"workspacePanels", 4},
                            {"workspaceResume", true}, {"workspaceVisibility", true}}));

    // More frames than the encoder's credit: the acknowledgements keep the stream going.
    testing::VideoDecoder decoder(platform::VideoCodec::h264);
    const std::uint32_t frames = ScreenCapture::encodeCreditLimit + 4;
    for (std::uint32_t i = 0; i < frames; ++i) {
        SCOPED_TRACE(i);
        auto packet = nextFrame(viewer);
        ASSERT_GT(packet.body.size(), 13u);
        std::uint32_t sequence = std::uint32_t(packet.body[0]) << 24 | std::uint32_t(packet.body[1]) << 16 |
                                 std::uint32_t(packet.body[2]) << 8 | packet.body[3];
        EXPECT_EQ(sequence, i + 1);
        EXPECT_EQ(packet.body[12], i == 0 ? 1 : 0) << "a key frame first";
        testing::expectTestPicture(decoder, ByteView(packet.body.data() + 13, packet.body.size() - 13), width, height,
                                   main, i);
        viewer.send({{"type", "ack"}, {"sequence", sequence}});
    }

    viewer.send({{"type", "ping"}, {"time", 7}});
    EXPECT_EQ(viewer.nextMessage(), (Json{{"type", "pong"}, {"time", 7}, {"workspaceReduced", false}}));

    viewer.send({{"type", "disconnect"}, {"userInitiated", true}});
    EXPECT_NE(viewer.waitForEnd(), TestViewer::End::open);
    EXPECT_FALSE(h.host->session());
    EXPECT_EQ(*h.host->published().notice, texts::share::viewerDisconnected);
}

TEST_F(ShareRoad, AWindowThatClosesEndsItsShareWithTheReason) {
    auto [id, token] = pair();
    h.openWindow(40, 700, 320, 240);
    h.queue.runUntilIdle();
    h.host->sources().refresh();
    h.queue.runUntilIdle();

    auto& viewer = connect();
    viewer.send({{"type", "connect"}, {"version", 1}, {"id", id}, {"token", token}});
    EXPECT_EQ(viewer.nextMessage(), (Json{{"type", "pending"}}));
    h.host->sources().select(h.windowSource(40).id());
    h.host->decide({.allow = true});
    auto ready = viewer.nextMessage(30);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->at("windowPosition"), "timestamp-v1");

    h.computer.captureKit->deliverPicture(sim::SimCaptureKit::Source::window(40));
    auto packet = viewer.nextPacket(30);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->type, 2);

    // The window goes: its stream stops at the next picture, and the first panel is never restarted.
    h.computer.content->removeWindow(40);
    h.computer.captureKit->deliverPicture(sim::SimCaptureKit::Source::window(40));
    auto ended = viewer.nextMessage(30);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->at("type"), "ended");
    EXPECT_EQ(ended->at("code"), "source");
    EXPECT_EQ(ended->at("message").get<std::string>().rfind("화면 공유가 중단되었습니다. ", 0), 0u);
    EXPECT_FALSE(h.host->session());
}

}  // namespace
}  // namespace quendrift
