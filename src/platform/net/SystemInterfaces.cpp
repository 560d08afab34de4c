/*
 * Lists the machine's IP addresses from getifaddrs and labels each with the kind of its interface.
 * list() walks the system's entries, skips those without an IPv4 or IPv6 address, and asks
 * classify() about each interface, which reads the link type and marker entries under the sysfs
 * directory. The names given to the constructor, which lanPortsSetting() can parse from a setting,
 * override that reading except for loopback.
 */
#include "platform/net/SystemInterfaces.hpp"

#include "platform/Owned.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>

namespace quendrift::platform {

namespace fs = std::filesystem;

namespace {

// Link types from the kernel's if_arp.h.
constexpr int linkEther = 1;
constexpr int linkPpp = 512;
constexpr int linkTunnel = 768;
constexpr int linkSit = 776;
constexpr int linkGre = 778;
constexpr int linkLoopback = 772;
constexpr int linkGre6 = 823;
constexpr int linkNone = 65534;

// A missing or unreadable type file gives nullopt, which equals no link type, so the comparisons
// in the callers simply fail.
std::optional<int> linkType(const fs::path& interface) {
    std::ifstream in(interface / "type");
    int type = 0;
    if (in >> type) return type;
    return std::nullopt;
}

bool present(const fs::path& path) {
    // With the error_code overload a failed lookup counts as absent instead of throwing.
    std::error_code ignored;
    return fs::exists(path, ignored);
}

bool isPhysicalEthernet(const fs::path& interface) {
    return linkType(interface) == linkEther && present(interface / "device");
}

bool bridgesPhysicalPort(const fs::path& sysClassNet, const fs::path& bridge) {
    std::error_code error;
    // Each entry in brif is named after a port, so its file name leads back to that port's own
    // directory. A brif that cannot be opened yields no entries and hence false.
    for (auto& port : fs::directory_iterator(bridge / "brif", error))
        if (isPhysicalEthernet(sysClassNet / port.path().filename())) return true;
    return false;
}

// The address fields are already in network order, so their bytes are copied as they lie. A null
// pointer or another family gives an empty result, which list() relies on to skip entries.
Bytes bytesOf(const sockaddr* address) {
    if (!address) return {};
    if (address->sa_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        auto* p = reinterpret_cast<const std::uint8_t*>(&v4->sin_addr);
        return Bytes(p, p + 4);
    }
    if (address->sa_family == AF_INET6) {
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        auto* p = reinterpret_cast<const std::uint8_t*>(&v6->sin6_addr);
        return Bytes(p, p + 16);
    }
    return {};
}

}  // namespace

SystemInterfaces::SystemInterfaces(fs::path sysClassNet, std::vector<std::string> lanPorts)
    : sysClassNet_(std::move(sysClassNet)), lanPorts_(std::move(lanPorts)) {}

std::vector<std::string> SystemInterfaces::lanPortsSetting(const char* value) {
    std::vector<std::string> names;
    std::string current;
    for (const char* p = value ? value : ""; ; ++p) {
        // The terminator counts as a separator too, so the last name is stored before the loop
        // ends: "eth0,,br0" gives eth0 and br0, the empty piece between the commas being dropped.
        if (*p == '\0' || *p == ',' || *p == ' ' || *p == '\t') {
            if (!current.empty()) names.push_back(std::move(current));
            current.clear();
            if (*p == '\0') break;
        } else {
            current += *p;
        }
    }
    return names;
}

InterfaceKind SystemInterfaces::classify(const fs::path& sysClassNet, const std::string& name, bool loopbackFlag,
                                        const std::vector<std::string>& lanPorts) {
    fs::path interface = sysClassNet / name;
    auto type = linkType(interface);
    if (loopbackFlag || type == linkLoopback) return InterfaceKind::loopback;
    // Order matters: after the loopback test, so naming lo cannot make it a LAN port, and before
    // the others, so a named virtual port is not rejected by them.
    if (std::find(lanPorts.begin(), lanPorts.end(), name) != lanPorts.end()) return InterfaceKind::lan;
    // Tested before the link type because a TAP device reports Ethernet, type 1, and would
    // otherwise miss the tunnel checks.
    if (present(interface / "tun_flags")) return InterfaceKind::tunnel;
    if (type == linkNone || type == linkTunnel || type == linkSit || type == linkGre || type == linkGre6 ||
        type == linkPpp)
        return InterfaceKind::tunnel;
    if (type != linkEther) return InterfaceKind::other;
    if (present(interface / "device")) return InterfaceKind::lan;
    if (present(interface / "bridge") && bridgesPhysicalPort(sysClassNet, interface)) return InterfaceKind::lan;
    return InterfaceKind::other;
}

std::optional<std::vector<InterfaceAddress>> SystemInterfaces::list() const {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return std::nullopt;
    // Frees the whole list on every way out; the loop only borrows it through raw, so what is kept
    // must be copied.
    Owned<ifaddrs, freeifaddrs> all(raw);
    std::vector<InterfaceAddress> result;
    std::map<std::pair<std::string, bool>, InterfaceKind> kinds;  // one classification per interface
    for (ifaddrs* entry = raw; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name) continue;
        Bytes address = bytesOf(entry->ifa_addr);
        if (address.empty()) continue;  // link-layer entries carry no IP address
        InterfaceAddress item;
        item.interface = entry->ifa_name;
        bool loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        // An interface with one IPv4 and two IPv6 addresses appears three times, but only the
        // first costs a sysfs read.
        auto known = kinds.find({item.interface, loopback});
        if (known == kinds.end())
            known = kinds.emplace(std::pair(item.interface, loopback), classify(sysClassNet_, item.interface, loopback, lanPorts_)).first;
        item.kind = known->second;
        item.up = (entry->ifa_flags & IFF_UP) != 0;
        item.running = (entry->ifa_flags & IFF_RUNNING) != 0;
        item.address = std::move(address);
        item.netmask = bytesOf(entry->ifa_netmask);
        result.push_back(std::move(item));
    }
    return result;
}

}  // namespace quendrift::platform
