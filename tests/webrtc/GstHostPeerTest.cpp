// The WebRTC host peer over the production engine, across a veth pair between two network namespaces
// made by the test: the agent's end gathers on its veth port (its LAN port here) and a viewer of its own
// kind (a second webrtcbin) answers from the other namespace. Pictures leave only while the direct
// route's proof is fresh.

#include "WebrtcbinViewer.hpp"

#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/ScriptedInterfaces.hpp"
#include "platform/sim/TestPicture.hpp"
#include "platform/webrtc/gst/GstEngine.hpp"
#include "support/NetworkNamespaces.hpp"
#include "webrtc/EngineHostPeer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quendrift {
namespace {

using namespace std::chrono_literals;
namespace gst = platform::webrtc::gst;

void guestSees(const testing::NamespacePair& namespaces) {
    sim::ManualQueue queue;
    auto engine = gst::GstEngine::make({std::vector<std::string>{namespaces.agentAddress}});
    auto interfaces = std::make_shared<sim::ScriptedInterfaces>();
    interfaces->set({sim::ScriptedInterfaces::entry(namespaces.agentPort, platform::InterfaceKind::lan,
                                                    namespaces.agentAddress, "255.255.255.0")});

    std::unique_ptr<testing::WebrtcbinViewer> viewer;
    std::string offer;
    namespaces.runInside(namespaces.viewerSide, [&] {
        testing::WebrtcbinViewer::Options options;
        options.address = namespaces.viewerAddress;
        options.channels = {{"quendrift-guest", true, std::nullopt}};
        viewer = std::make_unique<testing::WebrtcbinViewer>(options);
        offer = viewer->offer();
    });

    std::optional<std::string> refused;
    bool answered = false;
    auto peer = EngineHostPeer::browser({&queue, engine->makeFactory({}), nullptr, interfaces}, offer, {},
                                        [&](std::string sdp) -> Task<void> {
                                            refused = viewer->setAnswer(sdp);
                                            answered = true;
                                            co_return;
                                        });
    int opened = 0;
    auto sink = peer->prepare(320, 240, false, [&] { ++opened; });
    auto pixels = std::make_shared<platform::PixelBuffer>(320, 240);
    sim::TestPicture::render(*pixels, 3, 0);
    std::int64_t time = 0;
    // A second's pictures from the capture's side, then a second for those under way to arrive.
    auto feed = [&] {
        for (int i = 0; i < 30; ++i) {
            sink(pixels, time += 33'333'333, std::nullopt);
            std::this_thread::sleep_for(33ms);
        }
        std::this_thread::sleep_for(1s);
        return viewer->accessUnits().size();
    };

    ASSERT_TRUE(queue.runUntil([&] { return answered; }, 20));
    ASSERT_FALSE(refused) << *refused;
    ASSERT_TRUE(queue.runUntil([&] { return opened > 0; }, 20)) << "the guest never opened";
    EXPECT_TRUE(peer->hasVerifiedDirectRoute());
    const auto flowing = feed();
    EXPECT_GT(flowing, 0u) << "pictures over the verified route";

    // The main queue kept busy past the route's checks: the proof grows stale and no picture leaves.
    queue.stall(3.5);
    EXPECT_EQ(feed(), flowing) << "a picture left over a route whose proof is stale";
    // The next check renews it.
    queue.runUntilIdle();
    EXPECT_FALSE(peer->closed());
    EXPECT_GT(feed(), flowing);

    peer->close();
    queue.runUntilIdle();
    viewer.reset();
}

TEST(GstHostPeer, PicturesLeaveOnlyWhileTheDirectRouteIsVerified) {
    if (auto missing = gst::GstEngine::missingElement())
        GTEST_SKIP() << "GStreamer lacks " << *missing << " (scripts/setup installs it)";
    std::string why;
    auto namespaces = testing::NamespacePair::make(why);
    if (!namespaces) GTEST_SKIP() << why;
    namespaces->runInside(namespaces->agentSide, [&] { guestSees(*namespaces); });
}

}  // namespace
}  // namespace quendrift
