#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quendrift::tools {

// What the command-line viewer keeps after pairing: where the agent is, the certificate it must show,
// and the device id and token it proves itself with. The token is a secret: the file is written with
// mode 0600 and the token is never printed.
struct DeviceFile {
    std::string address;
    std::uint16_t port = 0;
    std::string fingerprint;
    std::string id;
    std::string token;
    std::string computerName;
    // The agent's signaling relay as a "ready" over the LAN named it: endpoint, access key (a secret,
    // never printed) and certificate pin. Empty until a LAN share told it.
    std::string relayEndpoint;
    std::string relayAccessKey;
    std::string relayPin;

    // $XDG_DATA_HOME/Quendrift-test-viewer/device.json, else ~/.local/share/….
    static std::filesystem::path defaultPath();

    // Throws std::runtime_error with the reason when the file is missing or malformed.
    static DeviceFile load(const std::filesystem::path& path);
    // Atomically, the folder made with mode 0700 when missing. Throws on failure.
    void save(const std::filesystem::path& path) const;
};

}  // namespace quendrift::tools
