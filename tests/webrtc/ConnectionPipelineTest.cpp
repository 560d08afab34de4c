// The pipeline's ICE agent on the network: it asks no router on the LAN to open a port, opens no TCP
// connection to an address the viewer names, and asks the STUN servers it can (saying once which it
// cannot). Each runs its agent and viewer on addresses of their own.

#include "GstEngineFixture.hpp"
#include "WebrtcbinViewer.hpp"

#include "platform/FileDescriptor.hpp"
#include "support/LogRecorder.hpp"
#include "support/NetworkNamespaces.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>

namespace quendrift {
namespace {

using namespace gsttests;

class ConnectionPipelineTest : public GstEngineFixture {};

// A TCP listener on an address of the far side of a namespace pair that counts the connections made to it.
class CountingListener {
public:
    CountingListener(const testing::NamespacePair& pair, const std::string& address) {
        pair.runInside(pair.viewerSide, [&] {
            socket_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in own{};
            own.sin_family = AF_INET;
            ::inet_pton(AF_INET, address.c_str(), &own.sin_addr);
            socklen_t length = sizeof own;
            if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 || ::listen(socket_.get(), 8) != 0 ||
                ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&own), &length) != 0)
                throw std::runtime_error("the listener cannot listen");
            port_ = ntohs(own.sin_port);
        });
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd fd{socket_.get(), POLLIN, 0};
                if (::poll(&fd, 1, 20) <= 0) continue;
                platform::FileDescriptor client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (client.valid()) ++connections_;
            }
        });
    }
    ~CountingListener() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return port_; }
    int connections() const { return connections_; }

private:
    platform::FileDescriptor socket_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// A home router's port-mapping service as UPnP finds it, on the far side of a namespace pair: it answers
// SSDP searches with the address of its description, and counts the searches and the connections to
// that address (where a client fetches the description before it asks for a mapping).
class FakeGateway {
public:
    explicit FakeGateway(const testing::NamespacePair& pair) : description_(pair, pair.viewerAddress) {
        location_ = "http://" + pair.viewerAddress + ":" + std::to_string(description_.port()) + "/gateway.xml";
        pair.runInside(pair.viewerSide, [&] {
            ssdp_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            int on = 1;
            ::setsockopt(ssdp_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(1900);
            if (::bind(ssdp_.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
                throw std::runtime_error("the gateway cannot bind the SSDP port");
            ip_mreqn group{};
            ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
            ::inet_pton(AF_INET, pair.viewerAddress.c_str(), &group.imr_address);
            if (::setsockopt(ssdp_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0)
                throw std::runtime_error("the gateway cannot join the SSDP group");
        });
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeGateway() {
        stop_ = true;
        thread_.join();
    }

    int searches() const { return searches_; }
    int requests() const { return description_.connections(); }

private:
    void serve() {
        while (!stop_) {
            pollfd fd{ssdp_.get(), POLLIN, 0};
            if (::poll(&fd, 1, 20) <= 0) continue;
            if (fd.revents & POLLIN) {
                char buffer[2048];
                sockaddr_in from{};
                socklen_t length = sizeof from;
                auto got = ::recvfrom(ssdp_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (got > 0 && std::string_view(buffer, std::size_t(got)).starts_with("M-SEARCH")) {
                    ++searches_;
                    const std::string reply =
                        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: " + location_ +
                        "\r\nSERVER: Linux/6 UPnP/1.0 gateway/1\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1"
                        "\r\nUSN: uuid:00000000-0000-0000-0000-000000000001::urn:schemas-upnp-org:device:"
                        "InternetGatewayDevice:1\r\n\r\n";
                    ::sendto(ssdp_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
                }
            }
        }
    }

    platform::FileDescriptor ssdp_;
    CountingListener description_;
    std::string location_;
    std::atomic<bool> stop_{false};
    std::atomic<int> searches_{0};
    std::thread thread_;
};

TEST_F(ConnectionPipelineTest, AsksNoRouterOnTheLanToOpenAPortOrForItsPublicAddress) {
    std::string why;
    auto pair = testing::NamespacePair::make(why, {.defaultRoutes = true});
    if (!pair) GTEST_SKIP() << why;
    FakeGateway gateway(*pair);
    std::string answer;
    pair->runInside(pair->agentSide, [&] {
        testing::WebrtcbinViewer::Options options;
        options.address = pair->agentAddress;
        testing::WebrtcbinViewer viewer(options);
        Answerer agent(pair->agentAddress);
        answer = agent.answer(viewer.offer());
        ASSERT_FALSE(viewer.setAnswer(answer));
        // A search goes out while gathering runs; the gateway has had far longer than it takes to hear
        // one once the viewer's channel is open.
        EXPECT_TRUE(viewer.waitUntil([&] { return viewer.channelOpen("quendrift-control"); }, 15s));
        viewer.waitUntil([&] { return gateway.searches() > 0; }, 1s);
    });
    EXPECT_EQ(gateway.searches(), 0) << "an SSDP search for a gateway left the agent";
    EXPECT_EQ(gateway.requests(), 0) << "the agent asked the gateway for its description or a mapping";
    // Only the agent's own address: no router's public address.
    std::istringstream lines(answer);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("a=candidate:")) { EXPECT_NE(line.find(" " + pair->agentAddress + " "), std::string::npos) << line; }
}

// A viewer's TCP candidates that the agent would have to connect to (passive, simultaneous open) name
// any host and port of the LAN: the agent opens no connection to them, and the viewer still gets its
// channel over UDP.
TEST_F(ConnectionPipelineTest, OpensNoTcpConnectionToAnAddressAndPortTheViewerNames) {
    std::string why;
    auto pair = testing::NamespacePair::make(why);
    if (!pair) GTEST_SKIP() << why;
    CountingListener passive(*pair, pair->viewerAddress);
    CountingListener simultaneous(*pair, pair->viewerAddress);
    pair->runInside(pair->agentSide, [&] {
        testing::WebrtcbinViewer::Options options;
        options.address = pair->agentAddress;
        testing::WebrtcbinViewer viewer(options);
        // In place of the viewer's own candidates, so that the agent checks these first, before any
        // check from the viewer arrives: the viewer is then found as a peer-reflexive candidate.
        auto offer = viewer.offer();
        const auto at = offer.find("a=candidate:");
        ASSERT_NE(at, std::string::npos) << offer;
        for (auto line = at; (line = offer.find("a=candidate:", line)) != std::string::npos;)
            offer.erase(line, offer.find("\r\n", line) + 2 - line);
        const std::string named = "a=candidate:92 1 TCP 2130706431 " + pair->viewerAddress + " " +
                                  std::to_string(passive.port()) + " typ host tcptype passive\r\n"
                                  "a=candidate:93 1 tcp 2130706431 " + pair->viewerAddress + " " +
                                  std::to_string(simultaneous.port()) + " typ host tcptype so\r\n";
        offer.insert(at, named);
        Answerer agent(pair->agentAddress);
        ASSERT_FALSE(viewer.setAnswer(agent.answer(offer)));
        EXPECT_TRUE(viewer.waitUntil([&] { return viewer.channelOpen("quendrift-control"); }, 15s));
        // The checks of those pairs come first and take milliseconds; this is far longer.
        viewer.waitUntil([&] { return passive.connections() + simultaneous.connections() > 0; }, 1500ms);
    });
    EXPECT_EQ(passive.connections(), 0) << "the agent connected to a passive candidate's port";
    EXPECT_EQ(simultaneous.connections(), 0) << "the agent connected to a simultaneous-open candidate's port";
}

// A STUN server on 127.0.0.1 that answers binding requests with the address they came from.
class StunResponder {
public:
    StunResponder() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof own;
        if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
            ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&own), &length) != 0)
            throw std::runtime_error("the STUN server cannot bind");
        port_ = ntohs(own.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StunResponder() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return port_; }
    int requests() const { return requests_; }

private:
    void serve() {
        constexpr std::uint32_t cookie = 0x2112A442;
        while (!stop_) {
            pollfd fd{socket_.get(), POLLIN, 0};
            if (::poll(&fd, 1, 20) <= 0) continue;
            std::uint8_t request[1500];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            auto got = ::recvfrom(socket_.get(), request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &length);
            std::uint32_t magic = 0;
            if (got >= 20) std::memcpy(&magic, request + 4, 4);
            if (got < 20 || request[0] != 0x00 || request[1] != 0x01 || ntohl(magic) != cookie) continue;
            ++requests_;
            // Binding success: the header with the request's transaction, and the sender's address
            // XORed with the cookie.
            std::uint8_t reply[32] = {0x01, 0x01, 0x00, 12};
            std::memcpy(reply + 4, request + 4, 16);
            const std::uint8_t attribute[4] = {0x00, 0x20, 0x00, 8};
            std::memcpy(reply + 20, attribute, 4);
            reply[25] = 0x01;
            const std::uint16_t port = htons(std::uint16_t(ntohs(from.sin_port) ^ (cookie >> 16)));
            const std::uint32_t address = htonl(ntohl(from.sin_addr.s_addr) ^ cookie);
            std::memcpy(reply + 26, &port, 2);
            std::memcpy(reply + 28, &address, 4);
            ::sendto(socket_.get(), reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    platform::FileDescriptor socket_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

TEST_F(ConnectionPipelineTest, AsksTheStunServerWhateverTheCaseOfItsSchemeAndSaysOnceWhichItCannotAsk) {
    StunResponder stun;
    testing::LogRecorder log;
    rtc::Configuration configuration;
    configuration.iceServers.push_back(
        {{"STUNS:127.0.0.1:5349", "Stun:127.0.0.1:" + std::to_string(stun.port()), "stuns:127.0.0.2:5349"}, "", ""});
    testing::WebrtcbinViewer viewer({});
    Answerer agent("127.0.0.1", {}, configuration);
    agent.answer(viewer.offer());
    EXPECT_GT(stun.requests(), 0) << "the engine never asked the STUN server";
    int said = 0;
    for (const auto& line : log.lines())
        if (line.message.find("STUNS:127.0.0.1:5349") != std::string::npos) {
            ++said;
            EXPECT_NE(line.message.find("stuns:127.0.0.2:5349"), std::string::npos) << line.message;
        }
    EXPECT_EQ(said, 1) << "the servers the engine cannot ask are named in one line";
}

}  // namespace
}  // namespace quendrift
