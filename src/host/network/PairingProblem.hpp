#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quendrift {

// Why nobody can pair on the local network, while nobody can: what a face tells a reader who may
// not read the notice's language, with what to do about it.
struct PairingProblem {
    enum class Kind {
        noLANPort,         // no private IPv4 address on a LAN port: no pairing link
        portInUse,         // another program holds the listening port
        filesNotWritable,  // the private folder cannot take the agent's identity
        fileUnreadable,    // devices.json or identity.json exists and cannot be read
        listenerFailed,    // any other reason the listener did not start
    };
    Kind kind = Kind::noLANPort;
    std::string detail{};  // the folder or file, or the system's description
    std::uint16_t port = 0;
    // For noLANPort: interfaces up with a private IPv4 address that do not count as LAN ports.
    std::vector<std::string> otherPorts{};
    bool operator==(const PairingProblem&) const = default;
};

}  // namespace quendrift
