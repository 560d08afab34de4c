#pragma once

// A Host on the simulated computer with shares made directly through the harness: LAN viewers are real
// Peers over in-memory connections with a test viewer at the other end, WebRTC viewers are fakes; the
// capture source sends pictures only when a test asks, and the scripted encoder turns each into a frame.
// The viewer's messages reach the Host's dispatch when a test asks for it.

#include "platform/sim/MemoryConnection.hpp"
#include "support/HostHarness.hpp"
#include "support/TestViewer.hpp"
#include "transport/Peer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quendrift::testing {

struct ShareRig : HostHarness {
    using Source = sim::SimCaptureKit::Source;

    // A LAN viewer: the agent's Peer and the test viewer on the other end of an in-memory stream.
    struct LanViewer {
        sim::MemoryConnection::Pair pair;
        std::shared_ptr<Peer> peer;
        std::unique_ptr<TestViewer> viewer;

        // Control messages received so far, in order; video packets apart.
        std::vector<Json> messages() const {
            std::vector<Json> out;
            for (const auto& packet : viewer->packets())
                if (packet.type == 1) out.push_back(packet.json());
            return out;
        }
        // Acknowledges every video packet received so far, as a viewer does once it decoded it.
        void acknowledgeAll() {
            auto packets = video();
            for (std::size_t i = acknowledged; i < packets.size(); ++i) {
                const auto& b = packets[i].body;
                std::uint32_t sequence = std::uint32_t(b.at(0)) << 24 | std::uint32_t(b.at(1)) << 16 |
                                         std::uint32_t(b.at(2)) << 8 | b.at(3);
                viewer->send(Json{{"type", "ack"}, {"sequence", sequence}});
            }
            acknowledged = packets.size();
        }
        std::size_t acknowledged = 0;

        std::vector<TestViewer::Packet> video() const {
            std::vector<TestViewer::Packet> out;
            for (const auto& packet : viewer->packets())
                if (packet.type == 2) out.push_back(packet);
            return out;
        }
    };

    ShareRig() { computer.captureKit->setManualPictures(true); }

    // Starts the Host with one 1920 × 1080 display, the main one.
    void startWithDisplay() {
        display = plugInDisplay("Main", 1);
        start();
    }

    // A LAN viewer whose messages reach the Host as the listener hands them on; without `handled` they
    // go nowhere (a test that sends acknowledgements by hand).
    std::unique_ptr<LanViewer> lanViewer(bool handled = false) {
        auto lan = std::make_unique<LanViewer>();
        lan->pair = sim::MemoryConnection::makePair(queue);
        std::weak_ptr<Host> weakHost = host;
        lan->peer = Peer::make(
            queue, lan->pair.agent,
            [weakHost, handled](const std::shared_ptr<Peer>& peer, const Json& message) {
                if (auto host = weakHost.lock(); host && handled) host->handle(peer, message);
            },
            [](const std::shared_ptr<Peer>&) {});
        lan->peer->start();
        lan->viewer = std::make_unique<TestViewer>(queue, lan->pair.viewer);
        queue.runUntilIdle();
        return lan;
    }

    // A session of `panel` on `source`, registered but not yet publishing; for an own virtual display
    // with its live epoch.
    std::shared_ptr<Host::Session> session(std::shared_ptr<SessionPeer> peer, const CaptureSource& source,
                                           WorkspacePanel panel = WorkspacePanel::primary,
                                           std::optional<Uuid> approvedEpoch = std::nullopt,
                                           Host::Session::LanRequest lan = {}) {
        auto made = std::make_shared<Host::Session>(std::move(peer), device(), inputFor(source), panel, false,
                                                    approvedEpoch, queue.now(), lan);
        if (panel == WorkspacePanel::primary)
            probe().session() = made;
        else
            probe().additionalSessions()[panel] = made;
        return made;
    }

    // Prepares the session's capture and runs the start to its end.
    void prepare(const std::shared_ptr<Host::Session>& s) {
        host->prepareCapture(s);
        queue.runUntilIdle();
    }

    // One picture of the source through the capture and the encoder to the Host.
    void picture(Source source) {
        computer.captureKit->deliverPicture(source);
        queue.runUntilIdle();
    }
    void picture() { picture(Source::display(display)); }

    // One of the agent's own virtual displays, live with a new epoch.
    platform::DisplayID ownDisplay(std::uint32_t serial, Point origin,
                                   std::vector<platform::DisplaySystem::DisplayMode> modes = {sim::SimDisplaySystem::mode(1920, 1080)}) {
        sim::SimDisplaySystem::Monitor monitor = sim::SimDisplaySystem::monitor("Pelmora V1", serial, std::move(modes));
        monitor.vendor = VirtualDisplayWorkspace::vendorNumber;
        monitor.model = VirtualDisplayWorkspace::productNumbers[0];
        monitor.origin = origin;
        auto id = computer.plugInDisplay(monitor);
        host->workspaceDisplayDidAppear(id, std::nullopt);
        queue.runUntilIdle();
        return id;
    }
    Uuid liveEpoch(platform::DisplayID id) { return host->workspaceDisplays().live().at(id).epoch; }

    platform::DisplayID display = 0;
};

}  // namespace quendrift::testing
