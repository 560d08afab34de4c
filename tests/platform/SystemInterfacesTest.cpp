/*
 * Checks how network interfaces are sorted into LAN ports, tunnels, loopback and the rest. Two
 * tests build a small temporary tree shaped like the kernel's and classify names against it, the
 * second with a list of names chosen by the user. The last test reads the addresses of the machine
 * it runs on.
 */
#include "platform/net/SystemInterfaces.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace quendrift::platform {
namespace {

namespace fs = std::filesystem;

// A /sys/class/net tree with the few entries the classification reads.
class SysfsTree {
public:
    SysfsTree& add(const std::string& name, int type, std::initializer_list<const char*> entries = {}) {
        // The directory must exist before type is written, since ofstream doesn't create parents.
        // Entries are empty directories, even tun_flags, which is a file in the real tree: the
        // cases depend on an entry being there, not on its contents.
        fs::create_directories(dir_ / name);
        std::ofstream(dir_ / name / "type") << type << "\n";
        for (const char* entry : entries) fs::create_directories(dir_ / name / entry);
        return *this;
    }
    const fs::path& path() const { return dir_; }

private:
    // Declared before dir_, which is initialised from its path.
    testing::TempDir temp_;
    fs::path dir_ = temp_.path();
};

TEST(SystemInterfaces, ClassifiesFromWhatTheKernelPublishes) {
    SysfsTree tree;
    tree.add("eth0", 1, {"device"})
        .add("wlp2s0", 1, {"device", "wireless", "phy80211"})
        .add("br0", 1, {"bridge", "brif/eth0"})
        .add("docker0", 1, {"bridge", "brif/veth12ab"})
        .add("virbr0", 1, {"bridge"})
        .add("veth12ab", 1)
        .add("dummy0", 1)
        .add("eth0.10", 1)
        .add("tun0", 65534, {"tun_flags"})
        .add("tap0", 1, {"tun_flags"})
        .add("wg0", 65534)
        .add("gre1", 778)
        .add("sit1", 776)
        .add("ppp0", 512)
        .add("lo", 772)
        .add("ib0", 32, {"device"});
    struct Case {
        const char* name;
        InterfaceKind kind;
    };
    // eth0 and dummy0 share type 1; the device entry makes eth0 a LAN port. ib0 has a device but
    // another type, so it isn't one. Bridges differ by their ports: br0 holds eth0, docker0 holds
    // veth12ab, which has no device, and virbr0 holds none. tap0 is a tunnel through tun_flags,
    // wg0 through its type. A name without a directory gives other.
    for (auto [name, kind] : std::vector<Case>{
             {"eth0", InterfaceKind::lan},       {"wlp2s0", InterfaceKind::lan},     {"br0", InterfaceKind::lan},
             {"docker0", InterfaceKind::other},  {"virbr0", InterfaceKind::other},   {"veth12ab", InterfaceKind::other},
             {"dummy0", InterfaceKind::other},   {"eth0.10", InterfaceKind::other},  {"tun0", InterfaceKind::tunnel},
             {"tap0", InterfaceKind::tunnel},    {"wg0", InterfaceKind::tunnel},     {"gre1", InterfaceKind::tunnel},
             {"sit1", InterfaceKind::tunnel},    {"ppp0", InterfaceKind::tunnel},    {"lo", InterfaceKind::loopback},
             {"ib0", InterfaceKind::other},      {"missing", InterfaceKind::other},
         })
        EXPECT_EQ(SystemInterfaces::classify(tree.path(), name, false), kind) << name;
    // The loopback flag outranks the tree, where eth0 is a LAN port.
    EXPECT_EQ(SystemInterfaces::classify(tree.path(), "eth0", true), InterfaceKind::loopback);
}

TEST(SystemInterfaces, InterfacesTheUserNamesAreLanPorts) {
    SysfsTree tree;
    tree.add("veth0", 1).add("eth1", 1, {"device"}).add("wg0", 65534).add("docker0", 1, {"bridge"}).add("lo", 772);
    // Spaces and commas both separate, runs of them give no empty names, and the order is kept.
    const std::vector<std::string> named = SystemInterfaces::lanPortsSetting(" veth0,wg0  docker0,,lo ");
    EXPECT_EQ(named, (std::vector<std::string>{"veth0", "wg0", "docker0", "lo"}));
    struct Case {
        const char* name;
        bool loopbackFlag;
        InterfaceKind kind;
    };
    for (auto [name, loopbackFlag, kind] : std::vector<Case>{
             {"veth0", false, InterfaceKind::lan},      // a virtual pair the user names
             {"wg0", false, InterfaceKind::lan},        // named, so even a tunnel counts
             {"docker0", false, InterfaceKind::lan},
             {"eth1", false, InterfaceKind::lan},       // not named: the rule still applies
             {"lo", false, InterfaceKind::loopback},    // loopback never becomes a LAN port
             {"veth0", true, InterfaceKind::loopback},
             {"veth1", false, InterfaceKind::other},    // only exact names count
         })
        EXPECT_EQ(SystemInterfaces::classify(tree.path(), name, loopbackFlag, named), kind) << name;
    EXPECT_TRUE(SystemInterfaces::lanPortsSetting(nullptr).empty());
    EXPECT_TRUE(SystemInterfaces::lanPortsSetting("").empty());
}

TEST(SystemInterfaces, ListsTheMachinesAddresses) {
    auto list = SystemInterfaces().list();
    ASSERT_TRUE(list);
    auto loopback = std::find_if(list->begin(), list->end(),
                                 [](const InterfaceAddress& a) { return a.address == Bytes{127, 0, 0, 1}; });
    ASSERT_NE(loopback, list->end());
    EXPECT_EQ(loopback->kind, InterfaceKind::loopback);
    EXPECT_TRUE(loopback->up);
    EXPECT_EQ(loopback->netmask, (Bytes{255, 0, 0, 0}));
}

}  // namespace
}  // namespace quendrift::platform
