#pragma once

#include "core/LocalFiles.hpp"
#include "platform/Bytes.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quendrift {

// The LAN addresses from which a viewer proved the token of a registered device (or paired one that
// the user allowed), newest first, kept in proven-addresses.json in the agent's folder so that they
// outlast a restart. A connection from one of them gets a place however many other addresses flood the
// listener (LanAdmission). Only such a proof adds an address, and only the newest `capacity` are kept,
// so nothing a stranger sends grows the list.
// Every change rewrites the file atomically (LocalFiles: mode 0600). Main queue only.
class ProvenAddresses {
public:
    static constexpr const char* fileName = "proven-addresses.json";
    // Comfortably more than the devices one computer pairs, each from a few networks.
    static constexpr std::size_t capacity = 64;

    // What reading the file found when it was not usable: why, and where the file was moved so that the
    // next change does not replace it with a shorter list.
    struct Damage {
        std::string problem;
        std::optional<std::filesystem::path> keptAside;
    };

    explicit ProvenAddresses(LocalFiles files) : files_(std::move(files)) {}

    // Reads the file: missing is an empty list. A file that cannot be read, is not the list this type
    // writes (an object whose "addresses" are IPv4 texts, at most `capacity` of them) is moved aside
    // with ".damaged-" and the time, the list starts empty, and the damage is returned.
    std::optional<Damage> load(double wallSeconds);

    // Whether `host` (4 bytes) is listed.
    bool contains(ByteView host) const;
    // Puts `host` first, dropping the oldest beyond `capacity`; stores the list when it changed. Only
    // IPv4 addresses are kept (only they pass LAN admission). Throws the write's std::system_error; the
    // list in memory has changed all the same.
    void add(ByteView host);

    const std::vector<Bytes>& addresses() const { return addresses_; }

private:
    LocalFiles files_;
    std::vector<Bytes> addresses_;  // newest first, no repeats
};

}  // namespace quendrift
