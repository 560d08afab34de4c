#pragma once

#include "platform/net/Interfaces.hpp"

#include <filesystem>
#include <string>
#include <vector>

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
// Interface names carry no meaning on Linux (eth0, enp3s0, wlp2s0, br0 are all common), so the rule
// never looks at them. Where the LAN port is virtual (a container's or virtual machine's veth or
// virtio port, a test namespace), the user names the interfaces that count as LAN ports in the setting
// QUENDRIFT_LAN_PORTS; a named interface is `lan` whatever it is, except loopback.
class SystemInterfaces final : public Interfaces {
public:
    explicit SystemInterfaces(std::filesystem::path sysClassNet = "/sys/class/net",
                              std::vector<std::string> lanPorts = {});

    // The interface names of the setting: separated by commas or blanks, empty entries ignored.
    static std::vector<std::string> lanPortsSetting(const char* value);

    std::optional<std::vector<InterfaceAddress>> list() const override;

    // The classification above, for one interface under `sysClassNet`, with the named LAN ports.
    static InterfaceKind classify(const std::filesystem::path& sysClassNet, const std::string& name, bool loopbackFlag,
                                  const std::vector<std::string>& lanPorts = {});

private:
    std::filesystem::path sysClassNet_;
    std::vector<std::string> lanPorts_;
};

}  // namespace quendrift::platform
