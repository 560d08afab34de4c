#pragma once

#include "platform/Bytes.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quendrift::platform {

using Ipv4 = std::array<std::uint8_t, 4>;

// A host-and-port address. `address` holds 4 bytes (IPv4) or 16 bytes (IPv6), network order.
struct Endpoint {
    Bytes address;
    std::uint16_t port = 0;

    static Endpoint v4(Ipv4 address, std::uint16_t port) { return {Bytes(address.begin(), address.end()), port}; }
    bool operator==(const Endpoint&) const = default;
};

// Why a connection or a listener failed, in the system's words.
struct NetworkError {
    std::string description;
    int code = 0;  // the system's error number, where the system gave one
    bool operator==(const NetworkError&) const = default;
};

// "192.168.1.5", "::ffff:192.168.1.20", "fe80::1" → 4 or 16 bytes; nullopt for anything else.
std::optional<Bytes> parseIpAddress(std::string_view text);
// Dotted decimal for 4 bytes, the usual IPv6 text for 16; empty for any other length.
std::string ipAddressText(ByteView address);

}  // namespace quendrift::platform
