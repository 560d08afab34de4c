// The agent over real TLS 1.3 on 127.0.0.1: a Host on the simulated computer listens with the real
// network layer (sockets on a network thread, logic on the manual queue) and the test viewer talks to it.

#include "support/HostHarness.hpp"
#include "support/OpensslClient.hpp"
#include "support/TestViewer.hpp"

#include "platform/net/NetworkThread.hpp"
#include "platform/net/SystemNetwork.hpp"
#include "platform/sim/RecordingAdvertiser.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using platform::InterfaceKind;
using sim::ScriptedInterfaces;
using testing::HostHarness;
using testing::TestViewer;

const std::string token(64, 'c');

class LanTls : public ::testing::Test {
protected:
    void SetUp() override {
        h.computer.interfaces->set({ScriptedInterfaces::entry("eth0", InterfaceKind::lan, "192.168.1.5", "255.255.255.0")});
        h.files().write(RegisteredDevice::encodeList({RegisteredDevice("PHONE-1", "Phone", Host::digest(token))}),
                        h.files().file(RegisteredDevice::fileName));
        h.network = std::make_shared<platform::SystemNetwork>(net.context(), h.queue,
                                                              std::make_shared<sim::RecordingAdvertiser>());
        Host::Configuration configuration(h.files());
        configuration.port = 0;
        configuration.localBind = {127, 0, 0, 1};
        h.start(configuration);
        ASSERT_TRUE(h.queue.runUntil([&] { return *h.host->published().listening; }));
        port = *h.probe().listener()->port();
    }
    // Sockets and listeners go before the network thread that runs them, which goes before the queue it
    // delivers to.
    void TearDown() override {
        viewers.clear();
        h.host.reset();
    }

    TestViewer& connect() {
        viewers.push_back(TestViewer::connect(h.queue, net.context(), port,
                                              {.fingerprint = h.probe().identity()->fingerprint}));
        return *viewers.back();
    }

    HostHarness h;
    platform::NetworkThread net;
    std::uint16_t port = 0;
    std::vector<std::unique_ptr<TestViewer>> viewers;
};

TEST_F(LanTls, AStatusQueryIsAnsweredAndEndsTheConnection) {
    auto& viewer = connect();
    ASSERT_TRUE(viewer.connected()) << viewer.failure().value_or("");
    EXPECT_EQ(viewer.protocolVersion(), "TLSv1.3");
    viewer.send({{"type", "status"}, {"version", 1}, {"id", "PHONE-1"}, {"token", token}});
    EXPECT_EQ(viewer.nextMessage(), (Json{{"type", "status"}, {"state", "online"}, {"remoteVersion", 1}}));
    EXPECT_EQ(viewer.waitForEnd(), TestViewer::End::endOfStream);
    h.queue.advance(0.75);  // the finishing connection's grace
    EXPECT_TRUE(h.probe().peers().empty());
}

TEST_F(LanTls, ThePairingLinkCarriesTheFingerprintOpensslSees) {
    h.host->createTicket();
    ASSERT_TRUE(h.host->published().ticket->has_value());
    const auto& uri = (*h.host->published().ticket)->uri;
    auto from = uri.find("fingerprint=") + 12;
    auto linked = uri.substr(from, uri.find('&', from) - from);
    auto openssl = testing::opensslFingerprint(h.queue, port);
    EXPECT_EQ(openssl.size(), 64u);
    EXPECT_EQ(linked, openssl);
}

}  // namespace
}  // namespace quendrift
