// A paired device's request as the relay host opens it from the device's "offer" mailbox, with any
// content: the checks of its type, request, date and description, the refusals written back, and the
// peers made of what passes. The input is the opened message's JSON text (any other text stands as
// an offer's description); its first byte says whether the request's date, id and description are
// filled in when they are missing, so that the fuzzer reaches the checks behind them. Nothing may
// crash, and every reply is a JSON object.

#include "host/RelayRig.hpp"

#include "platform/Log.hpp"
#include "transport/Peer.hpp"

#include <cstdlib>

using namespace quendrift;
using testing::RelayRig;

namespace {

Task<std::optional<DirectProbeScreen>> readyScreen(RegisteredDevice) { co_return DirectProbeScreen::ready; }

// What every input shares, made once per process: the clock, the started engine and the signaling
// server (its certificate, its TLS front). Everything an input can reach is made fresh for it (the
// relay host, the device it hears from) or put back after it: the clock runs every timer the input
// left until none is left, the engine forgets the connections it made, the server's mailboxes and
// journal are emptied, and the viewer's date at the start of every input is the same one. Put back
// before the input ends, what it took is freed within it, so that libFuzzer need not run it again to
// look for a leak.
struct SharedRig {
    sim::ManualQueue queue{1000};
    std::shared_ptr<sim::InProcessEngine> engine = sim::InProcessEngine::make(queue);
    RelayRig rig{queue, engine};
    const double startDate = rig.wallAtStart;

    void reset() {
        for (int i = 0; i < 1000 && queue.pendingTimers() > 0; ++i) {
            engine->settle();
            queue.advanceToNextTimer(3600);
        }
        rig.catchUp();
        engine->forgetConnections();
        rig.server.clearMailboxes();
        rig.server.clearJournal();
        rig.wallAtStart = startDate;
        rig.queueAtStart = queue.now();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static SharedRig& shared = *[] {
        Log::setSink([](Log::Level, const std::string&, const std::string&) {});
        return new SharedRig;  // kept to the end of the process
    }();
    auto& queue = shared.queue;
    auto& engine = shared.engine;
    auto& rig = shared.rig;
    const std::uint8_t flags = data[0];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    auto viewer = RelayRig::pairedViewer();
    std::vector<std::shared_ptr<RTCHostPeer>> offered;

    RelayHost::Environment environment;
    environment.queue = &queue;
    environment.engine = engine;
    environment.https = rig.https;
    environment.interfaces = testing::lanInterfaces();
    environment.wallClock = [&rig] { return rig.wallNow(); };
    RelayHost::Callbacks callbacks;
    callbacks.devices = [&viewer] { return std::vector<RegisteredDevice>{viewer.device}; };
    callbacks.inspectDirectProbe = &readyScreen;
    callbacks.offer = [&offered](std::shared_ptr<RTCHostPeer> peer, RegisteredDevice, bool) {
        offered.push_back(std::move(peer));
    };
    auto relay = RelayHost::make(std::move(environment), rig.profile(), std::move(callbacks));
    relay->start();
    rig.catchUp();

    // Nested no deeper than any reader of the agent's allows, so that the harness's own copies stay shallow.
    auto parsed = Peer::controlMessage(asBytes(text));
    Json message = parsed ? std::move(*parsed) : Json{{"type", (flags & 8) ? "directProbe" : "offer"}, {"sdp", text}};
    if ((flags & 1) && !message.contains("time")) message["time"] = rig.wallNow();
    if ((flags & 2) && !message.contains("request")) message["request"] = Uuid::random().uuidString();
    if ((flags & 4) && !message.contains("sdp")) {
        auto offerer = engine->makeOfferer();
        offerer->createDataChannel("quendrift-control");
        message["sdp"] = offerer->createOffer();
    }
    try {
        rig.post(viewer.device, message);
    } catch (const std::exception&) {
        // The server refused to carry it (too large, …): nothing reached the relay host.
    }
    rig.run(2, 0.25);
    if (auto request = message.find("request"); request != message.end() && request->is_string()) {
        const auto& id = request->get_ref<const std::string&>();
        if (SignalHTTP::isPathIdentifier(id)) {
            try {
                if (auto reply = rig.reply(viewer.device, id); reply && !reply->is_object()) std::abort();
            } catch (const std::exception&) {
            }
        }
    }
    relay->close();
    for (auto& peer : offered) peer->close(true);
    rig.run(0.1);
    engine->settle();
    offered.clear();
    relay.reset();
    shared.reset();
    return 0;
}
