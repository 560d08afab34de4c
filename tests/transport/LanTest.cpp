/*
 * Checks the decisions LAN makes about addresses, without opening a socket: which local addresses
 * it lists, which remote ones it lets in, which blocks they belong to and when the service may be
 * advertised. A scripted interface list stands in for the system's, so each case sets up its own
 * network and can also make the enumeration fail. Admission combines a rule about the remote
 * address with a limit on the number of peers, and the two are tested separately and then
 * together.
 */
#include "transport/LAN.hpp"

#include "core/QuendriftError.hpp"
#include "platform/sim/ScriptedInterfaces.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <unordered_set>

namespace quendrift {
namespace {

using platform::InterfaceKind;
using sim::ScriptedInterfaces;

// Throws on text that isn't an address, so a typo in a table stops the test instead of passing as
// a refused address.
Bytes ip(std::string_view text) {
    auto parsed = platform::parseIpAddress(text);
    if (!parsed) throw std::invalid_argument(std::string(text));
    return *parsed;
}

// The port is arbitrary, as the expected results depend on the address alone.
platform::Endpoint from(std::string_view address) { return {ip(address), 51234}; }

auto lan = [](std::string name, std::string_view address, std::string_view netmask) {
    return ScriptedInterfaces::entry(std::move(name), InterfaceKind::lan, address, netmask);
};

std::vector<std::string> names(const std::vector<LAN::Address>& addresses) {
    std::vector<std::string> result;
    for (auto& address : addresses) result.push_back(address.interface + " " + address.text());
    return result;
}

TEST(LanAddresses, KeepsPrivateAddressesOfRunningLanInterfacesInOrder) {
    ScriptedInterfaces interfaces;
    // This entry and the next two have private addresses that would otherwise be listed, and each
    // lacks one thing: running, up or a netmask.
    auto notRunning = lan("eth2", "192.168.7.2", "255.255.255.0");
    notRunning.running = false;
    auto down = lan("eth3", "192.168.8.2", "255.255.255.0");
    down.up = false;
    auto noNetmask = lan("eth4", "192.168.9.2", "255.255.255.0");
    noNetmask.netmask.clear();
    interfaces.set({
        lan("wlan0", "169.254.1.1", "255.255.0.0"),
        lan("eth0", "10.0.0.2", "255.0.0.0"),
        lan("br0", "192.168.2.1", "255.255.255.0"),
        lan("eth0", "172.16.4.4", "255.240.0.0"),  // a second address on eth0 keeps its place after the first
        lan("eth1", "203.0.113.5", "255.255.255.0"),   // public
        lan("eth1", "fd00::2", "ffff:ffff:ffff:ffff::"),  // IPv6
        ScriptedInterfaces::entry("lo", InterfaceKind::loopback, "127.0.0.1", "255.0.0.0"),
        ScriptedInterfaces::entry("docker0", InterfaceKind::other, "172.17.0.1", "255.255.0.0"),
        ScriptedInterfaces::entry("wg0", InterfaceKind::tunnel, "10.9.0.2", "255.255.255.0"),
        notRunning, down, noNetmask,
    });
    // The result is ordered by interface name, not by the order given: wlan0 was first and comes
    // out last. The two eth0 entries keep their order.
    EXPECT_EQ(names(LAN::addresses(interfaces)),
              (std::vector<std::string>{"br0 192.168.2.1", "eth0 10.0.0.2", "eth0 172.16.4.4", "wlan0 169.254.1.1"}));
}

TEST(LanAddresses, VpnListTakesTunnelsInTheVpnBlock) {
    ScriptedInterfaces interfaces;
    interfaces.set({
        ScriptedInterfaces::entry("tailscale0", InterfaceKind::tunnel, "100.101.1.2", "255.255.255.255"),
        ScriptedInterfaces::entry("wg0", InterfaceKind::tunnel, "100.63.0.1", "255.255.255.0"),
        lan("eth0", "100.100.0.5", "255.255.0.0"),
    });
    EXPECT_EQ(names(LAN::addresses(interfaces, true)), (std::vector<std::string>{"tailscale0 100.101.1.2"}));
}

TEST(LanAddresses, FailedEnumerationGivesNoAddress) {
    ScriptedInterfaces interfaces;
    interfaces.failEnumeration();
    // A failed enumeration comes out as an empty list, not as an exception.
    EXPECT_TRUE(LAN::addresses(interfaces).empty());
}

TEST(LanAddresses, EqualListsGiveEqualSets) {
    ScriptedInterfaces interfaces;
    interfaces.set({lan("eth0", "192.168.1.5", "255.255.255.0"), lan("wlan0", "10.0.0.7", "255.255.0.0")});
    auto first = LAN::addresses(interfaces);
    auto second = LAN::addresses(interfaces);
    using Set = std::unordered_set<LAN::Address>;
    EXPECT_EQ(Set(first.begin(), first.end()), Set(second.begin(), second.end()));
    // Just the netmask of eth0 changes, so the sets differ only if the netmask takes part in the
    // comparison of addresses.
    interfaces.set({lan("eth0", "192.168.1.5", "255.255.0.0"), lan("wlan0", "10.0.0.7", "255.255.0.0")});
    auto changed = LAN::addresses(interfaces);
    EXPECT_NE(Set(first.begin(), first.end()), Set(changed.begin(), changed.end()));
}

struct AdmissionCase {
    const char* name;
    std::vector<platform::InterfaceAddress> interfaces;
    const char* remote;
    bool admitted;
};
// Lets GoogleTest show the case by its name instead of dumping the bytes of the struct.
void PrintTo(const AdmissionCase& c, std::ostream* out) { *out << c.name; }


class LanAdmission : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(LanAdmission, DecidesFromTheRemoteAddress) {
    ScriptedInterfaces interfaces;
    interfaces.set(GetParam().interfaces);
    EXPECT_EQ(LAN::allows(from(GetParam().remote), interfaces), GetParam().admitted);
}

const std::vector<platform::InterfaceAddress> homeLan{lan("eth0", "192.168.1.5", "255.255.255.0")};

INSTANTIATE_TEST_SUITE_P(
    Cases, LanAdmission,
    ::testing::Values(
        AdmissionCase{"SameSubnet", homeLan, "192.168.1.20", true},
        AdmissionCase{"OtherSubnet", homeLan, "192.168.2.20", false},
        AdmissionCase{"MappedIpv6InSubnet", homeLan, "::ffff:192.168.1.20", true},
        AdmissionCase{"MappedIpv6OutsideSubnet", homeLan, "::ffff:192.168.2.20", false},
        AdmissionCase{"LinkLocalIpv6", homeLan, "fe80::1", false},
        AdmissionCase{"Ipv6Loopback", homeLan, "::1", false},
        AdmissionCase{"LoopbackWithoutLan", {}, "127.0.0.1", true},
        AdmissionCase{"MappedLoopback", {}, "::ffff:127.0.0.1", true},
        AdmissionCase{"OtherLoopback", homeLan, "127.0.0.2", false},
        AdmissionCase{"PrivateOutsideEverySubnet", homeLan, "10.1.2.3", false},
        AdmissionCase{"LinkLocalOnLinkLocal", {lan("eth0", "169.254.3.4", "255.255.0.0")}, "169.254.9.9", true},
        AdmissionCase{"PublicInsideAWideNetmask", {lan("eth0", "192.168.1.5", "0.0.0.0")}, "8.8.8.8", false},
        AdmissionCase{"ContainerBridgeSubnet",
                      {ScriptedInterfaces::entry("docker0", InterfaceKind::other, "172.17.0.1", "255.255.0.0")},
                      "172.17.0.2", false},
        AdmissionCase{"TunnelSubnet",
                      {ScriptedInterfaces::entry("wg0", InterfaceKind::tunnel, "10.9.0.2", "255.255.255.0")},
                      "10.9.0.3", false},
        AdmissionCase{"InterfaceNotRunning",
                      {ScriptedInterfaces::entry("eth0", InterfaceKind::lan, "192.168.1.5", "255.255.255.0", true, false)},
                      "192.168.1.20", false},
        AdmissionCase{"SecondInterface", {lan("eth0", "192.168.1.5", "255.255.255.0"), lan("wlan0", "10.0.0.7", "255.255.0.0")},
                      "10.0.200.1", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LanAdmission, FailedEnumerationAdmitsOnlyLoopback) {
    ScriptedInterfaces interfaces;
    interfaces.failEnumeration();
    // Loopback doesn't depend on the interface list, while a neighbour can't be matched to a
    // subnet without it.
    EXPECT_TRUE(LAN::allows(from("127.0.0.1"), interfaces));
    EXPECT_FALSE(LAN::allows(from("192.168.1.20"), interfaces));
}

TEST(LanAdmission, EndpointWithoutAnIpAddressIsRefused) {
    ScriptedInterfaces interfaces;
    EXPECT_FALSE(LAN::allows(platform::Endpoint{}, interfaces));
    // Three bytes are no IP address, even though they begin like loopback, so the length has to be
    // checked before the content.
    EXPECT_FALSE(LAN::allows(platform::Endpoint{Bytes{127, 0, 0}, 1}, interfaces));
}

TEST(LanAdmission, AdmitsWhileFewerThanTwentyPeers) {
    ScriptedInterfaces interfaces;
    interfaces.set(homeLan);
    EXPECT_TRUE(LAN::admits(0, from("192.168.1.20"), interfaces));
    // The count is that of the peers already there, so 19 admits the twentieth and 20 admits no
    // more. Loopback is excused from the subnet rule but not from this limit.
    EXPECT_TRUE(LAN::admits(19, from("192.168.1.20"), interfaces));
    EXPECT_FALSE(LAN::admits(20, from("192.168.1.20"), interfaces));
    EXPECT_FALSE(LAN::admits(20, from("127.0.0.1"), interfaces));
    EXPECT_FALSE(LAN::admits(0, from("192.168.2.20"), interfaces));
}

TEST(LanAddressBlocks, PrivateAndVpnRanges) {
    struct Case {
        const char* address;
        bool isPrivate;
        bool isTailnet;
    };
    for (auto [address, isPrivate, isTailnet] : std::vector<Case>{
             {"10.0.0.1", true, false},       {"9.255.255.255", false, false}, {"172.15.255.255", false, false},
             {"172.16.0.0", true, false},     {"172.31.255.255", true, false}, {"172.32.0.0", false, false},
             {"192.168.0.1", true, false},    {"192.169.0.1", false, false},   {"169.254.0.1", true, false},
             {"169.253.0.1", false, false},   {"100.64.0.1", false, true},     {"100.200.1.1", false, true},
             {"100.255.255.255", false, true}, {"100.63.255.255", false, false}, {"101.64.0.1", false, false},
             {"::ffff:10.0.0.1", false, false}, {"::ffff:100.64.0.1", false, false}}) {
        EXPECT_EQ(LAN::isPrivate(ip(address)), isPrivate) << address;
        EXPECT_EQ(LAN::isTailnet(ip(address)), isTailnet) << address;
    }
}

TEST(LanDiscovery, AllowedOnlyWhenReadyOnTheServicePortBoundToAnyAddress) {
    using platform::Endpoint;
    struct Case {
        const char* name;
        std::optional<std::uint16_t> readyPort;
        std::optional<Endpoint> endpoint;
        bool allowed;
    };
    // Each case after the first changes one thing in the allowed combination, so every condition
    // is shown to matter by itself.
    for (auto& [name, readyPort, endpoint, allowed] : std::vector<Case>{
             {"ready on the service port", 45873, Endpoint::v4({0, 0, 0, 0}, 45873), true},
             {"not ready", std::nullopt, Endpoint::v4({0, 0, 0, 0}, 45873), false},
             {"ready on another port", 45874, Endpoint::v4({0, 0, 0, 0}, 45873), false},
             {"bound to one address", 45873, Endpoint::v4({192, 168, 1, 5}, 45873), false},
             {"bound to another port", 45873, Endpoint::v4({0, 0, 0, 0}, 45874), false},
             {"no endpoint", 45873, std::nullopt, false},
         })
        EXPECT_EQ(LAN::discoveryAllowed(readyPort, endpoint), allowed) << name;
    // The third argument replaces the service port as the one both values have to match.
    EXPECT_TRUE(LAN::discoveryAllowed(40000, Endpoint::v4({0, 0, 0, 0}, 40000), 40000));
}

TEST(LanDiscovery, EachServiceRecordHasANewName) {
    auto first = LAN::discoveryService();
    auto second = LAN::discoveryService();
    // regex_match covers the whole name, so exactly twelve lowercase hex digits must follow the
    // prefix.
    EXPECT_TRUE(std::regex_match(first.name, std::regex("Quendrift-[0-9a-f]{12}"))) << first.name;
    // Each call makes a new name, so a caller that needs the same record again has to keep it.
    EXPECT_NE(first.name, second.name);
    EXPECT_EQ(first.type, "_quendrift._tcp");
    EXPECT_EQ(first.domain, "local.");
}

}  // namespace
}  // namespace quendrift
