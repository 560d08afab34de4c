// Control messages from a LAN viewer, through its Peer into the coordinator's one dispatch, before a
// session and inside one. The input is the viewer's messages, one JSON text per line. Its first byte
// says whether the viewer first connects as a paired device (and the user allows the share) and
// whether the user allows what the messages ask for. Virtual time moves a little after each message,
// so that deadlines and the share start run too. Nothing may crash, and the coordinator must never
// send the viewer anything but JSON objects.

#include "MemoryFolder.hpp"
#include "SharedIdentity.hpp"
#include "support/HostHarness.hpp"
#include "support/TestViewer.hpp"

#include "core/RegisteredDevice.hpp"
#include "platform/Log.hpp"

#include <cstdlib>
#include <string_view>

using namespace quendrift;
using testing::HostHarness;
using testing::TestViewer;

namespace {

const std::string token(64, 'c');

// Answers a waiting question as the user would, picking the main display as the source.
void answerPending(HostHarness& h, platform::DisplayID display, bool allow) {
    if (!h.host->published().approval->has_value()) return;
    h.host->sources().select("display-" + std::to_string(display));
    h.host->decide({.allow = allow});
    h.queue.runUntilIdle();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const bool silenced = [] {
        Log::setSink([](Log::Level, const std::string&, const std::string&) {});
        return true;
    }();
    (void)silenced;
    const bool connectFirst = data[0] & 1;
    const bool allow = data[0] & 2;

    HostHarness h(fuzzing::memoryFolder());
    // A small display whose pictures come only when asked: the messages are what is fuzzed, not the
    // capture, and every run stays fast.
    auto display = h.plugInDisplay("Main", 1, 640, 360);
    h.computer.captureKit->setManualPictures(true);
    h.files().write(RegisteredDevice::encodeList({RegisteredDevice("PHONE-1", "Phone", Host::digest(token))}),
                    h.files().file(RegisteredDevice::fileName));
    h.start(fuzzing::withSharedIdentity(Host::Configuration(h.files())));
    h.host->localNetwork().createTicket();
    auto listener = h.computer.network->lastListener;
    if (!listener) std::abort();
    TestViewer viewer(h.queue, listener->connect(platform::Endpoint::v4({127, 0, 0, 1}, 50000)));
    h.queue.runUntilIdle();

    if (connectFirst) {
        viewer.send({{"type", "connect"}, {"version", 1}, {"id", "PHONE-1"}, {"token", token}});
        h.queue.runUntilIdle();
        answerPending(h, display, true);
        for (int i = 0; i < 8; ++i) h.queue.advance(0.25);
        h.computer.captureKit->deliverPicture(sim::SimCaptureKit::Source::display(display));
        h.queue.runUntilIdle();
    }

    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    while (!rest.empty() && viewer.end() == TestViewer::End::open) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        viewer.sendPacket(1, asBytes(line));
        h.queue.runUntilIdle();
        answerPending(h, display, allow);
        h.queue.advance(0.25);
    }
    for (const auto& packet : viewer.packets()) {
        if (packet.type != 1) continue;
        auto message = nlohmann::json::parse(packet.body.begin(), packet.body.end(), nullptr, false);
        if (!message.is_object()) std::abort();
    }
    viewer.close();
    h.queue.runUntilIdle();
    h.host.reset();
    h.queue.runUntilIdle();
    return 0;
}
