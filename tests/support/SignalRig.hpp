#pragma once

#include "support/FakeSignalServer.hpp"

#include "core/RelayProfile.hpp"
#include "platform/Task.hpp"
#include "platform/net/BeastHttpsClient.hpp"
#include "platform/net/NetworkThread.hpp"
#include "platform/sim/ManualQueue.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quendrift::testing {

// The fake signaling server with one issued access key, reached over real TLS from the agent's HTTPS
// client on a manual queue; or, for tests on the virtual clock, through the server's in-memory route.
//
//   SignalRig rig;
//   SignalHTTP http(rig.profile(), rig.https);
//   auto servers = rig.await(http.ice(true));
struct SignalRig {
    explicit SignalRig(FakeSignalServer::Options options = FakeSignalServer::Options{},
                       std::optional<std::vector<Bytes>> trustStore = std::nullopt)
        : server(std::move(options)),
          accessKey(server.issueAccessKey()),
          https(std::make_shared<platform::BeastHttpsClients>(network.context(), queue, std::move(trustStore))),
          memory(server.memoryClients(queue)) {}

    // The server's endpoint, the issued key and the server's pin.
    RelayProfile profile() const { return RelayProfile{server.endpoint(), accessKey, server.pin(), false}; }

    // Runs the task on the queue until it finishes (real threads deliver meanwhile) and gives its result
    // or throws its error.
    template <class T>
    T await(Task<T> task, double wallTimeout = 10) {
        auto handle = spawn(queue, std::move(task));
        if (!queue.runUntil([&] { return handle.isFinished(); }, wallTimeout))
            throw std::runtime_error("the signaling task did not finish in time");
        return handle.result();
    }

    sim::ManualQueue queue;
    FakeSignalServer server;
    std::string accessKey;
    platform::NetworkThread network;
    std::shared_ptr<platform::HttpsClients> https;   // real TLS to `server`
    std::shared_ptr<platform::HttpsClients> memory;  // the same server on the queue's clock
};

}  // namespace quendrift::testing
