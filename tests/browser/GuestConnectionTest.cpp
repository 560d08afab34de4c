// An approved guest answered by the agent's own peer over the in-process WebRTC engine: the share's
// answer goes through the room to the guest, and the share goes live once the guest's channel opens
// over a verified direct route.

#include "BrowserShareRig.hpp"

#include "browser/EngineGuestPeers.hpp"
#include "browser/Texts.hpp"

#include "platform/sim/InProcessEngine.hpp"
#include "platform/sim/ScriptedInterfaces.hpp"

#include <gtest/gtest.h>

namespace quendrift::testing {
namespace {

namespace texts = browser_texts;

TEST(GuestConnection, TheEnginesPeerAnswersTheApprovedGuestThroughTheRoom) {
    BrowserShareRig rig;
    auto engine = sim::InProcessEngine::make(rig.queue());
    auto interfaces = std::make_shared<sim::ScriptedInterfaces>();
    interfaces->set(
        {sim::ScriptedInterfaces::entry("eth0", platform::InterfaceKind::lan, "192.168.1.20", "255.255.255.0")});
    auto peers = std::make_shared<EngineGuestPeers>(EngineGuestPeers::Environment{
        &rig.queue(), engine, rig.queue().makeSerialQueue("dev.quendrift.guest-teardown"), interfaces});
    // This share replaces the one the rig built with its fake peers, so it must be in place before
    // the guest joins. The new object has no callbacks yet, hence the closing counter is attached
    // again below.
    rig.share = BrowserShare::make(rig.queue(), rig.clients, peers, rig.signal.profile(), 640, 480);
    rig.share->onClosed = [&rig] { ++rig.closedCalls; };

    auto guest = engine->makeOfferer();
    guest->createDataChannel("quendrift-guest");
    const std::string offer = guest->createOffer();
    // The engine writes this offer itself, so this also checks that the strict offer rules accept
    // what a real offerer produces.
    ASSERT_TRUE(BrowserShare::acceptsOffer(offer)) << offer;
    rig.guestWaits(offer);
    ASSERT_EQ(rig.status(), texts::guestPending);
    rig.share->approve();

    std::optional<std::string> answer;
    // Each round lets the engine finish its work and then moves the clock by 0.25, so the answer
    // has 40 rounds, or 10 seconds of virtual time, to arrive. The loop ends at the first answer.
    for (int i = 0; i < 40 && !answer; ++i) {
        engine->settle();
        rig.pass(0.25);
        answer = rig.server().guestAnswer(rig.room(), rig.guestToken());
    }
    ASSERT_TRUE(answer) << "no answer reached the room";
    EXPECT_NE(answer->find("m=video"), std::string::npos);
    EXPECT_EQ(rig.status(), texts::connecting);

    guest->setAnswer(*answer);
    guest->connect();
    // The same bound applies to going live, which needs both the open channel and the verified
    // route.
    for (int i = 0; i < 40 && !*rig.share->published().live; ++i) {
        engine->settle();
        rig.pass(0.25);
    }
    EXPECT_TRUE(*rig.share->published().live);
    EXPECT_EQ(rig.status(), texts::live);

    rig.share->stop();
    engine->settle();
    rig.pass(1);
    EXPECT_EQ(rig.status(), texts::stopped);
    EXPECT_EQ(rig.closedCalls, 1);
    // Stopping tells the room once, and the extra second of clock time brings no repeated close.
    EXPECT_EQ(rig.sentTo("/close").size(), 1u);
}

}  // namespace
}  // namespace quendrift::testing
