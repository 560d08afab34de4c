// Control messages from a WebRTC viewer, read as its data channel reads them (an object nested no
// deeper than the LAN road allows) and handed to the coordinator's one dispatch, before the share is
// allowed and inside it. The input is the viewer's messages, one JSON text per line; its first byte
// says whether the user allows the share and what the messages ask for. Virtual time moves a little
// after each message. Nothing may crash, and the coordinator must never send the viewer anything but
// JSON objects.

#include "MemoryFolder.hpp"
#include "SharedIdentity.hpp"
#include "support/HostHarness.hpp"

#include "core/RegisteredDevice.hpp"
#include "platform/Log.hpp"
#include "transport/Peer.hpp"

#include <cstdlib>
#include <string_view>

using namespace quendrift;
using testing::FakeRTCPeer;
using testing::HostHarness;

namespace {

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
    const bool allowShare = data[0] & 1;
    const bool allow = data[0] & 2;

    HostHarness h(fuzzing::memoryFolder());
    auto display = h.plugInDisplay("Main", 1, 640, 360);
    h.computer.captureKit->setManualPictures(true);
    const auto device = HostHarness::device();
    h.files().write(RegisteredDevice::encodeList({device}), h.files().file(RegisteredDevice::fileName));
    h.start(fuzzing::withSharedIdentity(Host::Configuration(h.files())));

    auto peer = std::make_shared<FakeRTCPeer>();
    h.host->acceptRelayOffer(peer, device, false);
    h.queue.runUntilIdle();
    answerPending(h, display, allowShare);
    if (peer->opened) peer->opened();
    h.queue.runUntilIdle();

    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    while (!rest.empty() && !peer->closed()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        auto message = Peer::controlMessage(asBytes(line));
        if (message && peer->onControlMessage) peer->onControlMessage(*peer, *message);
        h.queue.runUntilIdle();
        answerPending(h, display, allow);
        h.queue.advance(0.25);
    }
    for (const auto& sent : peer->recorder.sent)
        if (!sent.is_object()) std::abort();
    if (peer->recorder.finished && !peer->recorder.finished->is_object()) std::abort();
    peer->close(true);
    h.host->peerClosed(peer);
    h.queue.runUntilIdle();
    h.host.reset();
    h.queue.runUntilIdle();
    return 0;
}
