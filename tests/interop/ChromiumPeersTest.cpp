// The interop harness against a peer nobody here wrote: the viewer page in headless Chromium in one
// network namespace, and a second headless Chromium standing in for the agent in the other, joined by
// a veth pair. The offer and the answer pass through the test, as they pass through the signaling
// mailbox for the agent. What the page must see of the agent (a control channel that answers "ping",
// decodable H.264 video of the test picture, the end when the page closes, no connection when the
// offer's certificate fingerprint is not the browser's) is proven here on the harness itself.

#include "ViewerPage.hpp"

#include "support/NetworkNamespaces.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace quendrift::testing {
namespace {

constexpr std::uint32_t standInSource = 77;

// The stand-in's page: it answers one offer.
class StandIn {
public:
    explicit StandIn(HeadlessChromium& browser) : browser_(browser), page_(browser.open()) {
        browser_.evaluate(page_, interopScript("answerer.js"));
    }
    std::string answer(const std::string& offer) {
        return browser_
            .evaluate(page_, "answerer.answer(" + javascriptString(offer) + ", " + std::to_string(standInSource) + ")", 20)
            .get<std::string>();
    }
    // The stand-in's control channel and connection, as its page sees them.
    HeadlessChromium::Json state() { return browser_.evaluate(page_, "answerer.state()"); }
    // Waits until `ended` holds for the stand-in's state; whether it did within `seconds`.
    bool waitFor(const std::function<bool(const HeadlessChromium::Json&)>& ended, double seconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ended(state())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

private:
    HeadlessChromium& browser_;
    HeadlessChromium::Page page_;
};

TEST(ChromiumPeers, TheViewerPageGetsControlAndVideoAcrossTheVethAndNothingWithAForeignFingerprint) {
    std::string why;
    auto namespaces = NamespacePair::make(why, {.defaultRoutes = true});
    if (!namespaces) GTEST_SKIP() << why;
    TempDir dir;
    auto viewerBrowser = HeadlessChromium::start(namespaces->execIn(namespaces->viewerSide), dir / "viewer", why);
    if (!viewerBrowser) GTEST_SKIP() << why;
    auto standInBrowser = HeadlessChromium::start(namespaces->execIn(namespaces->agentSide), dir / "stand-in", why);
    ASSERT_TRUE(standInBrowser) << why;

    ViewerPage viewer(*viewerBrowser);
    const std::string offer = viewer.offer();
    // What the agent reads of a phone viewer's offer: video to receive, the data section, and a host
    // candidate with the viewer's literal address on the veth.
    EXPECT_NE(offer.find("m=video "), std::string::npos) << offer;
    EXPECT_NE(offer.find("a=recvonly"), std::string::npos) << offer;
    EXPECT_NE(offer.find("m=application "), std::string::npos) << offer;
    EXPECT_NE(offer.find(" " + namespaces->viewerAddress + " "), std::string::npos) << offer;
    EXPECT_EQ(offer.find(".local "), std::string::npos) << offer;

    StandIn standIn(*standInBrowser);
    viewer.answer(standIn.answer(offer));
    ASSERT_TRUE(viewer.opened(15)) << viewer.state().dump() << viewerBrowser->log();
    auto pong = viewer.ping();
    EXPECT_EQ(pong["reply"].value("type", ""), "pong");
    EXPECT_EQ(pong["reply"]["time"], pong["sent"]);
    EXPECT_GE(viewer.framesDecoded(60, 20), 60) << viewer.state().dump();
    EXPECT_EQ(viewer.codec(), "video/H264");
    EXPECT_TRUE(showsTestPicture(viewer.picture(), standInSource));

    // Closing the tab says nothing to the other side: it learns of the end when ICE's consent checks go
    // unanswered and the connection is disconnected.
    viewer.close();
    EXPECT_TRUE(standIn.waitFor([](const auto& state) { return state.value("ice", "") != "connected"; }, 15))
        << standIn.state().dump();

    // The same offer with another certificate's fingerprint: the answer comes, the connection never opens.
    ViewerPage intruder(*viewerBrowser);
    const std::string honest = intruder.offer();
    const std::string forged = withAnotherFingerprint(honest);
    ASSERT_NE(forged, honest);
    StandIn second(*standInBrowser);
    intruder.answer(second.answer(forged));
    EXPECT_FALSE(intruder.opened(8)) << intruder.state().dump();
    EXPECT_NE(second.state().value("channel", ""), "open");
}

}  // namespace
}  // namespace quendrift::testing
