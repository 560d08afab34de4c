// The agent over real TLS 1.3 on 127.0.0.1: a Host on the simulated computer listens with the real
// network layer (sockets on a network thread, logic on the manual queue) and the test viewer talks to it.

#include "support/OpensslClient.hpp"
#include "support/SocketWatch.hpp"
#include "support/TlsAgent.hpp"

#include "transport/limits.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <poll.h>

namespace quendrift {
namespace {

using testing::HostHarness;
using testing::TestViewer;

// The secret the viewer presents in clear over TLS; the registry below stores its digest, so the
// two must be derived from the same string.
const std::string token(64, 'c');

class LanTls : public ::testing::Test, protected testing::TlsAgent {
protected:
    // PHONE-1 is written to the registry file before the agent listens, so the first connection
    // already meets a paired device.
    void SetUp() override {
        main = h.plugInDisplay("Main", 1);
        h.files().write(RegisteredDevice::encodeList({RegisteredDevice("PHONE-1", "Phone", Host::digest(token))}),
                        h.files().file(RegisteredDevice::fileName));
        listen();
    }

    platform::DisplayID main = 0;
};

TEST_F(LanTls, AStatusQueryIsAnsweredAndEndsTheConnection) {
    auto& viewer = connect();
    // Shows the viewer's own failure text, if it has one, when the handshake does not succeed.
    ASSERT_TRUE(viewer.connected()) << viewer.failure().value_or("");
    EXPECT_EQ(viewer.protocolVersion(), "TLSv1.3");
    viewer.send({{"type", "status"}, {"version", 1}, {"id", "PHONE-1"}, {"token", token}});
    // The whole object is compared, so an extra field in the reply fails the test too.
    EXPECT_EQ(viewer.nextMessage(), (Json{{"type", "status"}, {"state", "online"}, {"remoteVersion", 1}}));
    EXPECT_EQ(viewer.waitForEnd(), TestViewer::End::endOfStream);
    h.queue.advance(0.75);  // the finishing connection's grace
    EXPECT_TRUE(h.host->localNetwork().connections().empty());
}

// Twenty idle TCP connections from one address (any local user reaches 127.0.0.1) once filled every
// place. Now the address holds a few unproven places, a newcomer takes the oldest one's once that one
// had its chance, and a connection that does not finish its handshake goes after a few seconds.
TEST_F(LanTls, AFloodOfIdleConnectionsNeverLocksOutAPairedViewer) {
    namespace asio = boost::asio;
    // Never run: the flood uses blocking connects only, and the sockets just need a context to
    // belong to.
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> flood;
    for (std::size_t i = 0; i < lanLimits::maxPeers; ++i) {
        flood.emplace_back(io);
        flood.back().connect({asio::ip::address_v4::loopback(), port});
    }
    // The agent resets every flooding connection but the last few, one after the other.
    std::vector<int> descriptors;
    // Collected once all sockets exist. The vector may move them while it grows, but a moved
    // socket keeps its descriptor.
    for (auto& socket : flood) descriptors.push_back(socket.native_handle());
    testing::SocketWatch watch(h.queue, descriptors);
    // Counts the connections the agent has dropped. The zero timeout makes it a pure look at the
    // present state. In TLS the client speaks first and these clients stay silent, so anything
    // readable here is an end or a reset, not data.
    auto resetCount = [&] {
        std::size_t reset = 0;
        for (auto& socket : flood) {
            pollfd fd{socket.native_handle(), POLLIN, 0};
            if (::poll(&fd, 1, 0) == 1 && (fd.revents & (POLLERR | POLLHUP | POLLIN))) ++reset;
        }
        return reset;
    };
    const std::size_t held = lanLimits::maxUnprovenPerAddress;
    // Waits for exactly this number, since the sockets are closed one after the other; if the
    // agent dropped too many at once the count would pass it and the wait would fail.
    ASSERT_TRUE(h.queue.runUntil([&] { return resetCount() == flood.size() - held; }, 10)) << resetCount();
    EXPECT_EQ(h.host->localNetwork().connections().size(), held);

    // Once the held ones had their chance to prove themselves, the viewer takes the oldest one's place.
    h.queue.advance(lanLimits::provingChance);
    auto& viewer = connect();
    ASSERT_TRUE(viewer.connected()) << viewer.failure().value_or("");
    viewer.send({{"type", "status"}, {"version", 1}, {"id", "PHONE-1"}, {"token", token}});
    EXPECT_EQ(viewer.nextMessage(), (Json{{"type", "status"}, {"state", "online"}, {"remoteVersion", 1}}));

    // The flooding connections still held never start a handshake, so the deadline takes them too
    // and the count reaches the full flood.
    h.queue.advance(lanLimits::handshakeDeadline);
    EXPECT_TRUE(h.queue.runUntil([&] { return resetCount() == flood.size(); }, 10)) << resetCount();
    // The viewer's answered connection has its own grace to finish, which must pass before the
    // list can be empty.
    h.queue.advance(lanLimits::finishGrace);
    EXPECT_TRUE(h.host->localNetwork().connections().empty());
}

TEST_F(LanTls, ThePairingLinkCarriesTheFingerprintOpensslSees) {
    h.host->localNetwork().createTicket();
    ASSERT_TRUE(h.host->published().ticket->has_value());
    const auto& uri = (*h.host->published().ticket)->uri;
    // 12 is the length of "fingerprint=", so the text starts right after the equals sign.
    auto from = uri.find("fingerprint=") + 12;
    // If no further parameter follows, find gives npos and the huge length is cut off at the end
    // of the link by substr.
    auto linked = uri.substr(from, uri.find('&', from) - from);
    auto openssl = testing::opensslFingerprint(h.queue, port);
    // Guards the comparison below, which two empty strings would otherwise pass.
    EXPECT_EQ(openssl.size(), 64u);
    EXPECT_EQ(linked, openssl);
}

TEST_F(LanTls, APairingThatTheUserAllowsRegistersTheDevice) {
    h.host->localNetwork().createTicket();
    auto code = (*h.host->published().ticket)->code;
    auto& viewer = connect();
    ASSERT_TRUE(viewer.connected());
    viewer.send({{"type", "pair"}, {"version", 1}, {"code", code}, {"name", "Tablet"}});
    // The right code alone does not pair: the viewer is told to wait, and the registry entry comes
    // after the user's decision.
    EXPECT_EQ(viewer.nextMessage(), (Json{{"type", "pending"}}));
    ASSERT_TRUE(h.host->published().approval->has_value());
    EXPECT_TRUE((*h.host->published().approval)->isPairing());

    h.host->decide({.allow = true});  // as the dashboard's allow button does
    auto paired = viewer.nextMessage();
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->at("type"), "paired");
    EXPECT_EQ(viewer.waitForEnd(), TestViewer::End::endOfStream);
    auto stored = RegisteredDevice::decodeList(LocalFiles::read(h.files().file(RegisteredDevice::fileName)));
    // PHONE-1 from the setup stays first and the new device is appended, hence index 1 below.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].id(), paired->at("id"));
    // The viewer receives the token itself while the file holds its digest, so hashing the one
    // must give the other.
    EXPECT_EQ(stored[1].tokenDigest(), Host::digest(paired->at("token").get<std::string>()));
}

// The cases share one host and run in order. The full registry comes last because it stays full,
// and any case after it would be refused for that reason instead of its own.
TEST_F(LanTls, PairingIsRefusedWithAWrongCodeAnExpiredTicketOrAFullRegistry) {
    struct Case {
        const char* name;
        // Takes the code just issued, brings about the case's condition, and returns the code the
        // viewer will send.
        std::function<std::string(const std::string& code)> arrange;
    };
    const std::vector<Case> cases = {
        {"wrongCode", [](const std::string&) { return std::string(32, 'f'); }},
        {"expiredTicket",
         [&](const std::string& code) {
             h.queue.advance(120);
             return code;
         }},
        {"thirtyThirdDevice",
         [&](const std::string& code) {
             std::vector<RegisteredDevice> devices;
             // Fills the registry with D0 to D31, so the tablet would be the thirty-third device.
             for (int i = 0; i < 32; ++i) devices.push_back(HostHarness::device("D" + std::to_string(i)));
             h.host->persist(devices);
             return code;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.host->localNetwork().createTicket();
        // A copy, because the arranging step may advance the clock past the ticket's life before
        // the code is used.
        std::string issued = (*h.host->published().ticket)->code;
        auto code = c.arrange(issued);
        auto& viewer = connect();
        ASSERT_TRUE(viewer.connected());
        viewer.send({{"type", "pair"}, {"version", 1}, {"code", code}, {"name", "Tablet"}});
        // All three causes get the same words and code, so a viewer cannot learn from the reply
        // whether its code was right.
        EXPECT_EQ(viewer.nextMessage(),
                  (Json{{"type", "error"},
                        {"message", "페어링 코드를 다시 발급하거나 컴퓨터의 연결 상태를 확인하세요."},
                        {"code", "denied"}}));
        EXPECT_EQ(viewer.waitForEnd(), TestViewer::End::endOfStream);
    }
}

TEST_F(LanTls, AConnectThatTheUserAllowsBecomesASession) {
    auto& viewer = connect();
    ASSERT_TRUE(viewer.connected());
    viewer.send({{"type", "connect"}, {"version", 1}, {"id", "PHONE-1"}, {"token", token}});
    EXPECT_EQ(viewer.nextMessage(), (Json{{"type", "pending"}}));
    ASSERT_TRUE(h.host->published().approval->has_value());

    h.queue.runUntilIdle();
    // A source is named by "display-" and the display's number. It is picked before the decision,
    // so the session has something to capture when it is allowed.
    h.host->sources().select("display-" + std::to_string(main));  // the user's pick
    h.host->decide({.allow = true});
    ASSERT_TRUE(h.host->session());
    EXPECT_EQ(h.host->session()->device().id(), "PHONE-1");
    // The request is used up by the decision and no longer blocks the next viewer.
    EXPECT_FALSE(h.host->published().approval->has_value());

    // The capture starts and the viewer is told what it will receive.
    auto ready = viewer.nextMessage();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->at("type"), "ready");
    // Asked again because waiting for the message drives the queue, during which the session could
    // have ended.
    ASSERT_TRUE(h.host->session());
    EXPECT_TRUE(h.host->session()->readiness().publishing());
}

TEST_F(LanTls, ConnectRefusals) {
    // Marks PHONE-1 as connected before, and the resume case below is still sent back for
    // approval.
    h.host->sessionResume().connected("PHONE-1");
    auto connect_ = [&](Json extra) {
        Json message = {{"type", "connect"}, {"version", 1}, {"id", "PHONE-1"}, {"token", token}};
        // Overwrites keys that exist and adds those that do not: an extra token replaces the valid
        // one, while resume is added to an otherwise valid request.
        message.update(extra);
        return message;
    };
    // The refusal for a device whose token was accepted, which carries remoteVersion; the badToken
    // reply is written out by hand because it must not contain that field.
    auto registered = [](const std::string& message, const std::string& code) {
        return Json{{"type", "error"}, {"message", message}, {"code", code}, {"remoteVersion", 1}};
    };
    struct Case {
        const char* name;
        Json message;
        Json reply;
    };
    const std::vector<Case> cases = {
        {"badToken", connect_({{"token", std::string(64, 'd')}}),
         {{"type", "error"}, {"message", "등록이 해제되었습니다. 새로 페어링하세요."}, {"code", "revoked"}}},
        {"resumeWithoutApproval", connect_({{"resume", true}}), registered("다시 연결하려면 컴퓨터에서 승인하세요.", "approval")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& viewer = connect();
        viewer.send(c.message);
        EXPECT_EQ(viewer.nextMessage(), c.reply);
        EXPECT_EQ(viewer.waitForEnd(), TestViewer::End::endOfStream);
    }

    // This viewer stays connected with its request open, which is what makes the second one busy.
    // Both use the same device and a valid token, so only the pending approval can cause the
    // refusal.
    auto& waiting = connect();
    waiting.send(connect_(Json::object()));
    EXPECT_EQ(waiting.nextMessage(), (Json{{"type", "pending"}}));
    auto& second = connect();
    second.send(connect_(Json::object()));
    EXPECT_EQ(second.nextMessage(), registered("컴퓨터에서 다른 연결을 처리 중입니다.", "busy"));
    EXPECT_TRUE(h.host->published().approval->has_value()) << "the first request still waits";
}

}  // namespace
}  // namespace quendrift
