// The trusted LAN addresses: newest first, bounded, outliving the process in a private file, and a
// damaged file kept aside rather than replaced by a shorter list.

#include "core/ProvenAddresses.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace quendrift {
namespace {

using testing::TempDir;

const Bytes phone{192, 168, 1, 30};
const Bytes laptop{10, 0, 0, 7};

std::string contentOf(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ProvenAddresses, TheNewestComeFirstOutliveTheProcessAndTheListStaysBounded) {
    TempDir dir;
    LocalFiles files(dir / "Quendrift");
    {
        ProvenAddresses proven(files);
        EXPECT_FALSE(proven.load(0)) << "a missing file is an empty list";
        proven.add(phone);
        proven.add(laptop);
        proven.add(phone);  // again: moves to the front, no repeat
        proven.add(Bytes(16, 1));  // not IPv4: never kept
        EXPECT_EQ(proven.addresses(), (std::vector<Bytes>{phone, laptop}));
    }
    EXPECT_EQ(contentOf(files.file(ProvenAddresses::fileName)), R"({"addresses":["192.168.1.30","10.0.0.7"]})");
    EXPECT_EQ(testing::modeOf(files.file(ProvenAddresses::fileName)), 0600u);

    ProvenAddresses reloaded(files);
    EXPECT_FALSE(reloaded.load(0));
    EXPECT_TRUE(reloaded.contains(phone));
    EXPECT_TRUE(reloaded.contains(laptop));
    EXPECT_FALSE(reloaded.contains(Bytes{192, 168, 1, 31}));

    // However many are proved, only the newest `capacity` are kept, and the file reads back.
    for (std::size_t i = 0; i < ProvenAddresses::capacity + 10; ++i)
        reloaded.add(Bytes{10, 1, std::uint8_t(i / 256), std::uint8_t(i % 256)});
    EXPECT_EQ(reloaded.addresses().size(), ProvenAddresses::capacity);
    EXPECT_FALSE(reloaded.contains(phone));
    EXPECT_TRUE(reloaded.contains(Bytes{10, 1, 0, ProvenAddresses::capacity + 9}));
    ProvenAddresses again(files);
    EXPECT_FALSE(again.load(0));
    EXPECT_EQ(again.addresses(), reloaded.addresses());
}

TEST(ProvenAddresses, ADamagedFileIsKeptAsideReportedAndNotOverwritten) {
    std::string tooMany = R"({"addresses":[)";
    for (std::size_t i = 0; i <= ProvenAddresses::capacity; ++i) tooMany += (i ? ",\"10.2.0." : "\"10.2.0.") + std::to_string(i) + "\"";
    tooMany += "]}";
    const std::string cases[] = {
        "{not json",
        R"(["192.168.1.30"])",
        R"({"other":[]})",
        R"({"addresses":["192.168.1.30","fe80::1"]})",
        R"({"addresses":["192.168.1.300"]})",
        R"({"addresses":[42]})",
        tooMany,
    };
    for (const auto& damaged : cases) {
        SCOPED_TRACE(damaged);
        TempDir dir;
        LocalFiles files(dir.path());
        std::ofstream(files.file(ProvenAddresses::fileName)) << damaged;
        ProvenAddresses proven(files);
        auto damage = proven.load(1234.5);
        ASSERT_TRUE(damage);
        EXPECT_FALSE(damage->problem.empty());
        ASSERT_TRUE(damage->keptAside);
        EXPECT_EQ(damage->keptAside->filename().string(), std::string(ProvenAddresses::fileName) + ".damaged-1234");
        EXPECT_TRUE(proven.addresses().empty());

        // The next proof writes a new list; the damaged one stays as it was.
        proven.add(phone);
        EXPECT_EQ(contentOf(*damage->keptAside), damaged);
        EXPECT_EQ(contentOf(files.file(ProvenAddresses::fileName)), R"({"addresses":["192.168.1.30"]})");
    }
}

TEST(ProvenAddresses, AWriteThatFailsThrowsAndKeepsTheAddressForThisRun) {
    TempDir dir;
    std::ofstream(dir / "file-not-folder") << "x";  // the folder cannot be made
    ProvenAddresses proven(LocalFiles(dir / "file-not-folder"));
    EXPECT_THROW(proven.add(phone), std::system_error);
    EXPECT_TRUE(proven.contains(phone));
}

}  // namespace
}  // namespace quendrift
