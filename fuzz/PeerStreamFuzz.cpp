// Arbitrary viewer bytes, cut into arbitrary pieces, reach a Peer over an in-memory connection. The
// peer must never crash, read past its buffer or deliver anything but JSON objects; what it delivers
// is copied and written again, as the coordinator would.

#include "transport/Peer.hpp"

#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/MemoryConnection.hpp"

#include <algorithm>
#include <cstdlib>

using namespace quendrift;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    sim::ManualQueue queue;
    auto pair = sim::MemoryConnection::makePair(queue);
    auto peer = Peer::make(
        queue, pair.agent,
        [](const std::shared_ptr<Peer>&, const Json& message) {
            if (!message.is_object()) std::abort();
            Json copy = message;
            (void)copy.dump();
        },
        nullptr);
    peer->start();
    queue.runUntilIdle();
    // The first byte sets the size of the pieces the stream arrives in.
    std::size_t piece = data[0] % 64 + 1;
    for (std::size_t at = 1; at < size && !peer->closed(); at += piece) {
        std::size_t end = std::min(size, at + piece);
        pair.viewer->send(Bytes(data + at, data + end), false, nullptr);
        queue.runUntilIdle();
    }
    pair.viewer->cancel();
    queue.runUntilIdle();
    return 0;
}
