#pragma once

#include "platform/Bytes.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quendrift::platform {

// What kind of network an interface reaches, as the agent needs to know it.
enum class InterfaceKind {
    lan,       // a local network port: Ethernet, Wi-Fi, or a bridge over such ports
    tunnel,    // a VPN or other point-to-point tunnel
    loopback,
    other,     // container and virtual-machine plumbing, virtual pairs, anything unknown
};

// One address of one interface, as the system lists it.
struct InterfaceAddress {
    std::string interface;
    InterfaceKind kind = InterfaceKind::other;
    bool up = false;
    bool running = false;
    Bytes address;  // 4 bytes (IPv4) or 16 (IPv6); empty when the entry has none
    Bytes netmask;  // same length as the address; empty when the entry has none
};

// The machine's interface addresses, read afresh on every call.
class Interfaces {
public:
    virtual ~Interfaces() = default;
    // In the system's order; nullopt when the system cannot list them.
    virtual std::optional<std::vector<InterfaceAddress>> list() const = 0;
};

}  // namespace quendrift::platform
