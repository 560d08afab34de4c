// Twenty addresses of a LAN flood the agent's real TLS listener with idle TCP connections, from a
// network namespace of their own, while a paired viewer in that namespace asks for its status every
// 0.6 s. Sockets are real (the listener and the viewers in two namespaces joined by a veth pair, the
// flood's addresses added to the viewer's side); the agent's logic runs on the manual queue, in virtual
// time, and each step waits until the agent has taken every connection made so far.

#include "support/HostHarness.hpp"
#include "support/NetworkNamespaces.hpp"
#include "support/TestViewer.hpp"

#include "core/ProvenAddresses.hpp"
#include "platform/net/NetworkThread.hpp"
#include "platform/net/SystemNetwork.hpp"
#include "platform/sim/RecordingAdvertiser.hpp"
#include "platform/sim/ScriptedInterfaces.hpp"
#include "transport/limits.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>

namespace quendrift {
namespace {

using testing::HostHarness;
using testing::NamespacePair;
using testing::TestViewer;

const std::string token(64, 'c');

// The listener the Host gets, counting the connections it handed to the Host: the test's barrier
// between what the kernel accepted and what the agent decided.
class CountingListener final : public platform::Listener {
public:
    CountingListener(std::shared_ptr<platform::Listener> inner, std::size_t& delivered)
        : Listener(inner->requiredLocalEndpoint(), std::make_shared<sim::RecordingAdvertiser>()),
          inner_(std::move(inner)),
          delivered_(delivered) {
        inner_->setStateHandler([this](State state, const std::optional<platform::NetworkError>& error) {
            report(state, error, inner_->port());
        });
        inner_->setNewConnectionHandler([this](std::shared_ptr<platform::Connection> connection) {
            ++delivered_;
            deliver(std::move(connection));
        });
    }
    void start() override { inner_->start(); }
    void cancel() override { inner_->cancel(); }

private:
    std::shared_ptr<platform::Listener> inner_;
    std::size_t& delivered_;
};

class CountingNetwork final : public platform::Network {
public:
    CountingNetwork(std::shared_ptr<platform::Network> inner, std::size_t& delivered)
        : inner_(std::move(inner)), delivered_(delivered) {}
    const platform::Interfaces& interfaces() const override { return inner_->interfaces(); }
    std::shared_ptr<platform::Listener> makeTlsListener(const crypto::CertificateIdentity& identity,
                                                        platform::Ipv4 localBind, std::uint16_t port) override {
        return std::make_shared<CountingListener>(inner_->makeTlsListener(identity, localBind, port), delivered_);
    }

private:
    std::shared_ptr<platform::Network> inner_;
    std::size_t& delivered_;
};

platform::Ipv4 ipv4(const std::string& text) {
    platform::Ipv4 address{};
    ::inet_pton(AF_INET, text.c_str(), address.data());
    return address;
}

struct FloodRig {
    static constexpr std::size_t floodAddresses = 20;
    static constexpr std::size_t socketsPerAddress = lanLimits::maxUnprovenPerAddress + 1;

    std::unique_ptr<NamespacePair> namespaces;
    HostHarness h;
    std::unique_ptr<platform::NetworkThread> net;  // its thread, and so the listener, in the agent's namespace
    std::size_t delivered = 0;                      // connections the listener handed to the agent
    std::size_t connects = 0;                       // connections the test made
    std::uint16_t port = 0;
    std::vector<std::string> flooders;              // the flood's addresses
    std::vector<std::vector<int>> sockets;          // open flood sockets, by address

    ~FloodRig() {
        for (auto& open : sockets)
            for (int fd : open) ::close(fd);
        h.host.reset();
        h.queue.runUntilIdle();
        net.reset();
    }

    // Namespaces, the flood's addresses and a Host listening on the agent's side; false (with `why`)
    // where namespaces cannot be made.
    bool start(std::string& why, const std::function<void()>& beforeStart) {
        namespaces = NamespacePair::make(why, {.defaultRoutes = true});
        if (!namespaces) return false;
        const std::string subnet = namespaces->agentAddress.substr(namespaces->agentAddress.find('.', 3) + 1);
        const std::string third = subnet.substr(0, subnet.find('.'));
        for (std::size_t i = 0; i < floodAddresses; ++i) {
            flooders.push_back("10.214." + third + "." + std::to_string(10 + i));
            if (testing::runQuietly({NamespacePair::ipTool, "-n", namespaces->viewerSide, "addr", "add",
                                     flooders.back() + "/32", "dev", namespaces->viewerPort}) != 0) {
                why = "cannot add " + flooders.back() + " to the viewer's side";
                return false;
            }
        }
        sockets.resize(floodAddresses);
        namespaces->runInside(namespaces->agentSide, [&] { net = std::make_unique<platform::NetworkThread>(); });
        // Every address of the namespaces is on the agent's LAN.
        h.computer.interfaces->set(
            {sim::ScriptedInterfaces::entry("eth0", platform::InterfaceKind::lan, namespaces->agentAddress, "255.0.0.0")});
        h.network = std::make_shared<CountingNetwork>(
            std::make_shared<platform::SystemNetwork>(net->context(), h.queue, std::make_shared<sim::RecordingAdvertiser>()),
            delivered);
        h.files().write(RegisteredDevice::encodeList({RegisteredDevice("PHONE-1", "Phone", Host::digest(token))}),
                        h.files().file(RegisteredDevice::fileName));
        beforeStart();
        Host::Configuration configuration(h.files());
        configuration.port = 0;
        configuration.localBind = ipv4(namespaces->agentAddress);
        h.start(configuration);
        if (!h.queue.runUntil([&] { return *h.host->published().listening; })) {
            why = "the listener did not start";
            return false;
        }
        port = *h.host->localNetwork().listener()->port();
        return true;
    }

    // Waits until the agent has decided on every connection made so far.
    bool settled() { return h.queue.runUntil([&] { return delivered == connects; }, 10); }

    // Closes the flood's sockets that the agent refused, reset or displaced, and opens new ones up to
    // socketsPerAddress per address: a flood that reconnects as fast as it can.
    void flood() {
        for (auto& open : sockets) {
            std::erase_if(open, [](int fd) {
                pollfd watched{fd, POLLIN, 0};
                if (::poll(&watched, 1, 0) != 1 || !(watched.revents & (POLLIN | POLLHUP | POLLERR))) return false;
                ::close(fd);
                return true;
            });
        }
        namespaces->runInside(namespaces->viewerSide, [&] {
            sockaddr_in agent{};
            agent.sin_family = AF_INET;
            agent.sin_port = htons(port);
            ::inet_pton(AF_INET, namespaces->agentAddress.c_str(), &agent.sin_addr);
            for (std::size_t a = 0; a < floodAddresses; ++a) {
                sockaddr_in local{};
                local.sin_family = AF_INET;
                ::inet_pton(AF_INET, flooders[a].c_str(), &local.sin_addr);
                while (sockets[a].size() < socketsPerAddress) {
                    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    if (fd < 0) throw std::runtime_error("cannot make a socket");
                    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                        ::connect(fd, reinterpret_cast<sockaddr*>(&agent), sizeof agent) != 0) {
                        ::close(fd);
                        throw std::runtime_error("cannot connect from " + flooders[a]);
                    }
                    sockets[a].push_back(fd);
                    ++connects;
                }
            }
        });
    }

    // The paired viewer asks for its status on a new connection: whether it was answered.
    bool ask() {
        bool answered = false;
        namespaces->runInside(namespaces->viewerSide, [&] {
            ++connects;
            auto viewer = TestViewer::connect(
                h.queue, net->context(), port,
                {.fingerprint = h.host->localNetwork().identity()->fingerprint, .address = namespaces->agentAddress});
            if (!viewer->connected()) return;
            viewer->send({{"type", "status"}, {"version", 1}, {"id", "PHONE-1"}, {"token", token}});
            auto reply = viewer->nextMessage();
            answered = reply && (*reply)["type"] == "status" && (*reply)["state"] == "online";
        });
        return answered;
    }
};

TEST(LanFlood, APairedViewerIsAnsweredEveryTimeWhateverTheFloodOfTwentyAddresses) {
    struct Case {
        const char* name;
        bool provedLastRun;  // the address comes from the file the last run left; else proved in this run
    };
    for (const Case& c : {Case{"proved in this run", false}, Case{"proved in the last run", true}}) {
        SCOPED_TRACE(c.name);
        FloodRig rig;
        std::string why;
        bool started = rig.start(why, [&] {
            if (!c.provedLastRun || !rig.namespaces) return;
            ProvenAddresses stored(rig.h.files());
            stored.add(*platform::parseIpAddress(rig.namespaces->viewerAddress));
        });
        if (!started && !rig.namespaces) {
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(started) << why;
        if (!c.provedLastRun) {
            ASSERT_TRUE(rig.ask()) << "before the flood";
        }

        const auto wallLimit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        std::size_t tries = 0, answered = 0;
        for (int tick = 0; tick < 20 * 30 && tries < 40; ++tick) {  // every 50 ms of virtual time, at most 30 s
            ASSERT_LT(std::chrono::steady_clock::now(), wallLimit) << "after " << tick << " steps";
            rig.flood();
            ASSERT_TRUE(rig.settled()) << rig.delivered << " of " << rig.connects;
            if (tick >= 60 && tick % 12 == 0) {  // once the flood's bursts are spent, every 0.6 s
                ++tries;
                answered += rig.ask();
                ASSERT_TRUE(rig.settled());
            }
            rig.h.queue.advance(0.05);
        }
        EXPECT_EQ(tries, 40u);
        EXPECT_EQ(answered, 40u);
        // The flood added nothing to the trusted addresses: only the viewer's token did.
        EXPECT_EQ(rig.h.host->localNetwork().provenAddresses().addresses(),
                  std::vector<Bytes>{*platform::parseIpAddress(rig.namespaces->viewerAddress)});
    }
}

}  // namespace
}  // namespace quendrift
