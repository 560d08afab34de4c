#pragma once

#include "platform/MainQueue.hpp"
#include "platform/net/Network.hpp"
#include "platform/sim/MemoryListener.hpp"
#include "platform/sim/RecordingAdvertiser.hpp"
#include "platform/sim/ScriptedInterfaces.hpp"

namespace quendrift::sim {

// A network without sockets for tests in virtual time: scripted interfaces, in-memory listeners whose
// viewers tests connect by hand, and a recorder of advertisements.
class SimulatedNetwork final : public platform::Network {
public:
    // `interfaces` is shared with the rest of the simulated computer; absent, the network has its own.
    explicit SimulatedNetwork(MainQueue& queue, std::shared_ptr<ScriptedInterfaces> interfaces = nullptr)
        : scriptedInterfaces(interfaces ? std::move(interfaces) : std::make_shared<ScriptedInterfaces>()),
          queue_(queue) {}

    const platform::Interfaces& interfaces() const override { return *scriptedInterfaces; }
    // The identity is not used: in-memory connections carry no TLS.
    std::shared_ptr<platform::Listener> makeTlsListener(const crypto::CertificateIdentity&, platform::Ipv4 localBind,
                                                        std::uint16_t port) override {
        if (makeError) throw *makeError;
        lastListener = MemoryListener::make(queue_, platform::Endpoint::v4(localBind, port), advertiser);
        return lastListener;
    }

    std::shared_ptr<ScriptedInterfaces> scriptedInterfaces;
    std::shared_ptr<RecordingAdvertiser> advertiser = std::make_shared<RecordingAdvertiser>();
    std::shared_ptr<MemoryListener> lastListener;  // the listener made last, for tests to connect to
    std::optional<crypto::CryptoError> makeError;  // makeTlsListener throws it when set

private:
    MainQueue& queue_;
};

}  // namespace quendrift::sim
