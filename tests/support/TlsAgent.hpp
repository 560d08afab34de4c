#pragma once

// An agent that viewers reach over real TLS 1.3 on 127.0.0.1: a Host on the simulated computer listens
// with the real network layer (sockets on a network thread, logic on the manual queue) on a free port,
// and test viewers talk to it.

#include "support/HostHarness.hpp"
#include "support/TestViewer.hpp"

#include "platform/net/NetworkThread.hpp"
#include "platform/net/SystemNetwork.hpp"
#include "platform/sim/RecordingAdvertiser.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quendrift::testing {

struct TlsAgent {
    HostHarness h;
    platform::NetworkThread net;
    std::uint16_t port = 0;
    std::vector<std::unique_ptr<TestViewer>> viewers;

    // Sockets and listeners go before the network thread that runs them, which goes before the queue it
    // delivers to.
    ~TlsAgent() {
        viewers.clear();
        h.host.reset();
        h.queue.runUntilIdle();
    }

    // Gives the computer a LAN address, starts the Host listening on 127.0.0.1 and waits until it is ready.
    void listen(const std::function<void(Host::Configuration&)>& adjust = {}) {
        h.computer.interfaces->set(
            {sim::ScriptedInterfaces::entry("eth0", platform::InterfaceKind::lan, "192.168.1.5", "255.255.255.0")});
        h.network = std::make_shared<platform::SystemNetwork>(net.context(), h.queue,
                                                              std::make_shared<sim::RecordingAdvertiser>());
        Host::Configuration configuration(h.files());
        configuration.port = 0;
        configuration.localBind = {127, 0, 0, 1};
        if (adjust) adjust(configuration);
        h.start(configuration);
        ASSERT_TRUE(h.queue.runUntil([&] { return *h.host->published().listening; }));
        port = *h.host->localNetwork().listener()->port();
    }

    // A viewer that pins the agent's certificate.
    TestViewer& connect() {
        viewers.push_back(TestViewer::connect(h.queue, net.context(), port, {.fingerprint = h.host->localNetwork().identity()->fingerprint}));
        return *viewers.back();
    }
};

}  // namespace quendrift::testing
