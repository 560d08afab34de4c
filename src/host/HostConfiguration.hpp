#pragma once

#include "capture/CaptureSource.hpp"
#include "core/DefaultSignal.hpp"
#include "core/HostIdentity.hpp"
#include "core/LocalFiles.hpp"
#include "core/RemoteInputTypes.hpp"
#include "platform/net/Network.hpp"
#include "transport/LAN.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quendrift {

class RemoteInput;

// What a run of the agent gives its coordinator (`Host::Configuration`) besides the platform.
struct HostConfiguration {
    explicit HostConfiguration(LocalFiles files) : files(std::move(files)) {}
    LocalFiles files;  // the private folder of devices.json, identity.json, remote.json
    std::uint16_t port = LAN::servicePort;
    // The address the LAN listener binds: any address; tests bind 127.0.0.1.
    platform::Ipv4 localBind{0, 0, 0, 0};
    // The built-in signaling server, read afresh at every use.
    std::function<std::optional<std::string>()> defaultSignal = [] { return DefaultSignal::endpoint(); };
    std::function<std::string()> defaultSignalPin = [] { return DefaultSignal::pin(); };
    // The bearer of host-key requests to the built-in server; a secret.
    std::function<std::optional<std::string>()> hostKeyBearer = [] { return DefaultSignal::hostKeyBearer(); };
    // The two permission probes; absent: the platform's (which never prompt).
    std::function<bool()> readCapturePermission;
    std::function<bool()> readInputPermission;
    // Makes a session's remote input; absent: the agent's own.
    std::function<std::shared_ptr<RemoteInput>(const CaptureSource&, std::optional<RemoteInputTypes::DisplayMapping>)> makeRemoteInput;
    // Reads the TLS identity from the private folder (making and storing it when missing); a harness
    // that builds many agents in one process hands each the same one, made once.
    std::function<HostIdentity(const LocalFiles&)> loadIdentity = &HostIdentity::load;
};

}  // namespace quendrift
