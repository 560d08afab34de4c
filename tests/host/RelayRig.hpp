#pragma once

// The signaling road on one virtual clock: the fake signaling server reached through its in-memory
// route, the in-process WebRTC engine, and a paired viewer that writes sealed requests into its
// device's "offer" mailbox and reads the replies.

#include "support/FakeSignalServer.hpp"

#include "support/HostHarness.hpp"

#include "core/RegisteredDevice.hpp"
#include "core/RelayProfile.hpp"
#include "core/Uuid.hpp"
#include "host/relay/RelayHost.hpp"
#include "platform/Task.hpp"
#include "platform/sim/InProcessEngine.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/ScriptedInterfaces.hpp"
#include "transport/Mailbox.hpp"
#include "transport/SignalHTTP.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quendrift::testing {

inline std::shared_ptr<sim::ScriptedInterfaces> lanInterfaces() {
    auto made = std::make_shared<sim::ScriptedInterfaces>();
    made->set({sim::ScriptedInterfaces::entry("eth0", platform::InterfaceKind::lan, "192.168.1.20", "255.255.255.0")});
    return made;
}

struct RelayRig {
    explicit RelayRig(sim::ManualQueue& queue, std::shared_ptr<sim::InProcessEngine> engine)
        : queue(queue),
          accessKey(server.issueAccessKey()),
          https(server.memoryClients(queue)),
          engine(std::move(engine)),
          viewerHttp(profile(), https) {
        server.setIceServers(Json::array({Json{{"urls", Json::array({"stun:127.0.0.1:3478"})}}}));
    }

    RelayProfile profile() const { return RelayProfile{server.endpoint(), accessKey, server.pin(), false}; }

    // The viewer's clock, in step with the queue's: seconds since 1970.
    double wallNow() const { return wallAtStart + (queue.now() - queueAtStart); }

    // A device paired with this computer, with the token the viewer holds.
    struct Viewer {
        std::string token;
        RegisteredDevice device;
    };
    static Viewer pairedViewer(const std::string& name = "Phone", std::string token = "the viewer's token") {
        auto digest = Mailbox::tokenDigest(token);
        return Viewer{token, RegisteredDevice(Uuid::random().uuidString(), name, digest)};
    }

    template <class T>
    T await(Task<T> task) {
        auto handle = spawn(queue, std::move(task));
        for (int i = 0; i < 1000 && !handle.isFinished(); ++i) catchUp();
        if (!handle.isFinished()) throw std::runtime_error("the signaling task did not finish");
        return handle.result();
    }
    // A request as the viewer writes it into its "offer" mailbox.
    void post(const RegisteredDevice& device, const Json& message) {
        await(viewerHttp.send(message, device.tokenDigest(), std::string(Mailbox::offerDirection)));
    }
    // The reply in the request's answer mailbox, if any.
    std::optional<Json> reply(const RegisteredDevice& device, const std::string& request) {
        return await(viewerHttp.receive(device.tokenDigest(), Mailbox::answerDirection(request)));
    }

    // An "offer" for the first panel with a fresh request, dated now.
    Json offer(const std::string& sdp, std::optional<std::string> request = std::nullopt) const {
        return Json{{"type", "offer"},
                    {"request", request.value_or(Uuid::random().uuidString())},
                    {"time", wallNow()},
                    {"sdp", sdp},
                    {"directOnly", true}};
    }

    // A started relay host on this rig's server in front of the harness's coordinator: it dates requests
    // by the viewer's clock, lists the coordinator's paired devices and hands every offer to it.
    std::shared_ptr<RelayHost> startRelayHost(HostHarness& h, std::function<void(const std::string&)> status) {
        auto environment = RelayHost::Environment::of(h.queue, h.computer.platform());
        environment.wallClock = [this] { return wallNow(); };
        std::weak_ptr<Host> weak = h.host;
        RelayHost::Callbacks callbacks;
        callbacks.devices = [weak] {
            auto host = weak.lock();
            return host ? *host->published().devices : std::vector<RegisteredDevice>{};
        };
        callbacks.status = std::move(status);
        callbacks.offer = [weak](std::shared_ptr<RTCHostPeer> peer, RegisteredDevice device, bool resume) {
            if (auto host = weak.lock())
                host->acceptRelayOffer(peer, device, resume);
            else
                peer->close();
        };
        auto relay = RelayHost::make(std::move(environment), profile(), std::move(callbacks));
        relay->start();
        catchUp();
        return relay;
    }

    // Every message the viewer's end received on its control channel so far.
    static std::vector<Json> controlReceived(const sim::InProcessEngine::Offerer& offerer) {
        std::vector<Json> out;
        for (const auto& buffer : offerer.channels().at(0)->received())
            out.push_back(Json::parse(std::string(buffer.data.begin(), buffer.data.end())));
        return out;
    }

    // Lets the engine's threads and the queue catch up without moving the clock.
    void catchUp() {
        for (int i = 0; i < 50; ++i) {
            engine->settle();
            if (queue.runUntilIdle() == 0) {
                engine->settle();
                if (queue.runUntilIdle() == 0) return;
            }
        }
    }
    // Moves the virtual clock in small steps, letting everything catch up.
    void run(double seconds) {
        const double end = queue.now() + seconds;
        do {
            catchUp();
            queue.advance(std::min(0.05, end - queue.now()));
            catchUp();
        } while (queue.now() < end - 1e-9);
    }

    sim::ManualQueue& queue;
    FakeSignalServer server;
    std::string accessKey;
    std::shared_ptr<platform::HttpsClients> https;
    std::shared_ptr<sim::InProcessEngine> engine;
    SignalHTTP viewerHttp;
    // The system's clock at the start: a relay host that reads the real clock takes these dates too.
    double wallAtStart = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    double queueAtStart = queue.now();
};

}  // namespace quendrift::testing
