#pragma once

// The fake signaling server reached without sockets: requests are answered on the client's queue,
// delays and limits run on its clock, and a client's pin is checked before the store sees a byte.

#include "support/FakeSignalServer.hpp"

#include "platform/MainQueue.hpp"
#include "platform/net/HttpsClient.hpp"

#include <memory>

namespace quendrift::testing {

std::shared_ptr<platform::HttpsClients> makeMemoryClients(std::shared_ptr<FakeSignalServer::State> state,
                                                          MainQueue& queue);

}  // namespace quendrift::testing
