#pragma once

#include "platform/net/Interfaces.hpp"

#include <filesystem>
#include <string>

namespace quendrift::platform {

// The system's interfaces (getifaddrs), each classified from what the kernel publishes about it in
// /sys/class/net. This is the one place that decides which Linux interfaces count as LAN:
//
//   lan       an Ethernet-type interface (type 1, which Wi-Fi stations also are) backed by a physical
//             device (it has a `device` link: a PCI, USB or SDIO network adapter), or a bridge
//             (`bridge/`) with at least one such physical port in `brif/` — a bridge that only joins
//             virtual ports (container and virtual-machine networks such as docker0 or virbr0) is not
//   tunnel    a TUN/TAP device (`tun_flags`), or a link type without hardware addresses: WireGuard and
//             other layer-3 tunnels (none, 65534), IP-in-IP (768), SIT (776), GRE (778, 823), PPP (512)
//   loopback  the loopback flag or link type 772
//   other     everything else: virtual Ethernet pairs, dummies, VLAN and MAC-VLAN children, bonds, IFBs
//
// Interface names carry no meaning on Linux (eth0, enp3s0, wlp2s0, br0 are all common), so they are
// never looked at.
class SystemInterfaces final : public Interfaces {
public:
    explicit SystemInterfaces(std::filesystem::path sysClassNet = "/sys/class/net");

    std::optional<std::vector<InterfaceAddress>> list() const override;

    // The classification above, for one interface under `sysClassNet`.
    static InterfaceKind classify(const std::filesystem::path& sysClassNet, const std::string& name, bool loopbackFlag);

private:
    std::filesystem::path sysClassNet_;
};

}  // namespace quendrift::platform
